# Several chains through future.apply: combined draws, convergence diagnostics, and
# reproducibility from set.seed() whatever the plan.

chain_fit <- function(errors = "independent", seed = 501, chains = 2, ...) {
  set.seed(601)
  df <- api_data(60)
  set.seed(seed)
  quorle(y ~ x1 | z + g, data = df, subject = if (errors != "independent") df$id,
         errors = errors, chains = chains, control = tiny_control(keep_draws = TRUE, ...))
}

test_that("two chains are combined and report R-hat and effective sizes", {
  with_plan(future::sequential, {
    for (errors in c("independent", "compound_symmetry")) {
      fit <- chain_fit(errors)
      expect_identical(fit$chains, 2L)
      expect_identical(dim(fit$sigma), c(40L, 2L))
      expect_false(identical(fit$sigma[, 1], fit$sigma[, 2]))
      expect_identical(dim(fit$draws$coefficients), c(40L, 60L, 2L))
      expect_identical(fit$draw_chain, rep(1:2, each = 20))
      # coef() is the mean of the combined draws, so of the two chains' means.
      expect_equal(coef(fit), apply(fit$draws$coefficients, c(2, 3), mean), tolerance = 1e-10,
                   ignore_attr = "dimnames")
      expect_identical(dimnames(coef(fit)), list(rownames(fit$model), fit$coef_names))
      # The draws of chain c are rows (c - 1) * 20 + 1:20, and so are its trees and the rule
      # counts of its kept iterations. The trees evaluate exactly as in the chain.
      from_trees <- predict(fit, fit$design$modifier_data, type = "coefficients", draws = TRUE)
      expect_identical(unname(from_trees), unname(fit$draws$coefficients))
      last <- fit$kept[20]
      expect_equal(unname(fit$split_counts[last, , "x1", "chain2"]),
                   count_rules(text_trees(fit)[[40]][[2]], R_cont = 1, R = 2))
      # The per-draw summaries are those of the draws, in the same chain order.
      expect_equal(fit$coef_average, apply(fit$draws$coefficients, c(1, 3), mean),
                   tolerance = 1e-12, ignore_attr = TRUE)
      expect_equal(fit$monitor$fitted, fit$draws$fitted[, fit$monitor$rows],
                   tolerance = 1e-12, ignore_attr = TRUE)

      params <- if (errors == "compound_symmetry") c("sigma", "rho") else "sigma"
      diag <- fit$diagnostics
      # The hardest rows are the three whose fits the chains disagree on most (the ratio of
      # pooled to within-chain variance of their draws), besides the monitored ones.
      classic <- apply(fit$draws$fitted, 2, function(f) {
        m <- matrix(f, ncol = 2)
        within <- mean(apply(m, 2, stats::var))
        (19 / 20 * within + stats::var(colMeans(m))) / within
      })
      expect_identical(fit$monitor$hardest, order(classic, decreasing = TRUE)[1:3])
      hard <- setdiff(fit$monitor$hardest, fit$monitor$rows)
      rows <- c(fit$monitor$rows, hard)
      row_names <- rownames(fit$model)[rows]
      expect_identical(diag$parameter,
                       c(params, "coef_avg[(Intercept)]", "coef_avg[x1]",
                         "coef_sd[(Intercept)]", "coef_sd[x1]",
                         sprintf("fitted[%s]", row_names),
                         sprintf("coef[%s,%s]", rep(c("(Intercept)", "x1"), length(rows)),
                                 rep(row_names, each = 2))))
      # The coefficient functions at those rows and the hardest rows' fits are judged on
      # their draws.
      last <- length(rows)
      expect_equal(diag$rhat[diag$parameter == sprintf("coef[x1,%s]", row_names[last])],
                   QUORLE:::rhat_of(matrix(fit$draws$coefficients[, rows[last], "x1"],
                                           ncol = 2)))
      if (length(hard)) {
        expect_equal(diag$ess_tail[diag$parameter == sprintf("fitted[%s]", row_names[last])],
                     QUORLE:::ess_of(matrix(fit$draws$fitted[, rows[last]], ncol = 2),
                                     type = "tail"), tolerance = 1e-10)
      }
      expect_true(all(is.finite(diag$rhat) & diag$rhat > 0))
      # From the kept draws only, warm-up excluded, and per chain.
      expect_identical(diag$rhat[1], QUORLE:::rhat_of(fit$sigma[fit$kept, ]))
      expect_identical(diag$ess_bulk[length(params) + 2],
                       QUORLE:::ess_of(matrix(fit$coef_average[, "x1"], ncol = 2)))
      expect_true(all(is.finite(diag$ess_bulk) & diag$ess_bulk > 0))
      expect_true(all(is.finite(diag$ess_tail) & diag$ess_tail > 0))
      expect_identical(summary(fit)$error$rhat, diag$rhat[seq_along(params)])
      expect_output(print(summary(fit)), "rhat")
      expect_output(print(fit), "2 chain(s) x 20 draws", fixed = TRUE)
    }
  })
})

