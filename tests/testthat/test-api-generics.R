# Standard generics (sigma, nobs, formula, terms, model.frame, update), what summary() reports
# about the coefficients and the modifiers' use, and plot()'s graphical parameters.

test_that("sigma, nobs, formula, terms and model.frame answer as for lm", {
  set.seed(841)
  df <- api_data(60)
  df$x2[5] <- NA
  fit <- quorle(y ~ poly(x1, 2) + x2 | z + g, data = df, na.action = na.omit,
                control = tiny_control())
  expect_identical(sigma(fit), mean(fit$sigma[fit$kept, ]))
  expect_identical(nobs(fit), 59L)
  expect_identical(formula(fit), y ~ poly(x1, 2) + x2 | z + g, ignore_formula_env = TRUE)
  tt <- terms(fit)
  expect_s3_class(tt, "terms")
  expect_identical(attr(tt, "term.labels"), c("poly(x1, 2)", "x2", "z", "g"))
  # The fitted transform is stored: poly() with the training coefficients.
  expect_identical(as.character(attr(tt, "predvars")[[3]][[1]]), "poly")
  expect_false(is.null(attr(tt, "predvars")[[3]]$coefs))
  mf <- model.frame(fit)
  expect_identical(nrow(mf), 59L)
  expect_identical(names(mf), c("y", "poly(x1, 2)", "x2", "z", "g"))
  expect_identical(rownames(mf), rownames(df)[-5])
  # A matrix-interface fit answers too.
  m <- quorle(df[-5, c("x1", "x2")], df$y[-5], df[-5, c("z", "g")], control = tiny_control())
  expect_identical(nobs(m), 59L)
  expect_identical(formula(m), .response ~ x1 + x2 | z + g, ignore_formula_env = TRUE)
})

test_that("update refits with changed arguments and formulas, as update.lm does", {
  set.seed(842)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control())
  cases <- list(
    list(quote(update(fit, . ~ . + x2)), y ~ x1 + x2 | z + g),
    list(quote(update(fit, . ~ . + x2 | . - g)), y ~ x1 + x2 | z),
    list(quote(update(fit, log(y + 10) ~ . | .)), log(y + 10) ~ x1 | z + g),
    list(quote(update(fit, ~ . - x1)), y ~ 1 | z + g))
  for (case in cases) {
    expect_identical(formula(eval(case[[1]])), case[[2]], ignore_formula_env = TRUE,
                     label = deparse(case[[1]]))
  }
  set.seed(23)
  changed <- update(fit, errors = "compound_symmetry", subject = ~ id)
  set.seed(23)
  direct <- quorle(y ~ x1 | z + g, data = df, control = tiny_control(),
                   errors = "compound_symmetry", subject = ~ id)
  expect_identical(changed$rho, direct$rho)
  expect_identical(coef(changed), coef(direct))
  call <- update(fit, control = quorle_control(n_trees = 3), evaluate = FALSE)
  expect_identical(call, quote(quorle(y ~ x1 | z + g, data = df,
                                      control = quorle_control(n_trees = 3))))
  m <- quorle(df["x1"], df$y, df[c("z", "g")], control = tiny_control())
  expect_error(update(m, . ~ . + x2), "`formula.` applies to fits made with a formula",
               fixed = TRUE)
  expect_identical(update(m, evaluate = FALSE)[[1]], as.name("quorle"))
})

test_that("summary reports the posterior of each coefficient's average and its spread", {
  set.seed(843)
  df <- api_data(60)
  fit <- quorle(y ~ x1 + x2 | z + g, data = df, control = tiny_control(keep_draws = TRUE))
  tab <- summary(fit, level = 0.8)$coefficients
  expect_identical(names(tab), c("mean", "post_sd", "lower", "upper", "sd_over_data", "min",
                                 "median", "max"))
  # Per draw, the average of the coefficient over the training rows.
  average <- apply(fit$draws$coefficients, c(1, 3), mean)
  expect_equal(tab$mean, unname(colMeans(average)), tolerance = 1e-12)
  expect_equal(tab$post_sd, unname(apply(average, 2, sd)), tolerance = 1e-12)
  expect_equal(tab$lower, unname(apply(average, 2, quantile, 0.1)), tolerance = 1e-12)
  expect_equal(tab$sd_over_data, unname(apply(coef(fit), 2, sd)), tolerance = 1e-12)
  # Without kept draws the trees give the same numbers.
  set.seed(24)
  a <- quorle(y ~ x1 | z, data = df, control = tiny_control(keep_draws = TRUE))
  set.seed(24)
  b <- quorle(y ~ x1 | z, data = df, control = tiny_control(keep_draws = FALSE))
  expect_equal(summary(b)$coefficients, summary(a)$coefficients, tolerance = 1e-10)
  text <- paste(capture.output(print(summary(fit))), collapse = "\n")
  for (line in c("Call:\nquorle(y ~ x1 + x2 | z + g,", "Estimate Post. SD", "97.5%\n(Intercept)",
                 "Variation over the observations of each coefficient's posterior mean",
                 "Modifier use: posterior probability")) {
    expect_match(text, line, fixed = TRUE)
  }
  # The spread table's header (its column widths follow the numbers).
  expect_match(text, "SD +Min +Median +Max")
})

