# Learnt coefficient scales and the spread of each coefficient function over the data.

test_that("learnt scales separate a varying coefficient from a flat one", {
  set.seed(201)
  n <- 600
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z = runif(n))
  true_slope <- 2 * sin(2 * pi * d$z)
  d$y <- 1 + true_slope * d$x1 + 0.5 * d$x2 + rnorm(n, sd = 0.5)
  ctl <- quorle_control(n_trees = 20, n_draws = 400, n_burn = 400, convergence_warning = FALSE)
  fit <- quorle(y ~ x1 + x2 | z, data = d, prior = quorle_prior(coef_sd = "learn"),
                control = ctl, chains = 1)
  expect_true(fit$prior$learn_coef_sd)
  expect_identical(dim(fit$coef_scale), c(800L, 3L, 1L))
  v <- summary(fit)$variation
  # x1's coefficient varies with z (its sd over the data is sqrt(2) = 1.41) while x2's is the
  # constant 0.5: the learnt scale of x1 is larger, and x2's coefficient's spread over the
  # data is a small fraction of x1's (its posterior sits at the trees' residual wiggle).
  expect_gt(v["x1", "scale"], 2 * v["x2", "scale"])
  expect_lt(v["x2", "spread_upper"], 0.25 * v["x1", "spread"])
  # The spread of x1's coefficient estimates the true sd over the data; its 95% interval
  # holds it up to the ensemble's smoothing of the sine's peaks (20% slack).
  truth <- sd(true_slope)
  expect_gt(truth, 0.8 * v["x1", "spread_lower"])
  expect_lt(truth, 1.2 * v["x1", "spread_upper"])
  draws <- posterior::as_draws_df(fit)
  expect_true(all(c("coef_sd[x1]", "coef_spread[x2]") %in% names(draws)))
  expect_equal(mean(draws[["coef_spread[x1]"]]), v["x1", "spread"])
  expect_true("coef_sd[x2]" %in% fit$diagnostics$parameter)
  out <- capture.output(print(summary(fit)))
  expect_true(any(grepl("Learnt scale", out)))
})

test_that("learn_coef_sd keeps the given coef_sd as the prior median", {
  p1 <- quorle_prior(coef_sd = 0.8, learn_coef_sd = TRUE)
  expect_identical(p1$coef_sd, 0.8)
  expect_true(p1$learn_coef_sd)
  p2 <- quorle_prior(coef_sd = "learn")
  expect_null(p2$coef_sd)
  expect_true(p2$learn_coef_sd)
  expect_true(quorle_prior()$learn_coef_sd)
  expect_false(quorle_prior(learn_coef_sd = FALSE)$learn_coef_sd)
  expect_error(quorle_prior(learn_coef_sd = NA), "learn_coef_sd")
  expect_error(quorle_prior(coef_sd = "lots"), "`coef_sd` must hold positive finite numbers")
})

test_that("fits with fixed scales report the spread but no scale", {
  set.seed(202)
  d <- data.frame(x = rnorm(100), z = runif(100))
  d$y <- d$z * d$x + rnorm(100, sd = 0.3)
  fit <- quorle(y ~ x | z, data = d, prior = quorle_prior(learn_coef_sd = FALSE),
                control = quorle_control(n_trees = 5, n_draws = 50, n_burn = 50,
                                         convergence_warning = FALSE), chains = 1)
  expect_null(fit$coef_scale)
  v <- summary(fit)$variation
  expect_null(v$scale)
  expect_identical(rownames(v), c("(Intercept)", "x"))
  expect_false(any(grepl("^coef_sd", fit$diagnostics$parameter)))
})

# The scale moves change the chain only when the scales are learnt, and are checked.
test_that("scale_moves choose the learnt scales' moves", {
  set.seed(203)
  d <- data.frame(x = rnorm(80), z = runif(80))
  d$y <- d$z * d$x + rnorm(80, sd = 0.3)
  fit <- function(moves, learn = TRUE) {
    set.seed(1)
    quorle(y ~ x | z, data = d, prior = quorle_prior(learn_coef_sd = learn),
           control = quorle_control(n_trees = 5, n_draws = 30, n_burn = 30, progress = FALSE,
                                    convergence_warning = FALSE, scale_moves = moves), chains = 1)
  }
  expect_identical(quorle_control()$scale_moves, c("shares", "interweave"))
  variants <- list(both = c("shares", "interweave"), shares = "shares",
                   interweave = "interweave", none = character())
  sigma <- lapply(variants, function(m) fit(m)$sigma)
  # Each move changes the chain, so every variant differs from every other.
  for (a in seq_along(sigma)) for (b in seq_along(sigma)) {
    if (a < b) expect_false(identical(sigma[[a]], sigma[[b]]),
                            label = paste(names(sigma)[a], "against", names(sigma)[b]))
  }
  expect_identical(fit(NULL)$sigma, sigma$none)
  # With fixed scales there is nothing for them to move.
  expect_identical(fit(character(), learn = FALSE)$sigma, fit(c("shares", "interweave"), FALSE)$sigma)
  for (bad in list("both", c("shares", "shares"), NA_character_, 1)) {
    expect_error(quorle_control(scale_moves = bad),
                 "`scale_moves` must name some of \"shares\" and \"interweave\" (or none).",
                 fixed = TRUE)
  }
})

