# Coefficient curves with simultaneous bands, differences along a modifier, and predict()'s
# warning about modifier values beyond the training range.

bands_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      set.seed(4621)
      df <- api_data(120)
      fit <<- list(data = df, fit = quorle(y ~ x1 | z + g, data = df, chains = 1,
                                           control = quorle_control(n_trees = 10, n_draws = 200,
                                                                    n_burn = 150,
                                                                    convergence_warning = FALSE)))
    }
    fit
  }
})

test_that("the simultaneous band holds the whole curve in a `level` share of the draws", {
  # The construction on known draws: curves that are a random level plus noise along the grid.
  set.seed(1)
  draws <- matrix(rnorm(4000 * 30), 4000) + rnorm(4000)
  bands <- QUORLE:::curve_bands(seq_len(30), draws, 0.9)
  inside <- rowMeans(sweep(draws, 2, bands$sim_lower) >= 0 &
                       sweep(draws, 2, bands$sim_upper) <= 0) == 1
  # The quantile is taken over these same draws, so the share is 0.9 up to ties (1 / 4000).
  expect_equal(mean(inside), 0.9, tolerance = 1e-3)
  expect_true(all(bands$sim_lower <= bands$lower & bands$upper <= bands$sim_upper))
  expect_gt(attr(bands, "critical"), qnorm(0.95))
  # A grid point that never varies gets a band of width 0 and is left out of the maximum.
  draws[, 5] <- 2
  flat <- QUORLE:::curve_bands(seq_len(30), draws, 0.9)
  expect_identical(c(flat$sim_lower[5], flat$sim_upper[5]), c(2, 2))
  expect_true(is.finite(attr(flat, "critical")))
})

test_that("coefficient_curve() is plot()'s curve with its bands from the same draws", {
  fits <- bands_fit()
  fit <- fits$fit
  set.seed(3)
  curve <- coefficient_curve(fit, coef = "x1", modifier = "z", n_grid = 15, max_draws = 200)
  expect_named(curve, c("value", "mean", "lower", "upper", "sim_lower", "sim_upper"))
  expect_identical(nrow(curve), 15L)
  expect_identical(attr(curve, "level"), 0.95)
  expect_true(all(curve$sim_lower <= curve$lower + 1e-12 & curve$upper <= curve$sim_upper + 1e-12))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  set.seed(3)
  shown <- plot(fit, coef = "x1", modifier = "z", n_grid = 15, max_draws = 200, band = "both")
  expect_equal(shown, curve, ignore_attr = TRUE)
  set.seed(3)
  pointwise <- plot(fit, coef = "x1", modifier = "z", n_grid = 15, max_draws = 200)
  expect_named(pointwise, c("value", "mean", "lower", "upper"))
  expect_equal(pointwise$mean, curve$mean)
  # A categorical modifier: one point per level.
  by_level <- coefficient_curve(fit, coef = "(Intercept)", modifier = "g")
  expect_identical(by_level$value, c("lo", "mid", "hi"))
  expect_silent(plot(fit, coef = "(Intercept)", modifier = "g", band = "simultaneous"))
  expect_error(plot(fit, which = "trace", band = "both"), "`band` apply to which")
  expect_error(plot(fit, modifier = c("z", "g"), band = "both"), "not to surfaces")
  expect_error(plot(fit, band = "wide"), "`band` must be one of")
})

test_that("coefficient_difference() is the posterior of the curve at `to` minus at `from`", {
  fits <- bands_fit()
  fit <- fits$fit
  # The data's intercept is 1 higher at level hi than at lo, and its other modifier z does not
  # change it; with every reference row the partial dependence at a level is the average over
  # the rows' z of the intercept there, computed here from the coefficient draws directly.
  d <- coefficient_difference(fit, "(Intercept)", "g", from = "lo", to = "hi", max_rows = 120)
  new <- fits$data
  at <- function(level) {
    new$g <- factor(level, levels = levels(fits$data$g))
    beta <- predict(fit, new, type = "coefficients", draws = TRUE)
    rowMeans(beta[, , "(Intercept)"])
  }
  difference <- at("hi") - at("lo")
  expect_equal(d$estimate, mean(difference), tolerance = 1e-10)
  expect_equal(c(d$lower, d$upper), unname(quantile(difference, c(0.025, 0.975))),
               tolerance = 1e-10)
  expect_equal(d$prob_positive, mean(difference > 0))
  # 200 draws of a difference of 1 with posterior sd near 0.1: the interval holds 1 and not 0.
  expect_true(d$lower < 1 && d$upper > 1 && d$lower > 0)
  cont <- coefficient_difference(fit, "x1", "z", from = 0.2, to = 0.8)
  expect_identical(c(cont$from, cont$to), c("0.2", "0.8"))
  expect_gt(cont$estimate, 0)  # the slope of x1 is 2 z
  expect_error(coefficient_difference(fit, "x1", "g", from = "lo", to = "top"),
               "`to` must be one level of the modifier `g`: lo, mid, hi")
  expect_error(coefficient_difference(fit, "x1", "z", from = "a", to = 1), "`from` must be one")
  expect_error(coefficient_difference(fit, "x1", "z", to = 1), "must both be given")
  expect_warning(coefficient_difference(fit, "x1", "z", from = 0.5, to = 3),
                 "outside the training range of `z`")
})

test_that("predict() warns once, naming the modifiers whose new values leave the training range", {
  fits <- bands_fit()
  fit <- fits$fit
  new <- fits$data[1:6, ]
  expect_silent(predict(fit, new))
  new$z[1:2] <- c(-0.5, 1.7)
  w <- testthat::capture_warnings(p <- predict(fit, new))
  expect_length(w, 1)
  expect_match(w, "`z` \\(2 rows outside [0-9.]+ to [0-9.]+\\)")
  # Beyond the range the coefficient functions stay at their values at the edge.
  edge <- new
  edge$z[1:2] <- range(fits$data$z)
  expect_equal(p, predict(fit, edge))
  expect_warning(posterior_epred(fit, newdata = new), "outside the training range")
  expect_s3_class(tryCatch(predict(fit, new), warning = function(w) w), "quorle_outside_range")
})
