# Observation weights, offsets, and arguments that the call does not use.

test_that("weights all equal to 1 give the unweighted chain bit for bit", {
  set.seed(811)
  df <- api_data(60)
  for (errors in c("independent", "compound_symmetry")) {
    fits <- lapply(list(NULL, rep(1, 60)), function(w) {
      set.seed(15)
      quorle(y ~ x1 + x2 | z + g, data = df, weights = w, errors = errors,
             subject = if (errors != "independent") ~ id,
             control = tiny_control(keep_draws = TRUE))
    })
    expect_identical(fits[[2]]$sigma, fits[[1]]$sigma, label = errors)
    expect_identical(fits[[2]]$rho, fits[[1]]$rho, label = errors)
    expect_identical(fits[[2]]$draws, fits[[1]]$draws, label = errors)
    expect_identical(fits[[2]]$trees, fits[[1]]$trees, label = errors)
    expect_identical(fitted(fits[[2]]), fitted(fits[[1]]), label = errors)
  }
})

test_that("an offset of zeros gives the chain of a fit without an offset bit for bit", {
  # Without an offset none is held (no vector of zeros while the chain runs): the fit must be
  # the one an explicit offset of zeros gives, for each error model and family, and report the
  # same zeros as its offset.
  set.seed(813)
  df <- api_data(60)
  df$b <- as.numeric(df$y > stats::median(df$y))
  probit <- binomial(link = "probit")
  cases <- list(list(x = df["x1"], y = df$y, errors = "independent", family = gaussian()),
                list(x = df["x1"], y = df$y, errors = "compound_symmetry", family = gaussian()),
                list(x = df["x1"], y = df$b, errors = "independent", family = probit),
                list(x = NULL, y = df$b, errors = "compound_symmetry", family = probit))
  for (case in cases) {
    fits <- lapply(list(NULL, rep(0, 60)), function(o) {
      set.seed(16)
      quorle(case$x, case$y, df[c("z", "g")], offset = o, errors = case$errors,
             family = case$family, subject = if (case$errors != "independent") df$id,
             newdata = list(x = case$x[1:4, , drop = FALSE], modifiers = df[1:4, c("z", "g")],
                            offset = if (!is.null(o)) o[1:4]),
             control = tiny_control(keep_draws = TRUE))
    })
    label <- paste(case$errors, case$family$family)
    expect_identical(fits[[2]]$sigma, fits[[1]]$sigma, label = label)
    expect_identical(fits[[2]]$rho, fits[[1]]$rho, label = label)
    expect_identical(fits[[2]]$draws, fits[[1]]$draws, label = label)
    expect_identical(fits[[2]]$trees, fits[[1]]$trees, label = label)
    expect_identical(fitted(fits[[2]]), fitted(fits[[1]]), label = label)
    expect_identical(fits[[2]]$test, fits[[1]]$test, label = label)
    expect_identical(fits[[1]]$offset, rep(0, 60), label = label)
  }
})

test_that("the sigma prior is calibrated on the weighted least-squares fit", {
  set.seed(812)
  df <- api_data(60)
  w <- runif(60, 0.5, 3)
  fit <- quorle(y ~ x1 + x2 | z + g, data = df, weights = w, control = tiny_control())
  expect_identical(weights(fit), w)
  # On the standardised scale the residual variance of lm() with these weights, times
  # qchisq(1 - 0.9, 3) / 3 for the default prior (sigma_df = 3, sigma_quantile = 0.9).
  ys <- (df$y - mean(df$y)) / sd(df$y)
  xs <- scale(df[c("x1", "x2")])
  s2 <- summary(lm(ys ~ xs, weights = w))$sigma^2
  expect_equal(fit$prior_resolved$lambda, s2 * qchisq(0.1, 3) / 3, tolerance = 1e-10)
})

test_that("weights give error variances sigma^2 / w", {
  set.seed(813)
  n <- 600
  d <- data.frame(x = rnorm(n), z = runif(n), w = rep(c(1, 4), n / 2))
  # The error sd of an observation of weight w is 0.5 / sqrt(w).
  d$y <- 1 + 2 * d$z * d$x + rnorm(n, sd = 0.5 / sqrt(d$w))
  ctl <- quorle_control(n_trees = 20, n_draws = 300, n_burn = 300, convergence_warning = FALSE)
  weighted <- quorle(y ~ x | z, data = d, weights = w, control = ctl)
  plain <- quorle(y ~ x | z, data = d, control = ctl)
  # The posterior of sigma concentrates at 0.5 with sd about 0.5 / sqrt(2 n) = 0.015; trees
  # that fit a little noise pull it down by a few per cent. Ignoring the weights gives
  # sqrt((0.25 + 0.0625) / 2) = 0.395 instead, so 0.45 to 0.55 separates the two.
  expect_gt(sigma(weighted), 0.45)
  expect_lt(sigma(weighted), 0.55)
  expect_lt(sigma(plain), 0.43)
  # Prediction intervals for weight-4 observations are narrower than for weight-1 ones: with
  # the same random numbers, the error added to each draw is exactly half as large.
  new <- d[1:3, ]
  set.seed(17)
  one <- predict(weighted, new, interval = "prediction", draws = TRUE)
  set.seed(17)
  four <- predict(weighted, new, interval = "prediction", draws = TRUE, weights = 4)
  mean_draws <- predict(weighted, new, draws = TRUE)
  expect_equal(four - mean_draws, (one - mean_draws) / 2, tolerance = 1e-12)
  set.seed(17)
  by_formula <- predict(weighted, transform(new, w = 4), interval = "prediction", draws = TRUE,
                        weights = ~ w)
  expect_identical(by_formula, four)
})

