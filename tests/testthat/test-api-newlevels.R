# Levels of a categorical modifier that the training data did not have: the population-level
# prediction (new_levels = "average") and the error kept as an option.

newlevel_control <- function() {
  quorle_control(n_trees = 10, n_draws = 100, n_burn = 100, convergence_warning = FALSE)
}

test_that("with one categorical modifier, a new level gets each draw's average over the data", {
  # Every split is on g, so averaging both sides of every split by the training counts gives,
  # in each tree, the mean of its leaf values over the training rows; the coefficient at a new
  # level is then exactly the draw's average of the coefficient over the training data (the
  # rescaling to the original scale is affine, so it commutes with the average).
  set.seed(2611)
  df <- data.frame(g = factor(sample(c("a", "b", "c", "d"), 120, replace = TRUE,
                                     prob = c(0.1, 0.2, 0.3, 0.4))),
                   x = rnorm(120))
  df$y <- c(a = -1, b = 0, c = 1, d = 3)[as.character(df$g)] * (1 + df$x) + rnorm(120, sd = 0.3)
  fit <- quorle(y ~ x | g, data = df, control = newlevel_control())
  new <- data.frame(g = c("a", "zz", "yy"), x = 0)
  expect_warning(beta <- predict(fit, new, type = "coefficients", draws = TRUE),
                 "never saw (`g`: zz, yy)", fixed = TRUE)
  training <- predict(fit, type = "coefficients", draws = TRUE)
  expected <- apply(training, c(1, 3), mean)
  expect_equal(beta[, "2", ], expected, tolerance = 1e-10, ignore_attr = TRUE)
  expect_equal(beta[, "3", ], expected, tolerance = 1e-10, ignore_attr = TRUE)
  # Rows with a known level are predicted as they are without the new rows.
  expect_identical(beta[, "1", , drop = FALSE],
                   predict(fit, new[1, ], type = "coefficients", draws = TRUE))
  # The trees do split on g (otherwise the check above would hold trivially).
  expect_gt(sd(training[1, , "x"]), 0.1)
})

test_that("a new level is averaged over the levels; other modifiers still route the row", {
  # y = 1 + 1{g == "hi"} + 2 z x1 + e: for a new level the intercept is the training rows'
  # average of 1 + 1{hi}, 1 + share of "hi" (0.35 here), and x1's coefficient still follows z.
  set.seed(2612)
  df <- api_data(300, sigma = 0.2)
  fit <- quorle(y ~ x1 | z + g, data = df, control = newlevel_control())
  new <- data.frame(x1 = 1, z = c(0.2, 0.8), g = "unseen")
  beta <- suppressWarnings(predict(fit, new, type = "coefficients"))
  share_hi <- mean(df$g == "hi")
  # Tolerances: the posterior sd of the intercept at these points is about 0.012 and the
  # ensemble's bias at known levels about 0.05 (seed 2612); x1's coefficient is biased towards
  # the middle near the edges of z (0.54 at z = 0.2 for a true 0.4), hence 0.3 there.
  expect_lt(max(abs(beta[, "(Intercept)", "mean"] - (1 + share_hi))), 0.1)
  expect_lt(max(abs(beta[, "x1", "mean"] - c(0.4, 1.6))), 0.3)
  # Without averaging, the known levels would give 1 (lo, mid) or 2 (hi): the answer lies between.
  known <- predict(fit, data.frame(x1 = 1, z = 0.2, g = c("lo", "hi")), type = "coefficients")
  expect_true(beta[1, "(Intercept)", "mean"] > known[1, "(Intercept)", "mean"] + 0.2 &&
                beta[1, "(Intercept)", "mean"] < known[2, "(Intercept)", "mean"] - 0.2)
  # The response combines the averaged coefficients.
  response <- suppressWarnings(predict(fit, new))
  expect_equal(unname(response[, "fit"]),
               unname(beta[, "(Intercept)", "mean"] + beta[, "x1", "mean"]), tolerance = 1e-10)
})

test_that("new_levels chooses between the population answer and an error", {
  set.seed(2613)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control())
  new <- df[1:3, ]
  new$g <- c("lo", "other", NA)
  cases <- list(
    list(args = list(), warning = "`g`: other", error = NULL),
    list(args = list(new_levels = "average"), warning = "population level", error = NULL),
    list(args = list(new_levels = "error"), warning = NULL,
         error = "The modifier `g` has levels the fit does not know: other."),
    list(args = list(new_levels = "drop"), warning = NULL, error = "`new_levels` must be one of"))
  for (case in cases) {
    run <- function() do.call(predict, c(list(fit, new), case$args))
    if (!is.null(case$error)) {
      expect_error(run(), case$error, fixed = TRUE)
    } else {
      expect_warning(out <- run(), case$warning, fixed = TRUE)
      expect_identical(rownames(out), rownames(new))
      expect_true(all(is.finite(out[1:2, ])))
      expect_true(all(is.na(out[3, ])))
    }
  }
  # A fit of an earlier version (trees as text) cannot average, and says so.
  old <- fit
  old$trees <- text_trees(fit)
  expect_error(suppressWarnings(predict(old, new)), "earlier version", fixed = TRUE)
  expect_identical(predict(old, new[1, ]), predict(fit, new[1, ]))
})

test_that("a new level of a modifier with a graph is averaged too", {
  set.seed(2614)
  df <- data.frame(g = factor(sample(letters[1:5], 150, replace = TRUE)), x = rnorm(150))
  df$y <- match(df$g, letters) * df$x + rnorm(150, sd = 0.3)
  path <- data.frame(from = letters[1:4], to = letters[2:5])
  fit <- quorle(y ~ x | g, data = df, graphs = list(g = path), control = newlevel_control())
  beta <- suppressWarnings(predict(fit, data.frame(g = "f", x = 0), type = "coefficients",
                                   draws = TRUE))
  expected <- apply(predict(fit, type = "coefficients", draws = TRUE), c(1, 3), mean)
  expect_equal(beta[, 1, ], expected, tolerance = 1e-10, ignore_attr = TRUE)
})
