# predict(): the response is the sum of covariates times coefficients, all on the original
# scales; summaries agree with draws; fits survive saveRDS/readRDS.

test_that("the response draws are the covariates times the coefficient draws", {
  set.seed(301)
  df <- api_data()
  # A factor covariate adds dummy columns, which are standardised like any covariate.
  df$f <- factor(sample(c("u", "v", "w"), nrow(df), replace = TRUE))
  new <- api_data(6)
  new$f <- factor(c("u", "v", "w", "w", "v", "u"))
  new$z[1] <- 1.4
  for (errors in c("independent", "compound_symmetry")) {
    fit <- quorle(y ~ x1 + x2 + f | z + g, data = df, subject = if (errors != "independent") df$id,
                  errors = errors, control = tiny_control(), chains = 1)
    expect_identical(fit$coef_names, c("(Intercept)", "x1", "x2", "fv", "fw"))
    X <- cbind(1, new$x1, new$x2, new$f == "v", new$f == "w")
    response <- predict(fit, new, type = "response", draws = TRUE)
    coefs <- predict(fit, new, type = "coefficients", draws = TRUE)
    expect_identical(dim(coefs), c(20L, 6L, 5L))
    expected <- matrix(0, 20, 6)
    for (k in 1:5) expected <- expected + sweep(coefs[, , k], 2, X[, k], "*")
    expect_equal(response, expected, tolerance = 1e-12)

    # The same at the training data, where the fit's own means are available.
    Xtrain <- cbind(1, df$x1, df$x2, df$f == "v", df$f == "w")
    expect_equal(rowSums(Xtrain * coef(fit)), fitted(fit), tolerance = 1e-10)
    expect_equal(predict(fit)[, "fit"], fitted(fit), tolerance = 1e-10)
    expect_equal(residuals(fit), df$y - fitted(fit))
  }
})

test_that("summaries are the means and quantiles of the draws", {
  set.seed(302)
  df <- api_data()
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control(), chains = 1)
  new <- df[1:4, ]
  for (level in c(0.5, 0.9)) {
    a <- (1 - level) / 2
    d <- predict(fit, new, draws = TRUE)
    s <- predict(fit, new, level = level)
    expect_identical(colnames(s), c("fit", "lower", "upper"))
    expect_equal(s[, "fit"], colMeans(d))
    expect_equal(s[, "lower"], apply(d, 2, quantile, a, names = FALSE))
    expect_equal(s[, "upper"], apply(d, 2, quantile, 1 - a, names = FALSE))
    cd <- predict(fit, new, type = "coefficients", draws = TRUE)
    cs <- predict(fit, new, type = "coefficients", level = level)
    expect_identical(dimnames(cs), list(rownames(new), c("(Intercept)", "x1"),
                                        c("mean", "lower", "upper")))
    expect_equal(cs[, "x1", "mean"], colMeans(cd[, , 2]))
    expect_equal(cs[, "(Intercept)", "upper"], apply(cd[, , 1], 2, quantile, 1 - a, names = FALSE))
  }
  # Coefficients need only the modifiers.
  expect_equal(predict(fit, new[c("z", "g")], type = "coefficients"),
               predict(fit, new, type = "coefficients"))
  # One row gives the same as that row among others.
  expect_equal(predict(fit, new[3, ], draws = TRUE),
               predict(fit, new, draws = TRUE)[, 3, drop = FALSE],
               tolerance = 1e-12)
  expect_equal(predict(fit, new[3, ], type = "coefficients"),
               predict(fit, new, type = "coefficients")[3, , , drop = FALSE], tolerance = 1e-12)
})

