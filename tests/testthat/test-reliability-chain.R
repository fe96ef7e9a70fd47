# Reliability of the chain at the edges of its inputs: binary outcomes with offsets far out on
# the probit scale, bounds on the per-iteration repeat counts of quorle_control(), and split
# sets that the data make small.

# ------------------------------------------------------------------------------ probit offsets

# 40 subjects of 5 rows with a probit outcome in x, and a zero offset except at row 7.
far_offset_data <- function(offset7, y7) {
  set.seed(1)
  d <- data.frame(x = rnorm(200), z = runif(200), id = rep(1:40, each = 5))
  d$y <- rbinom(200, 1, pnorm(0.5 * d$x))
  d$o <- 0
  d$y[7] <- y7
  d$o[7] <- offset7
  d
}

test_that("an offset that makes a row's outcome impossible is refused, naming the rows", {
  ctl <- binary_control(n_trees = 5, n_draws = 20, n_burn = 20)
  fit_with <- function(d) {
    quorle(y ~ x + offset(o) | z, data = d, family = binomial(link = "probit"), control = ctl)
  }
  # pnorm(x) underflows to 0 below about x = -37.5: an offset of -40 with y = 1 is impossible,
  # -30 (pnorm about 5e-198) is not.
  cases <- list(list(offset = -1e200, y = 1), list(offset = 1e200, y = 0),
                list(offset = -40, y = 1), list(offset = 40, y = 0))
  for (case in cases) {
    d <- far_offset_data(case$offset, case$y)
    expect_error(fit_with(d), "probability of 0 on the probit scale .* in 1 row: 7\\.",
                 info = sprintf("offset %g, y = %d", case$offset, case$y))
  }
  # Rows are named by the data's row names; past five the rest are counted.
  d <- far_offset_data(0, 1)
  rownames(d) <- sprintf("r%03d", seq_len(nrow(d)))
  bad <- c(3, 9, 20, 41, 77, 150, 199)
  d$y[bad] <- 1
  d$o[bad] <- -1e300
  expect_error(fit_with(d), "in 7 rows: r003, r009, r020, r041, r077, and 2 more\\.")
  # Far, but possible.
  expect_s3_class(fit_with(far_offset_data(-30, 1)), "quorle")
})

test_that("far offsets that their outcomes allow move neither the other rows nor the fit", {
  # The latent centre is the probit of the share of ones less the median offset, over the rows
  # whose outcome the offset leaves open. With the mean over all rows, an offset of -1e200 at
  # row 7 put every other row's latent mean near 5e197: the latent draws then overflowed the
  # sampler (it never returned) or the leaf posteriors (a flood of singular systems and
  # coefficients of 1e100). A row whose offset makes its outcome certain says nothing about the
  # others: the centre is the one of the data without it.
  ctl <- binary_control(n_trees = 10, n_draws = 100, n_burn = 100)
  fit_with <- function(d, errors) {
    on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
    setTimeLimit(elapsed = 60, transient = TRUE)
    quorle(y ~ x + offset(o) | z, data = d, family = binomial(link = "probit"), errors = errors,
           subject = if (errors == "compound_symmetry") ~ id, control = ctl)
  }
  cases <- list(list(errors = "independent", offset = -1e200, rows = 7),
                list(errors = "compound_symmetry", offset = -1e160, rows = 7),
                # Most rows far out: a median over all rows would be -1e200.
                list(errors = "independent", offset = -1e200, rows = 1:120))
  for (case in cases) {
    label <- sprintf("%s, %d rows at %g", case$errors, length(case$rows), case$offset)
    d <- far_offset_data(0, 0)
    d$y[case$rows] <- 0
    d$o[case$rows] <- case$offset
    far <- expect_silent(fit_with(d, case$errors))
    without <- fit_with(d[-case$rows, ], case$errors)
    expect_identical(far$scaling$y_mean, without$scaling$y_mean, info = label)
    # Only the far rows have probability 0, and the coefficients stay on the probit scale of
    # the data (the simulated slope is 0.5; 5 is far outside any posterior here).
    expect_identical(unname(which(fitted(far) == 0)), as.integer(case$rows), info = label)
    expect_true(all(fitted(far)[-case$rows] > 1e-6 & fitted(far)[-case$rows] < 1 - 1e-6),
                info = label)
    expect_true(all(is.finite(unlist(coef(far)))) && max(abs(unlist(coef(far)))) < 5,
                info = label)
  }
})

# ------------------------------------------------------------------------------ repeat counts

test_that("per-iteration repeat counts are bounded in quorle_control()", {
  # rho_steps = 1e9 was accepted and a compound-symmetry fit then ran for an hour; 1e7 trees
  # took 13 GB before a one-second time limit could stop the fit.
  cases <- list(
    list(args = list(rho_steps = 1001), error = "`rho_steps` must be at most 1,000 random-walk"),
    list(args = list(rho_steps = 1e9), error = "not 1,000,000,000\\."),
    list(args = list(n_trees = 10001), error = "`n_trees` must be at most 10,000 trees in each"))
  for (case in cases) {
    expect_error(do.call(quorle_control, case$args), case$error, info = names(case$args))
  }
  expect_identical(quorle_control(rho_steps = 1000)$rho_steps, 1000L)
  expect_identical(quorle_control(n_trees = 10000)$n_trees, 10000L)
})

# ------------------------------------------------------------------------------ split sets

test_that("quantile cutpoints of a modifier with two distinct values give its one split", {
  # It stopped with "[parse_cutpoints]: Not enough cutpoints supplied!": the midpoint of the two
  # values is the only quantile cutpoint, which the chain takes as a split set of one.
  set.seed(6)
  n <- 300
  d <- data.frame(x = rnorm(n), z = rep(c(0, 1), n / 2), w = runif(n))
  d$y <- d$x * (1 + d$z) + rnorm(n, sd = 0.5)
  fit <- quorle(y ~ x | z + w, data = d, cutpoints = "quantile",
                control = quorle_control(n_trees = 20, n_draws = 200, n_burn = 200,
                                         convergence_warning = FALSE))
  expect_gt(sum(fit$split_counts[, "z", , ]), 0)
  # The slope of x is 1 at z = 0 and 2 at z = 1; each group's slope has a standard error of
  # about 0.5 / sqrt(150) = 0.04, so a posterior that found the split puts the difference near
  # 1, far above 0.5 (a fit that could not split on z would put it near 0).
  pred <- predict(fit, newdata = data.frame(x = 0, z = c(0, 1), w = 0.5), type = "coefficients")
  slope <- pred[, "x", "mean"]
  expect_gt(slope[2] - slope[1], 0.5)
})