test_that("bad weights are refused with the argument named", {
  set.seed(814)
  df <- api_data(40)
  fit <- quorle(y ~ x1 | z, data = df, control = tiny_control())
  cases <- list(
    list(quote(quorle(y ~ x1 | z, data = df, weights = rep(-1, 40), control = tiny_control())),
         "`weights` must hold finite non-negative numbers"),
    list(quote(quorle(y ~ x1 | z, data = df, weights = rep(Inf, 40), control = tiny_control())),
         "`weights` must hold finite non-negative numbers"),
    list(quote(quorle(y ~ x1 | z, data = df, weights = rep(0:1, 20), control = tiny_control())),
         "`weights` has 20 zero weights. An observation of weight zero carries no information"),
    list(quote(quorle(df["x1"], df$y, df["z"], weights = 1:3, control = tiny_control())),
         "`weights` must have one entry per observation"),
    list(quote(predict(fit, df[1:2, ], interval = "prediction", weights = c(1, 2, 3))),
         "`weights` must be one number or one per row (2)"),
    list(quote(predict(fit, df[1:2, ], interval = "prediction", weights = 0)),
         "`weights` has 2 zero weights"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})

test_that("offsets are subtracted before the fit and added back to fits and predictions", {
  set.seed(815)
  df <- api_data(60)
  df$t <- runif(60, 1, 3)
  new <- api_data(5)
  new$t <- c(1, 2, 3, 1.5, 2.5)
  fit_of <- function(...) {
    set.seed(18)
    quorle(..., control = tiny_control(keep_draws = TRUE))
  }
  shifted <- transform(df, y = y - log(t))
  reference <- fit_of(y ~ x1 | z + g, data = shifted)
  forms <- list(
    argument = fit_of(y ~ x1 | z + g, data = df, offset = log(t)),
    term = fit_of(y ~ x1 + offset(log(t)) | z + g, data = df),
    matrix = fit_of(df["x1"], df$y, df[c("z", "g")], offset = log(df$t)))
  new_matrix <- list(x = new["x1"], modifiers = new[c("z", "g")], offset = log(new$t))
  for (name in names(forms)) {
    fit <- forms[[name]]
    # The chain sees y - offset, exactly as a fit of the shifted response.
    expect_identical(fit$draws$coefficients, reference$draws$coefficients, label = name)
    expect_identical(fit$sigma, reference$sigma, label = name)
    expect_equal(unname(fitted(fit)), unname(fitted(reference) + log(df$t)), tolerance = 1e-12,
                 label = name)
    expect_equal(unname(residuals(fit)), unname(residuals(reference)), tolerance = 1e-12,
                 label = name)
    at <- if (name == "matrix") new_matrix else new
    expect_equal(unname(predict(fit, at)), unname(predict(reference, new) + log(new$t)),
                 tolerance = 1e-12, label = name)
  }
  # Both kinds together add up.
  both <- fit_of(y ~ x1 + offset(t) | z + g, data = df, offset = log(t))
  twice <- fit_of(y ~ x1 | z + g, data = transform(df, y = y - t - log(t)))
  expect_equal(unname(predict(both, new)[, "fit"]),
               unname(predict(twice, new)[, "fit"] + new$t + log(new$t)), tolerance = 1e-12)
  # Test data given at fit time get their offsets too.
  with_test <- fit_of(y ~ x1 | z + g, data = df, offset = log(t), newdata = new)
  expect_equal(with_test$test$fitted, predict(with_test, new)[, "fit"], tolerance = 1e-10)
  # New data must supply the offset's variables.
  expect_error(predict(forms$argument, new[c("x1", "z", "g")]), "it lacks t (offset).",
               fixed = TRUE)
  expect_error(predict(forms$matrix, new_matrix[1:2]), "it lacks the offset (newdata$offset).", fixed = TRUE)
  expect_error(quorle(y ~ x1 | z + offset(t), data = df, control = tiny_control()),
               "offset() terms belong to the covariates, before the `|`.", fixed = TRUE)
})

test_that("arguments the call does not use are errors that name them and their place", {
  set.seed(816)
  df <- api_data(40)
  fit <- quorle(y ~ x1 | z, data = df, control = tiny_control())
  cases <- list(
    list(quote(quorle(y ~ x1 | z, data = df, foo = "bar")), "quorle() does not use `foo`."),
    list(quote(quorle(y ~ x1 | z, data = df, n_tree = 10)),
         "quorle() does not use `n_tree`. Did you mean control = quorle_control(n_trees = )?"),
    list(quote(quorle(y ~ x1 | z, data = df, n_draws = 10)),
         "Did you mean control = quorle_control(n_draws = )?"),
    list(quote(quorle(y ~ x1 | z, data = df, sparse = TRUE)),
         "quorle() does not use `sparse`. Did you mean prior = quorle_prior(sparse = )?"),
    list(quote(quorle(y ~ x1 | z, data = df, subjct = ~ id)), "Did you mean `subject =`?"),
    list(quote(quorle(df["x1"], df$y, df["z"], weigths = rep(1, 40))),
         "quorle() does not use `weigths`. Did you mean `weights =`?"),
    list(quote(predict(fit, df, levl = 0.9)), "predict() does not use `levl`. Did you mean `level =`?"),
    list(quote(predict(fit, df, se.fit = TRUE)), "predict() does not use `se.fit`."),
    list(quote(summary(fit, digits = 3)), "summary() does not use `digits`."),
    list(quote(coef(fit, complete = TRUE)), "coef() does not use `complete`."))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})

test_that("prediction weights are refused where they would change nothing", {
  set.seed(816)
  df <- api_data(40)
  df$b <- as.integer(df$y > median(df$y))
  fit <- quorle(y ~ x1 | z, data = df, control = tiny_control())
  binary <- quorle(b ~ x1 | z, data = df, family = binomial(link = "probit"),
                   control = tiny_control())
  # Credible intervals, the linear predictor, coefficients and every binary prediction leave the
  # error out: weights given there would be silently ignored.
  cases <- list(
    quote(predict(fit, df[1:2, ], weights = 2)),
    quote(predict(fit, df[1:2, ], weights = ~ x1, draws = TRUE)),
    quote(predict(fit, df[1:2, ], type = "link", weights = 2)),
    quote(predict(fit, df[1:2, ], type = "coefficients", weights = 2)),
    quote(predict(binary, df[1:2, ], weights = 2)),
    quote(predict(binary, df[1:2, ], type = "link", weights = c(1, 2))))
  for (case in cases) {
    expect_error(eval(case), "`weights` are prediction weights", fixed = TRUE,
                 label = deparse(case)[1])
  }
  expect_identical(dim(predict(fit, df[1:2, ], interval = "prediction", weights = 2)), c(2L, 3L))
})

test_that("an offset that new data cannot give says how to give it", {
  set.seed(817)
  df <- api_data(40)
  df$t <- runif(40, 1, 3)
  new <- transform(api_data(5), t = 2)
  cases <- list(
    list(quorle(y ~ x1 | z, data = df, offset = rep(0.5, 40), control = tiny_control()),
         "The fit's `offset` (rep(0.5, 40)) is evaluated in `newdata`, as predict.lm() does, and gives 40 values for its 5 rows"),
    list(quorle(y ~ x1 | z, data = df, offset = seq(0, 1, length.out = 40),
                control = tiny_control()),
         "The fit's `offset` (seq(0, 1, length.out = 40)) is evaluated in `newdata`"))
  for (case in cases) {
    expect_error(predict(case[[1]], new), case[[2]], fixed = TRUE)
    expect_error(predict(case[[1]], new), "Give the offset as an expression of columns of `data`",
                 fixed = TRUE)
  }
})

test_that("formula-only arguments given to the matrix interface say where they belong", {
  set.seed(818)
  df <- api_data(40)
  # Without this, the matrix interface answered "does not use `random`. Did you mean `random =`?"
  cases <- list(
    list(quote(quorle(df["x1"], df$y, df["z"], random = ~ 1 | id, control = tiny_control())),
         "`random` belongs to the formula interface, quorle(y ~ covariates | modifiers, data = )"),
    list(quote(quorle(df["x1"], df$y, df["z"], subset = z > 0.5, data = df,
                      control = tiny_control())),
         "`subset` and `data` belong to the formula interface"),
    list(quote(quorle(df["x1"], df$y, df["z"], sparse = TRUE)),
         "quorle() does not use `sparse`. Did you mean prior = quorle_prior(sparse = )?"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})