test_that("coefficients are reported on the original scale of the response and covariates", {
  set.seed(303)
  n <- 100
  df <- data.frame(x = rnorm(n, mean = 10, sd = 5), z = runif(n))
  # The modifier has no effect: the coefficients are the constants 3 and 2, and y has mean 23
  # and sd about 10, far from the standardised scale.
  df$y <- 3 + 2 * df$x + rnorm(n, sd = 0.01)
  fit <- quorle(y ~ x | z, data = df,
                control = quorle_control(n_trees = 10, n_draws = 50, n_burn = 50,
                                         convergence_warning = FALSE), chains = 1)
  # With noise sd 0.01 the least-squares standard errors are about 2e-4 (slope) and 2e-3
  # (intercept); trees that split the data into leaves of ten or so observations multiply them
  # by a few. A leaf of one or two observations cannot separate intercept from slope, so single
  # observations may be far off; the median over observations is not moved by a few of them.
  # A slip in the rescaling (a missing y_sd or x_sd factor, or the x_mean shift of the
  # intercept) is off by 1 or more, so tolerances of 0.005 and 0.05 separate the two cleanly.
  center <- apply(coef(fit), 2, median)
  expect_lt(abs(center[["x"]] - 2), 0.005)
  expect_lt(abs(center[["(Intercept)"]] - 3), 0.05)
  # The same through the fit and predict() at new data of the training kind. A hundred
  # iterations do not settle every chain (over seeds 1-20 the median error reaches 0.01), so
  # these guard against slips of the size of sd(y), about 10.
  expect_lt(median(abs(residuals(fit))), 0.05)
  new <- data.frame(x = rnorm(200, mean = 10, sd = 5), z = runif(200))
  expect_lt(median(abs(predict(fit, new)[, "fit"] - (3 + 2 * new$x))), 0.05)
  # sigma is rescaled too: its posterior mean is near the noise sd 0.01, not 0.01 / sd(y) or
  # 0.01 * sd(y); the unsettled chains of seeds 1-20 give 0.009 to 0.041.
  expect_gt(mean(fit$sigma[fit$kept, ]), 0.002)
  expect_lt(mean(fit$sigma[fit$kept, ]), 0.05)
})

test_that("prediction at new data needs the stored trees", {
  set.seed(304)
  df <- api_data(50)
  fit <- quorle(y ~ x1 | z, data = df,
                control = tiny_control(keep_trees = FALSE, keep_draws = TRUE), chains = 1)
  expect_error(predict(fit, df[1:3, ]), "keep_trees = FALSE", fixed = TRUE)
  # Kept draws stand in at the training data; with neither, only the means remain.
  expect_equal(predict(fit)[, "fit"], fitted(fit), tolerance = 1e-10)
  bare <- quorle(y ~ x1 | z, data = df, control = tiny_control(keep_trees = FALSE), chains = 1)
  expect_error(predict(bare), "kept neither its trees nor its draws", fixed = TRUE)
  expect_error(plot(bare), "keep_trees = FALSE", fixed = TRUE)
  expect_identical(summary(bare)$coefficients$mean, unname(colMeans(coef(bare))))
  # Without kept draws, the training-data prediction comes from the trees.
  no_draws <- quorle(y ~ x1 | z, data = df, control = tiny_control(keep_draws = FALSE), chains = 1)
  expect_null(no_draws$draws)
  expect_equal(predict(no_draws)[, "fit"], fitted(no_draws), tolerance = 1e-10)
})

test_that("a fit saved with saveRDS and read back predicts identically", {
  set.seed(305)
  df <- api_data()
  new <- api_data(5)
  fits <- list(
    quorle(y ~ x1 + x2 | z + g, data = df, control = tiny_control(), chains = 1),
    quorle(df[c("x1", "x2")], df$y, df[c("z", "g")], subject = df$id,
           errors = "compound_symmetry", control = tiny_control(), chains = 1))
  newdata <- list(new, list(x = new[c("x1", "x2")], modifiers = new[c("z", "g")]))
  for (i in seq_along(fits)) {
    path <- tempfile(fileext = ".rds")
    on.exit(unlink(path), add = TRUE)
    saveRDS(fits[[i]], path)
    back <- readRDS(path)
    expect_identical(predict(back, newdata[[i]], draws = TRUE),
                     predict(fits[[i]], newdata[[i]], draws = TRUE))
    expect_identical(predict(back, newdata[[i]], type = "coefficients"),
                     predict(fits[[i]], newdata[[i]], type = "coefficients"))
    expect_identical(coef(back), coef(fits[[i]]))
    expect_identical(summary(back)$coefficients, summary(fits[[i]])$coefficients)
  }
})