test_that("the probability of use is the share of kept draws with a rule on the modifier", {
  set.seed(844)
  n <- 300
  d <- data.frame(x = rnorm(n), z = runif(n), noise = runif(n),
                  g = factor(sample(c("a", "b", "c"), n, TRUE)))
  d$y <- 1 + 2 * (d$z > 0.5) * d$x + rnorm(n, sd = 0.3)
  fit <- quorle(y ~ x | g + z + noise, data = d,
                control = quorle_control(n_trees = 20, n_draws = 300, n_burn = 300,
                                         convergence_warning = FALSE))
  s <- summary(fit)
  # From the stored trees (continuous modifiers first in their text), independently of the
  # recorded split counts.
  for (j in seq_along(fit$coef_names)) {
    used <- vapply(text_trees(fit), function(draw) count_rules(draw[[j]], R_cont = 2, R = 3) > 0,
                   logical(3))
    expect_equal(unname(s$use_probability[, j]), rowMeans(used))
  }
  expect_identical(dimnames(s$use_probability), list(c("z", "noise", "g"), c("(Intercept)", "x")))
  # The coefficient of x jumps by 2 at z = 0.5, with noise sd 0.3 and 300 observations: a draw
  # without a rule on z would misfit half the observations by about 1, which the likelihood
  # rules out; over seeds 1-3 the probability was 1.00.
  expect_gt(s$use_probability["z", "x"], 0.95)
  text <- paste(capture.output(print(s)), collapse = "\n")
  expect_match(text, "Share of splitting rules on each modifier", fixed = TRUE)
})

test_that("plot takes graphical parameters and draws a zero line", {
  set.seed(845)
  df <- api_data(60)
  df$w <- runif(60)
  fit <- quorle(y ~ x1 | z + w + g, data = df, control = tiny_control())
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  grDevices::dev.control("enable")
  drawn <- function() {
    lapply(grDevices::recordPlot()[[1]], function(e) {
      list(name = e[[2]][[1]]$name, args = as.list(e[[2]])[-1])
    })
  }
  has <- function(calls, name, test) {
    any(vapply(calls, function(call) call$name == name && isTRUE(test(call$args)), logical(1)))
  }
  for (modifier in c("z", "g")) {
    plot(fit, coef = "x1", modifier = modifier, main = "Slope", xlab = "where", ylab = "b",
         ylim = c(-5, 5), col = "red", lwd = 3)
    calls <- drawn()
    expect_true(has(calls, "C_title", function(a) identical(a[[1]], "Slope")), label = modifier)
    expect_true(has(calls, "C_title", function(a) identical(a[[3]], "where")), label = modifier)
    # ylim is applied (R extends the range by 4% on each side).
    expect_equal(graphics::par("usr")[3:4], c(-5.4, 5.4), label = modifier)
    expect_true(has(calls, "C_abline", function(a) identical(a[[3]], 0)), label = modifier)
  }
  plot(fit, coef = "x1", modifier = "z")
  expect_true(has(drawn(), "C_title", function(a) identical(a[[1]], "x1 by z")))
  surface <- plot(fit, coef = "x1", modifier = c("z", "w"), n_grid = 5, main = "both")
  expect_identical(dim(surface), c(25L, 5L))
  expect_true(has(drawn(), "C_title", function(a) identical(a[[1]], "both")))
  # The surface is the partial dependence over both modifiers: at each grid point the
  # coefficient averaged over the training rows with both modifiers set.
  point <- df
  point$z <- surface$z[7]
  point$w <- surface$w[7]
  at_point <- predict(fit, point, type = "coefficients", draws = TRUE)[, , "x1"]
  expect_equal(surface$mean[7], mean(at_point), tolerance = 1e-10)
  by_level <- plot(fit, coef = "x1", modifier = c("z", "g"), n_grid = 4, lty = 2)
  expect_identical(dim(by_level), c(12L, 5L))
  traces <- plot(fit, which = "trace", main = "chains", col = "grey")
  expect_identical(names(traces), "sigma")
  expect_error(plot(fit, modifier = c("z", "w", "g")), "`modifier` must name one or two",
               fixed = TRUE)
})