test_that("R-hat separates agreeing chains from disagreeing ones, split within a chain", {
  set.seed(503)
  agree <- matrix(rnorm(400), 200, 2)
  apart <- cbind(rnorm(200), rnorm(200, mean = 3))
  drift <- seq(0, 1, length.out = 400) + rnorm(400, sd = 0.3)
  # Rank-normalised split R-hat (posterior package). Over 200 seeds: two chains of 200
  # independent draws from one distribution gave 0.995 to 1.021 (sd 0.0045); chains 3 apart
  # 1.66 to 1.80 (rank normalisation bounds it); a single chain of 400 independent draws 0.998
  # to 1.019; a single chain drifting by 1 against noise sd 0.3, split into halves, 1.33 to 1.57.
  expect_lt(abs(QUORLE:::rhat_of(agree) - 1), 0.05)
  expect_gt(QUORLE:::rhat_of(apart), 1.5)
  expect_lt(abs(QUORLE:::rhat_of(agree[, 1, drop = FALSE]) - 1), 0.05)
  expect_gt(QUORLE:::rhat_of(matrix(drift)), 1.2)
  # Independent draws: the bulk effective size is near the number of draws, 400; over 200
  # seeds it was 0.58 to 1.33 times 400 (sd 0.13), so 0.5 to 1.5.
  ess <- QUORLE:::ess_of(agree)
  expect_gt(ess, 0.5 * 400)
  expect_lt(ess, 1.5 * 400)
  # An AR(1) chain with coefficient 0.9 has effective size n (1 - 0.9) / (1 + 0.9), 1,053 for
  # 20,000 draws; the estimate's relative sd over 100 seeds was 0.09, so 0.3 is over 3 sd.
  ar <- as.numeric(stats::filter(rnorm(20000), 0.9, method = "recursive"))
  expect_equal(QUORLE:::ess_of(matrix(ar, ncol = 1)), 20000 * 0.1 / 1.9, tolerance = 0.3)
  # Too few draws, or draws that do not vary, cannot be assessed: NA, never an error.
  expect_true(is.na(QUORLE:::rhat_of(agree[1:3, ])))
  expect_true(is.na(QUORLE:::ess_of(matrix(1, 50, 2))))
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

test_that("more chains than workers run as workers become free, with the same result", {
  skip_on_cran()
  reference <- with_plan(future::sequential, chain_fit(chains = 3))
  # A fit that waited for a worker that is never counted free would hang: the time limit turns
  # that into a failure (the fit itself takes a few seconds).
  setTimeLimit(elapsed = 120, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf), add = TRUE)
  parallel <- tryCatch(with_plan(future::tweak(future::multisession, workers = 2),
                                 chain_fit(chains = 3)),
                       error = function(e) e)
  setTimeLimit(elapsed = Inf)
  if (inherits(parallel, "error") && !grepl("time limit", conditionMessage(parallel))) {
    skip(paste("multisession workers did not start:", conditionMessage(parallel)))
  }
  expect_false(inherits(parallel, "error"))
  expect_identical(parallel$sigma, reference$sigma)
  expect_identical(parallel$draws, reference$draws)
})

test_that("a fit runs four chains by default, as chains = 4 does, whatever the plan", {
  set.seed(601)
  df <- api_data(60)
  fit_default <- function() {
    set.seed(77)
    quorle(y ~ x1 | z, data = df, control = tiny_control())
  }
  default <- with_plan(future::sequential, fit_default())
  expect_identical(default$chains, 4L)
  expect_identical(dim(default$sigma), c(40L, 4L))
  explicit <- with_plan(future::sequential, {
    set.seed(77)
    quorle(y ~ x1 | z, data = df, chains = 4, control = tiny_control())
  })
  expect_identical(default$sigma, explicit$sigma)
  expect_identical(default$trees, explicit$trees)
  skip_on_cran()
  parallel <- tryCatch(with_plan(future::tweak(future::multisession, workers = 2), fit_default()),
                       error = function(e) e)
  if (inherits(parallel, "error")) {
    skip(paste("multisession workers did not start:", conditionMessage(parallel)))
  }
  expect_identical(parallel$sigma, default$sigma)
  expect_identical(parallel$trees, default$trees)
  expect_identical(parallel$diagnostics, default$diagnostics)
})
