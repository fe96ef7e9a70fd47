# Several chains through future.apply: combined draws, convergence diagnostics, and
# reproducibility from set.seed() whatever the plan.

chain_fit <- function(errors = "independent", seed = 501) {
  set.seed(601)
  df <- api_data(60)
  set.seed(seed)
  quorle(y ~ x1 | z + g, data = df, subject = if (errors != "independent") df$id,
         errors = errors, chains = 2, control = tiny_control())
}

test_that("two chains are combined and report R-hat and effective sizes", {
  with_plan(future::sequential, {
    for (errors in c("independent", "compound_symmetry")) {
      fit <- chain_fit(errors)
      expect_identical(fit$chains, 2L)
      expect_identical(dim(fit$sigma), c(40L, 2L))
      expect_false(identical(fit$sigma[, 1], fit$sigma[, 2]))
      expect_identical(dim(fit$draws$coefficients), c(40L, 60L, 2L))
      # coef() is the mean of the combined draws, so of the two chains' means.
      expect_equal(coef(fit), apply(fit$draws$coefficients, c(2, 3), mean), tolerance = 1e-10,
                   ignore_attr = "dimnames")
      expect_identical(dimnames(coef(fit)), list(rownames(fit$model), fit$coef_names))
      # The draws of chain c are rows (c - 1) * 20 + 1:20, and so are its trees and the rule
      # counts of its kept iterations.
      from_trees <- predict(fit, fit$design$modifier_data, type = "coefficients", draws = TRUE)
      expect_equal(from_trees, fit$draws$coefficients, tolerance = 1e-10, ignore_attr = TRUE)
      last <- fit$kept[20]
      expect_equal(unname(fit$split_counts[last, , "x1", "chain2"]),
                   count_rules(fit$trees[[40]][[2]], R_cont = 1, R = 2))

      params <- if (errors == "compound_symmetry") c("sigma", "rho") else "sigma"
      diag <- fit$diagnostics
      expect_identical(diag$parameter, params)
      expect_true(all(is.finite(diag$rhat) & diag$rhat > 0))
      # From the kept draws only, warm-up excluded.
      expect_identical(diag$rhat[1], QUORLE:::rhat_of(fit$sigma[fit$kept, ]))
      expect_true(all(is.finite(diag$ess) & diag$ess > 0))
      expect_identical(summary(fit)$error$rhat, diag$rhat)
      expect_output(print(summary(fit)), "rhat")
      expect_output(print(fit), "2 chain(s) x 20 draws", fixed = TRUE)
    }
  })
})

test_that("R-hat separates agreeing chains from disagreeing ones", {
  skip_if_not_installed("coda")
  set.seed(503)
  agree <- matrix(rnorm(400), 200, 2)
  apart <- cbind(rnorm(200), rnorm(200, mean = 3))
  # For two chains of 200 independent draws from one distribution the potential scale
  # reduction is 1 up to O(1 / 200) (over 30 seeds: 0.998 to 1.021). For chains 3 apart with
  # unit variance, B/n = 4.5 and W = 1, so V = (n - 1)/n W + (1 + 1/m) B/n = 7.75 and R-hat is
  # about sqrt(7.75) = 2.8 before coda's degrees-of-freedom correction raises it (over 30
  # seeds: 3.4 to 4.1).
  expect_lt(abs(QUORLE:::rhat_of(agree) - 1), 0.05)
  expect_gt(QUORLE:::rhat_of(apart), 2)
  expect_true(is.na(QUORLE:::rhat_of(agree[, 1, drop = FALSE])))
  # Independent draws: the effective size is the number of draws, 400. Over 200 seeds the
  # spectral estimate divided by 400 had mean 1.03 and sd 0.19 (skewed up), so 0.5 to 1.6.
  ess <- QUORLE:::ess_of(agree)
  expect_gt(ess, 0.5 * 400)
  expect_lt(ess, 1.6 * 400)
  # An AR(1) chain with coefficient 0.9 has effective size n (1 - 0.9) / (1 + 0.9) = 105;
  # the estimate's relative sd over 200 seeds was 0.125, so 0.4 is about 3 sd.
  ar <- as.numeric(stats::filter(rnorm(2000), 0.9, method = "recursive"))
  expect_equal(QUORLE:::ess_of(matrix(ar, ncol = 1)), 2000 * 0.1 / 1.9, tolerance = 0.4)
})

test_that("set.seed makes a fit with two chains reproducible, and seeds matter", {
  with_plan(future::sequential, {
    a <- chain_fit("compound_symmetry")
    b <- chain_fit("compound_symmetry")
    c <- chain_fit("compound_symmetry", seed = 502)
  })
  expect_identical(a$sigma, b$sigma)
  expect_identical(a$rho, b$rho)
  expect_identical(a$draws, b$draws)
  expect_identical(a$trees, b$trees)
  expect_false(identical(a$sigma, c$sigma))
})

test_that("the chains do not depend on the future plan", {
  skip_on_cran()
  reference <- with_plan(future::sequential, chain_fit())
  # Starting worker processes can fail in restricted environments; that is not a fault of the
  # package, so the comparison is skipped then.
  parallel <- tryCatch(with_plan(future::tweak(future::multisession, workers = 2), chain_fit()),
                       error = function(e) e)
  if (inherits(parallel, "error")) {
    skip(paste("multisession workers did not start:", conditionMessage(parallel)))
  }
  expect_identical(parallel$sigma, reference$sigma)
  expect_identical(parallel$draws, reference$draws)
  expect_identical(parallel$trees, reference$trees)
})
