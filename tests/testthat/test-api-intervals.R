# Prediction intervals: posterior predictive draws, their coverage of held-out responses, and
# predictions for subjects seen in training under compound symmetry.

test_that("a prediction draw is the mean draw plus a normal error with that draw's sigma", {
  set.seed(831)
  df <- api_data(60)
  fit <- quorle(y ~ x1 + x2 | z + g, data = df, control = tiny_control(), chains = 1)
  new <- api_data(4)
  mean_draws <- predict(fit, new, draws = TRUE)
  set.seed(20)
  draws <- predict(fit, new, draws = TRUE, interval = "prediction")
  set.seed(20)
  noise <- matrix(rnorm(20 * 4), 20, 4)
  sigma <- fit$sigma[fit$kept, 1]
  expect_equal(draws, mean_draws + sigma * noise, tolerance = 1e-12)
  set.seed(20)
  summary <- predict(fit, new, interval = "prediction", level = 0.8)
  expect_equal(summary[, "lower"], apply(draws, 2, quantile, 0.1, names = FALSE))
  # `fit` is the posterior mean of the mean response under either interval (the predictive
  # draws set only the bounds), so it does not depend on the seed.
  expect_equal(summary[, "fit"], colMeans(mean_draws))
  expect_identical(summary[, "fit"], predict(fit, new, level = 0.8)[, "fit"])
  expect_error(predict(fit, new, type = "coefficients", interval = "prediction"),
               "Prediction intervals are for new responses", fixed = TRUE)
  expect_error(predict(fit, new, interval = "confidence"),
               "`interval` must be one of \"credible\", \"prediction\"", fixed = TRUE)
})

test_that("95% prediction intervals cover about 95% of held-out responses", {
  simulate <- function(n) {
    d <- data.frame(x = rnorm(n), z1 = runif(n), z2 = runif(n))
    d$y <- 1 + d$z1 + 2 * d$z1 * d$x + rnorm(n, sd = 0.5)
    d
  }
  set.seed(832)
  train <- simulate(800)
  test <- simulate(2000)
  fit <- quorle(y ~ x | z1 + z2, data = train,
                control = quorle_control(n_trees = 20, n_draws = 400, n_burn = 400,
                                         convergence_warning = FALSE), chains = 1)
  inside <- function(p) mean(test$y >= p[, "lower"] & test$y <= p[, "upper"])
  # 2,000 held-out responses: the binomial standard error of the coverage is
  # sqrt(0.95 * 0.05 / 2000) = 0.0049; the training sample adds about 0.006 (sigma is
  # estimated to about 1 / sqrt(2 * 800) = 2.5%, and the coverage moves by 0.23 per unit of
  # relative error in sigma). Over seeds 1-8 the coverage ranged from 0.937 to 0.963;
  # 0.025 is three combined standard errors.
  expect_lt(abs(inside(predict(fit, test, interval = "prediction")) - 0.95), 0.025)
  # The credible interval of the mean is not meant for responses and covers far fewer.
  expect_lt(inside(predict(fit, test)), 0.8)
})

cs_data <- function(n_subjects, m, rho = 0.5, sd = 1) {
  id <- rep(seq_len(n_subjects), each = m)
  effect <- rnorm(n_subjects, sd = sqrt(rho) * sd)[id]
  d <- data.frame(id = id, x = rnorm(n_subjects * m), z = runif(n_subjects * m))
  d$y <- 1 + 2 * d$z * d$x + effect + rnorm(n_subjects * m, sd = sqrt(1 - rho) * sd)
  d
}

