# The summaries' credible limits are equal-tailed quantiles of the draws of every chain pooled:
# a table of the summaries that report them, each against the quantiles computed here from the
# fit's own draws.

test_that("summary limits pool the draws of every chain", {
  set.seed(2207)
  d <- api_data(60)
  d$id <- rep(1:20, each = 3)
  fit <- quorle(y ~ x1 | z, data = d, subject = ~ id, errors = "compound_symmetry",
                chains = 2, control = quorle_control(n_trees = 5, n_draws = 30, n_burn = 20,
                                                convergence_warning = FALSE))
  s <- summary(fit, level = 0.8)
  pooled <- function(draws) stats::quantile(draws, c(0.1, 0.9), names = FALSE)
  cases <- list(
    list(name = "sigma", table = s$error["sigma", c("lower", "upper")],
         draws = fit$sigma[fit$kept, ]),
    list(name = "rho", table = s$error["rho", c("lower", "upper")],
         draws = fit$rho[fit$kept, ]),
    list(name = "average of x1's coefficient",
         table = s$coefficients["x1", c("lower", "upper")],
         draws = fit$coef_average[, "x1"]))
  for (case in cases) {
    # The two chains differ, so limits of one chain alone would not match.
    expect_equal(unname(unlist(case$table)), pooled(case$draws), label = case$name)
  }
  expect_false(isTRUE(all.equal(pooled(fit$sigma[fit$kept, 1]), pooled(fit$sigma[fit$kept, ]))))
})