# The scale moves change leaf values; the kept coefficient values must still be the trees' own
# sums, bit for bit, as predictions from the kept trees compute them. With the moves after the
# sweep over the trees (which had summed the values), every variant below differed from the
# predictions by up to 1.3e-15.
test_that("with the scale moves, kept draws are the trees' predictions exactly", {
  for (errors in c("independent", "compound_symmetry")) {
    for (moves in list(c("shares", "interweave"), "shares", "interweave")) {
      set.seed(601)
      df <- api_data(60)
      set.seed(501)
      fit <- quorle(y ~ x1 | z + g, data = df, errors = errors,
                    subject = if (errors != "independent") df$id, chains = 2,
                    control = tiny_control(keep_draws = TRUE, scale_moves = moves))
      from_trees <- predict(fit, fit$design$modifier_data, type = "coefficients", draws = TRUE)
      expect_identical(unname(from_trees), unname(fit$draws$coefficients),
                       label = paste(errors, paste(moves, collapse = " + ")))
    }
  }
})

test_that("coef_sd = \"learn\" together with learn_coef_sd = FALSE is refused, not overridden", {
  expect_error(quorle_prior(coef_sd = "learn", learn_coef_sd = FALSE),
               "`coef_sd = \"learn\"` asks for learnt scales and `learn_coef_sd = FALSE`",
               fixed = TRUE)
  expect_true(quorle_prior(coef_sd = "learn", learn_coef_sd = TRUE)$learn_coef_sd)
})

test_that("the summary's learnt scales are each coefficient's own, over every chain", {
  set.seed(203)
  d <- data.frame(x = rnorm(100), z = runif(100))
  d$y <- 3 * d$x * (d$z > 0.5) + rnorm(100, sd = 0.3)
  fit <- with_plan(future::sequential,
                   quorle(y ~ x | z, data = d, chains = 3, control = tiny_control()))
  v <- summary(fit, level = 0.8)$variation
  draws <- posterior::as_draws_df(fit)
  for (coef in c("(Intercept)", "x")) {
    scale <- draws[[sprintf("coef_sd[%s]", coef)]]
    expect_equal(v[coef, "scale"], mean(scale), tolerance = 1e-12, label = coef)
    expect_equal(v[coef, "scale_lower"], unname(quantile(scale, 0.1)), tolerance = 1e-12,
                 label = coef)
    expect_equal(v[coef, "scale_upper"], unname(quantile(scale, 0.9)), tolerance = 1e-12,
                 label = coef)
  }
})

# The chain keeps no draws for these summaries: each draw's spread over the data and each row's
# posterior sd are summed as the draws come. With kept draws both can be recomputed in R; they
# must agree to rounding, on the original scale of centred and scaled covariates (the intercept
# then mixes the standardised coefficients) and with the chains stacked.
test_that("the spreads over the data and the pointwise sds equal those of the kept draws", {
  set.seed(207)
  n <- 150
  d <- data.frame(x1 = rnorm(n, 3, 2), x2 = rnorm(n), z = runif(n))
  d$y <- 1 + sin(2 * pi * d$z) * d$x1 + 0.5 * d$x2 + rnorm(n, sd = 0.5)
  ctl <- quorle_control(n_trees = 10, n_draws = 60, n_burn = 40, keep_draws = TRUE,
                        convergence_warning = FALSE)
  fit <- quorle(y ~ x1 + x2 | z, data = d, chains = 2, control = ctl)
  beta <- fit$draws$coefficients  # draws x rows x coefficients
  expect_identical(dim(beta), c(120L, 150L, 3L))
  expect_equal(unname(fit$coef_spread), unname(apply(beta, c(1, 3), stats::sd)),
               tolerance = 1e-10)
  expect_equal(unname(fit$coefficient_sd), unname(apply(beta, c(2, 3), stats::sd)),
               tolerance = 1e-10)
})
