cs_data <- function(n_subj, m, rho = 0.5, sigma = 1) {
  n_obs <- n_subj * m
  subj <- rep(seq_len(n_subj) - 1L, each = m)
  Zc <- matrix(runif(n_obs * 2, -1, 1), n_obs, 2)
  x1 <- rnorm(n_obs)
  X <- cbind(1, x1)
  e <- sigma * (rep(rnorm(n_subj, sd = sqrt(rho)), each = m) + rnorm(n_obs, sd = sqrt(1 - rho)))
  beta <- cbind(1 + 0.5 * Zc[, 1], 1 - 0.5 * Zc[, 2])
  list(Y = rowSums(X * beta) + e, X = X, Zc = Zc, subj = subj, x1 = x1)
}

test_that("rho and sigma are recovered, in agreement with nlme's compound-symmetry fit", {
  skip_if_not_installed("nlme")
  set.seed(5)
  d <- cs_data(200, 5)
  burn <- 250
  fit <- call_cs_fit(fit_args(d$Y, d$X, d$Zc, subj = d$subj, M = 20L, nd = 1000L,
                              burn = as.integer(burn), tau = rep(0.5 / sqrt(20), 2),
                              save_samples = FALSE, save_trees = FALSE), rho_init = 0.2)
  rho <- fit$rho[-seq_len(burn), 1]
  sigma <- fit$sigma[-seq_len(burn), 1]
  df <- data.frame(Y = d$Y, x1 = d$x1, z1 = d$Zc[, 1], z2 = d$Zc[, 2], subject = d$subj)
  gls <- nlme::gls(Y ~ z1 + x1 + x1:z2, data = df,
                   correlation = nlme::corCompSymm(form = ~ 1 | subject))
  rho_gls <- unname(coef(gls$modelStruct$corStruct, unconstrained = FALSE))
  # The posterior sd of rho is about 0.035 here. The truth must lie within three posterior
  # sds of the posterior mean. The REML estimate of the correctly specified linear model uses
  # the same data, so the two estimates differ by much less than the sampling spread: allow one
  # posterior sd (the Monte Carlo error of the mean, with about 60 effective draws, is 0.005).
  expect_lt(abs(mean(rho) - 0.5), 3 * sd(rho))
  expect_lt(abs(mean(rho) - rho_gls), sd(rho))
  # sigma: the 99% posterior interval covers the truth, and the posterior median is close to
  # the REML estimate (within 0.05, about one posterior sd).
  expect_true(quantile(sigma, 0.005) < 1 && quantile(sigma, 0.995) > 1)
  expect_lt(abs(median(sigma) - gls$sigma), 0.05)
})

test_that("the compound-symmetry list adds rho, one entry per iteration, after sigma", {
  set.seed(6)
  d <- cs_data(10, 3)
  fit <- call_cs_fit(fit_args(d$Y, d$X, d$Zc, subj = d$subj, M = 3L, nd = 4L, burn = 3L,
                              thin = 2L, save_samples = FALSE, save_trees = FALSE))
  expect_identical(names(fit), c("fit_train_mean", "beta_train_mean", "sigma", "rho",
                                 "total_accept", "var_count"))
  expect_equal(dim(fit$rho), c(3 + 3 * 2 + 1, 1))
  expect_true(all(fit$rho > 0 & fit$rho < 1))
  one <- call_cs_fit(fit_args(d$Y, d$X, d$Zc, subj = d$subj, M = 2L, nd = 1L, burn = 0L))
  expect_equal(dim(one$rho), c(1, 1))
  expect_equal(dim(one$sigma), c(1, 1))
  expect_identical(names(one)[5:6], c("sigma", "rho"))
})

test_that("the same seed gives the same compound-symmetry chain", {
  set.seed(7)
  d <- cs_data(10, 4)
  args <- fit_args(d$Y, d$X, d$Zc, subj = d$subj, M = 3L, nd = 10L, burn = 5L)
  set.seed(1); a <- call_cs_fit(args, 0.4)
  set.seed(1); b <- call_cs_fit(args, 0.4)
  expect_identical(a, b)
})

test_that("verbose compound-symmetry fits do not announce the initial traversal", {
  set.seed(8)
  d <- cs_data(5, 2)
  out <- capture.output(invisible(call_cs_fit(fit_args(d$Y, d$X, d$Zc, subj = d$subj, M = 2L,
                                                       nd = 2L, burn = 1L, verbose = TRUE,
                                                       print_every = 10L))))
  expect_identical(out, c(" p = 2 R_cont = 2 R_cat = 0", "N_train = 10 n_train = 5",
                          "N_test = 0", "  MCMC Iteration: 0 of 3; Warmup",
                          "  MCMC Iteration: 1 of 3; Sampling",
                          "  MCMC Iteration: 3 of 3; Sampling"))
})

test_that("rho_init outside (0, 1) and inconsistent subjects are refused before any draw", {
  set.seed(9)
  d <- cs_data(6, 3)
  args <- fit_args(d$Y, d$X, d$Zc, subj = d$subj, M = 2L, nd = 2L, burn = 1L)
  for (bad in c(0, 1, -0.2, 1.5, NaN)) {
    set.seed(1); before <- .Random.seed
    expect_error(call_cs_fit(args, rho_init = bad), "rho_init must lie strictly between 0 and 1")
    expect_identical(.Random.seed, before)
  }
  wrong_ni <- args; wrong_ni$ni <- c(4L, 2L, rep(3L, 4))
  expect_error(call_cs_fit(wrong_ni), "ni must count the observations of each subject")
  wrong_subj <- args; wrong_subj$subj_id[5] <- 6L
  expect_error(call_cs_fit(wrong_subj), "subj_id must hold 0-based subject indices")
})
