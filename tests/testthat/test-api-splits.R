# How trees may split: ordered factors along their order, and data-based cutpoints.

# An ordered factor's levels become a path graph in their order. A split cuts a spanning tree of
# the levels that reach the node; on a path every edge is a bridge, so the cut is one edge and
# the two sides are the levels below and above it (the law of such cuts is checked exactly in
# the native graph tests).
test_that("an ordered factor is split along its order", {
  set.seed(31)
  n <- 120
  g <- factor(sample(c("low", "mid", "high", "top"), n, TRUE),
              levels = c("low", "mid", "high", "top"), ordered = TRUE)
  d <- data.frame(x = rnorm(n), g = g)
  d$y <- (as.integer(d$g) >= 3) * d$x + rnorm(n, sd = 0.3)
  control <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  fit <- quorle(y ~ x | g, data = d, control = control)
  info <- fit$design$modifiers$g
  expect_true(info$ordered)
  # Edges (0-based level codes, weight 1) between neighbours in the order: low-mid, mid-high,
  # high-top.
  expect_equal(info$edges, cbind(c(0, 1, 2), c(1, 2, 3), 1))
  # An unordered factor has no graph unless one is given, and a given graph wins over the order.
  plain <- quorle(y ~ x | g, data = transform(d, g = factor(g, ordered = FALSE)),
                  control = control)
  expect_null(plain$design$modifiers$g$edges)
  star <- data.frame(from = "low", to = c("mid", "high", "top"))
  given <- quorle(y ~ x | g, data = d, graphs = list(g = star), control = control)
  expect_equal(given$design$modifiers$g$edges, cbind(0, c(1, 2, 3), 1))
  # Prediction codes the ordered levels as in training.
  expect_equal(predict(fit, d[1:5, ]), predict(fit, d)[1:5, ], ignore_attr = TRUE)
})

test_that("quantile cutpoints make a modifier's splits depend on the order of its values only", {
  set.seed(32)
  n <- 200
  z <- runif(n)
  expect_equal(QUORLE:::quantile_cutpoints(c(3, 1, 2, 2)), c(1.5, 2.5))
  cuts <- QUORLE:::quantile_cutpoints(z)
  expect_length(cuts, 100)
  expect_true(all(diff(cuts) > 0) && min(cuts) > min(z) && max(cuts) < max(z))
  d <- data.frame(x = rnorm(n), z = z)
  d$y <- (d$z > 0.5) * d$x + rnorm(n, sd = 0.3)
  d$w <- exp(8 * d$z)  # the same order as z, crowded towards its low end
  control <- quorle_control(n_trees = 5, n_draws = 50, n_burn = 50, convergence_warning = FALSE)
  # The same seed, and z or a monotone transform of z with quantile cutpoints: the same splits
  # of the observations in the same order, so the same chain.
  set.seed(33)
  fz <- quorle(y ~ x | z, data = d, cutpoints = "quantile", control = control)
  set.seed(33)
  fw <- quorle(y ~ x | w, data = d, cutpoints = "quantile", control = control)
  expect_equal(fitted(fz), fitted(fw))
  set.seed(33)
  fu <- quorle(y ~ x | w, data = d, cutpoints = "uniform", control = control)
  expect_false(isTRUE(all.equal(fitted(fz), fitted(fu))))
  expect_error(quorle(y ~ x | z, data = d, cutpoints = "even"), "\"quantile\"", fixed = TRUE)
})

# The default was chosen by the paired study in bench/studies/2026-12-17-cutpoints/ (uniform
# kept): a fit without `cutpoints` must run the uniform chain, and on a crowded modifier that
# chain differs from the quantile one (so the comparison would notice a default that became
# "quantile").
test_that("the default cutpoints are the uniform draw", {
  set.seed(34)
  n <- 150
  d <- data.frame(x = rnorm(n), w = exp(8 * runif(n)))
  d$y <- (d$w > exp(4)) * d$x + rnorm(n, sd = 0.3)
  control <- quorle_control(n_trees = 5, n_draws = 30, n_burn = 30, convergence_warning = FALSE)
  fit_with <- function(...) {
    set.seed(35)
    fitted(quorle(y ~ x | w, data = d, control = control, ...))
  }
  default <- fit_with()
  expect_identical(default, fit_with(cutpoints = "uniform"))
  expect_identical(default, fit_with(cutpoints = NULL))
  expect_false(isTRUE(all.equal(default, fit_with(cutpoints = "quantile"))))
})

test_that("cutpoints of which none lies inside the modifier's range are refused", {
  set.seed(561)
  d <- data.frame(x = rnorm(60), z = runif(60, 0.1, 0.9))
  d$y <- 3 * d$x * (d$z > 0.5) + rnorm(60, sd = 0.3)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  # Such cutpoints separate no observations: every coefficient came out constant in z.
  for (cp in list(c(5, 6), c(-1, 0), c(min(d$z), -3))) {
    expect_error(quorle(y ~ x | z, data = d, cutpoints = list(z = cp), control = ctl),
                 "`cutpoints$z` has no value inside the range of `z` in the data", fixed = TRUE,
                 label = paste(cp, collapse = ", "))
  }
  # One value inside is enough.
  fit <- quorle(y ~ x | z, data = d, cutpoints = list(z = c(-1, 0.5)), control = ctl)
  expect_gt(summary(fit)$coefficients["x", "sd_over_data"], 0)
})