test_that("predictions for seen subjects follow the compound-symmetry conditional formula", {
  set.seed(833)
  d <- cs_data(20, 4)
  fit <- quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
                control = tiny_control(keep_draws = TRUE), chains = 1)
  # Rows of subjects 3 (seen) and 99 (not seen), and one with a missing subject.
  new <- data.frame(id = c(3, 99, 3, NA), x = c(0.5, 0.5, -1, 0), z = c(0.2, 0.2, 0.7, 0.5))
  marginal <- predict(fit, new, draws = TRUE)
  conditional <- predict(fit, new, draws = TRUE, subject = ~ id)
  # By hand, per draw: residuals of subject 3's four training rows at that draw, then
  # shift = rho * sum(e) / (1 + 3 rho) and variance sigma^2 (1 - 4 rho^2 / (1 + 3 rho)).
  rho <- fit$rho[fit$kept, 1]
  sigma <- fit$sigma[fit$kept, 1]
  e <- sweep(-fit$draws$fitted[, d$id == 3], 2, d$y[d$id == 3], "+")
  shift <- rho * rowSums(e) / (1 + 3 * rho)
  expect_equal(conditional[, c(1, 3)], marginal[, c(1, 3)] + shift, tolerance = 1e-12)
  expect_identical(conditional[, c(2, 4)], marginal[, c(2, 4)])
  set.seed(21)
  predictive <- predict(fit, new, draws = TRUE, subject = ~ id, interval = "prediction")
  set.seed(21)
  noise <- matrix(rnorm(20 * 4), 20, 4)
  sd <- cbind(sigma * sqrt(1 - 4 * rho^2 / (1 + 3 * rho)), sigma,
              sigma * sqrt(1 - 4 * rho^2 / (1 + 3 * rho)), sigma)
  expect_equal(predictive, conditional + sd * noise, tolerance = 1e-12)
  # With subjects too, `fit` is the (conditional) mean, and the predictive draws give the bounds.
  set.seed(21)
  summary <- predict(fit, new, subject = ~ id, interval = "prediction")
  expect_equal(summary[, "fit"], colMeans(conditional))
  expect_identical(summary[, "fit"], predict(fit, new, subject = ~ id)[, "fit"])
  expect_equal(summary[, "upper"], apply(predictive, 2, quantile, 0.975, names = FALSE),
               ignore_attr = TRUE)
  # The subject can be given as a column name or a vector too.
  expect_identical(predict(fit, new, draws = TRUE, subject = "id"), conditional)
  expect_identical(predict(fit, new, draws = TRUE, subject = new$id), conditional)
  # The same draws when the fit kept no draws (the residuals then come from the trees).
  set.seed(22)
  lean <- quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
                 control = tiny_control(keep_draws = FALSE), chains = 1)
  set.seed(22)
  kept <- quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
                 control = tiny_control(keep_draws = TRUE), chains = 1)
  expect_equal(predict(lean, new, draws = TRUE, subject = ~ id),
               predict(kept, new, draws = TRUE, subject = ~ id), tolerance = 1e-10)
  expect_error(predict(fit, subject = ~ id), "`subject` needs `newdata`", fixed = TRUE)
  expect_error(predict(fit, new, subject = 1:3),
               "`subject` must have one entry per row of `newdata`", fixed = TRUE)
  independent <- quorle(y ~ x | z, data = d, control = tiny_control(), chains = 1)
  expect_warning(predict(independent, new, subject = ~ id),
                 "`subject` has no effect with independent errors", fixed = TRUE)
})

test_that("conditional prediction intervals for seen subjects cover about 95%", {
  set.seed(834)
  # 300 subjects with six observations; four train the model, two are held out.
  d <- cs_data(300, 6)
  held_out <- rep(c(FALSE, FALSE, FALSE, FALSE, TRUE, TRUE), 300)
  train <- d[!held_out, ]
  test <- d[held_out, ]
  fit <- quorle(y ~ x | z, data = train, subject = ~ id, errors = "compound_symmetry",
                control = quorle_control(n_trees = 20, n_draws = 400, n_burn = 400,
                                         convergence_warning = FALSE), chains = 1)
  conditional <- predict(fit, test, interval = "prediction", subject = ~ id)
  marginal <- predict(fit, test, interval = "prediction")
  inside <- function(p) mean(test$y >= p[, "lower"] & test$y <= p[, "upper"])
  # 600 held-out responses, two per subject: the binomial standard error is 0.0089 if they were
  # independent and 0.0126 if the two of a subject were always covered together. Over seeds 1-5
  # (truth rho = 0.5) the conditional coverage ranged from 0.920 to 0.948, a little below
  # 0.95 because the posterior of the mean function is slightly too narrow where data are
  # thin; 0.04 is about three standard errors.
  expect_lt(abs(inside(conditional) - 0.95), 0.04)
  expect_lt(abs(inside(marginal) - 0.95), 0.04)
  # Knowing the subject's residuals narrows the interval: by sqrt(1 - 4 rho^2 / (1 + 3 rho)),
  # 0.77 at rho = 0.5 (0.71 to 0.81 for rho in 0.45 to 0.58).
  ratio <- mean(conditional[, "upper"] - conditional[, "lower"]) /
    mean(marginal[, "upper"] - marginal[, "lower"])
  expect_gt(ratio, 0.68)
  expect_lt(ratio, 0.85)
})
