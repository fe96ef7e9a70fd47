# Compound symmetry with negative within-subject correlations (negative_rho = TRUE).

negative_rho_data <- function(n, m, rho) {
  id <- rep(seq_len(n), each = m)
  z <- runif(n * m)
  x <- rnorm(n * m)
  R <- (1 - rho) * diag(m) + rho
  e <- as.vector(t(matrix(rnorm(n * m), n, m) %*% chol(R)))
  data.frame(y = sin(2 * z) + x + e, x, z, id)
}

test_that("a negative within-subject correlation is recovered when it is allowed", {
  set.seed(11)
  d <- negative_rho_data(200, 4, -0.2)
  fit <- quorle(y ~ x | z, data = d, errors = "compound_symmetry", subject = ~ id,
                prior = quorle_prior(negative_rho = TRUE),
                control = quorle_control(n_draws = 500, n_burn = 500,
                                         convergence_warning = FALSE), chains = 1)
  rho <- fit$rho[fit$kept, 1]
  # Never below the bound for subjects of 4, -1 / 3.
  expect_gt(min(rho), -1 / 3)
  # With 200 subjects of 4 the posterior sd of rho is about 0.014 (and nlme::gls() gives
  # -0.209 on these data): the posterior mean lies within 4 posterior sds of the truth, and
  # the 95% interval excludes 0.
  expect_lt(abs(mean(rho) + 0.2), 4 * sd(rho))
  expect_lt(stats::quantile(rho, 0.975), 0)
  # The default prior on (0, 1) piles up at 0 on the same data, and the fit says so.
  expect_warning(
    default <- quorle(y ~ x | z, data = d, errors = "compound_symmetry", subject = ~ id,
                      control = quorle_control(n_draws = 200, n_burn = 200,
                                               convergence_warning = FALSE), chains = 1),
    "negatively correlated within subjects.*piles against 0.*quorle_prior\\(negative_rho = TRUE\\)")
  expect_lt(mean(default$rho[default$kept, 1]), 0.05)
  expect_output(print(summary(default)), "Note: The residuals are negatively correlated")
  # Prediction intervals and the pointwise log-likelihood work with a negative rho.
  expect_false(anyNA(predict(fit, d[1:8, ], subject = d$id[1:8], interval = "prediction")))
  expect_true(all(is.finite(log_lik(fit))))
  # A draw of rho below -1/4 is allowed for subjects of 4 but leaves a fifth row no valid law
  # (its conditional variance would be negative): such predictions stop, naming the bound,
  # instead of giving NaN limits; rows of new subjects are still predicted.
  low <- fit
  low$rho[low$kept[1:3], 1] <- c(-0.26, -0.3, -0.2)
  expect_error(predict(low, d[1:8, ], subject = d$id[1:8], interval = "prediction"),
               "in 2 of its 500 draws rho (down to -0.300) is below -1/m for subjects of m = 4",
               fixed = TRUE)
  expect_false(anyNA(predict(low, d[1:8, ], interval = "prediction")))
})

test_that("negative_rho is refused where it cannot apply", {
  set.seed(12)
  d <- negative_rho_data(20, 3, 0)
  d$b <- as.numeric(d$y > 1)
  cases <- list(
    list(args = list(y ~ x | z, data = d, prior = quorle_prior(negative_rho = TRUE)),
         message = "applies to errors = \"compound_symmetry\" only"),
    list(args = list(b ~ x | z, data = d, errors = "compound_symmetry", subject = ~ id,
                     family = "probit", prior = quorle_prior(negative_rho = TRUE)),
         message = "Gaussian response only"))
  for (case in cases) expect_error(do.call(quorle, case$args), case$message, fixed = TRUE)
  expect_error(quorle_prior(negative_rho = NA), "negative_rho")
})

# The hint's rule (the residuals' within-subject correlation more than 2.5 standard errors
# below 0) must not fire on a positive correlation, nor once negative values are allowed. With 200
# subjects of 4 there are 1,200 pairs, a standard error of 0.029: rho = 0.3 lies 10 of them
# above 0, and rho = -0.2 (negative_rho = TRUE) is allowed, so silent too.
test_that("the hint about negative rho stays silent for a positive rho and with negative_rho", {
  set.seed(13)
  d <- negative_rho_data(200, 4, 0.3)
  ctl <- quorle_control(n_draws = 200, n_burn = 200, convergence_warning = FALSE)
  expect_no_warning(fit <- quorle(y ~ x | z, data = d, errors = "compound_symmetry",
                                  subject = ~ id, control = ctl, chains = 1))
  expect_null(summary(fit)$rho_note)
  expect_false(any(grepl("piles against", capture.output(print(summary(fit))))))
  set.seed(14)
  d <- negative_rho_data(200, 4, -0.2)
  expect_no_warning(quorle(y ~ x | z, data = d, errors = "compound_symmetry", subject = ~ id,
                           prior = quorle_prior(negative_rho = TRUE), control = ctl, chains = 1))
})
