small_data <- function(n_obs = 60) {
  Zc <- matrix(runif(n_obs * 2, -1, 1), n_obs, 2)
  Zk <- matrix(sample(0:2, n_obs, replace = TRUE), n_obs, 1)
  X <- cbind(1, rnorm(n_obs))
  Y <- Zc[, 1] + X[, 2] * (Zk[, 1] - 1) + rnorm(n_obs, sd = 0.3)
  list(Y = Y, X = X, Zc = Zc, Zk = Zk)
}

test_that("the same seed gives an identical result list", {
  set.seed(1)
  d <- small_data()
  args <- fit_args(d$Y, d$X, d$Zc, d$Zk, X_test = d$X[1:7, ], Zc_test = d$Zc[1:7, ],
                   Zk_test = d$Zk[1:7, , drop = FALSE], sparse = TRUE, nd = 20L, burn = 10L)
  set.seed(42); a <- call_ind_fit(args)
  set.seed(42); b <- call_ind_fit(args)
  expect_identical(a, b)
  set.seed(43); c <- call_ind_fit(args)
  expect_false(identical(a$sigma, c$sigma))
})

test_that("the result list has the documented elements, order and shapes", {
  set.seed(2)
  d <- small_data(40)
  n_test <- 5
  cases <- list(
    list(extra = list(), test = FALSE,
         names = c("fit_train_mean", "beta_train_mean", "fit_train", "beta_train", "sigma",
                   "total_accept", "var_count", "trees")),
    list(extra = list(save_samples = FALSE, save_trees = FALSE), test = FALSE,
         names = c("fit_train_mean", "beta_train_mean", "sigma", "total_accept", "var_count")),
    list(extra = list(sparse = TRUE), test = TRUE,
         names = c("fit_train_mean", "beta_train_mean", "fit_train", "beta_train",
                   "fit_test_mean", "beta_test_mean", "fit_test", "beta_test", "sigma",
                   "total_accept", "var_count", "trees", "theta")),
    list(extra = list(save_samples = FALSE, save_trees = FALSE), test = TRUE,
         names = c("fit_train_mean", "beta_train_mean", "fit_test_mean", "beta_test_mean",
                   "sigma", "total_accept", "var_count")))
  nd <- 6L; burn <- 3L; thin <- 2L
  T_iter <- burn + (nd - 1) * thin + 1
  for (case in cases) {
    base <- list(d$Y, d$X, d$Zc, d$Zk)
    test_args <- if (case$test) list(X_test = d$X[1:n_test, ], Zc_test = d$Zc[1:n_test, ],
                                     Zk_test = d$Zk[1:n_test, , drop = FALSE]) else list()
    args <- do.call(fit_args, c(base, test_args, list(nd = nd, burn = burn, thin = thin, M = 3L),
                                case$extra))
    fit <- call_ind_fit(args)
    expect_identical(names(fit), case$names)
    expect_equal(dim(fit$fit_train_mean), c(40, 1))
    expect_equal(dim(fit$beta_train_mean), c(40, 2))
    expect_equal(dim(fit$sigma), c(T_iter, 1))
    expect_equal(dim(fit$total_accept), c(nd, 2))
    expect_equal(dim(fit$var_count), c(T_iter, 3, 2))
    # [[ ]] rather than $: a missing "fit_train" must not partially match "fit_train_mean".
    if ("fit_train" %in% names(fit)) {
      expect_equal(dim(fit[["fit_train"]]), c(nd, 40))
      expect_equal(dim(fit[["beta_train"]]), c(nd, 40, 2))
    }
    if (case$test) {
      expect_equal(dim(fit$fit_test_mean), c(n_test, 1))
      expect_equal(dim(fit$beta_test_mean), c(n_test, 2))
    }
    if ("fit_test" %in% names(fit)) {
      expect_equal(dim(fit[["fit_test"]]), c(nd, n_test))
      expect_equal(dim(fit[["beta_test"]]), c(nd, n_test, 2))
    }
    if ("trees" %in% names(fit)) {
      expect_length(fit$trees, nd)
      expect_true(all(vapply(fit$trees, length, 1L) == 2))
      expect_true(all(vapply(fit$trees[[1]], length, 1L) == 3))
    }
    if ("theta" %in% names(fit)) {
      expect_equal(dim(fit$theta), c(T_iter, 3, 2))
      expect_equal(apply(fit$theta, c(1, 3), sum), matrix(1, T_iter, 2), tolerance = 1e-12)
    }
  }
})

test_that("draws, means, fits and prediction agree with each other", {
  set.seed(3)
  d <- small_data(50)
  n_test <- 8
  args <- fit_args(d$Y, d$X, d$Zc, d$Zk, X_test = d$X[1:n_test, ], Zc_test = d$Zc[1:n_test, ],
                   Zk_test = d$Zk[1:n_test, , drop = FALSE], nd = 15L, burn = 5L, thin = 2L,
                   M = 5L)
  fit <- call_ind_fit(args)
  # Means are the means of the per-draw arrays.
  expect_equal(fit$fit_train_mean[, 1], colMeans(fit$fit_train), tolerance = 1e-12)
  expect_equal(fit$beta_train_mean, apply(fit$beta_train, c(2, 3), mean), tolerance = 1e-12)
  expect_equal(fit$beta_test_mean, apply(fit$beta_test, c(2, 3), mean), tolerance = 1e-12)
  # Per draw, the fit is sum_j x_ij beta_j(z_i), on training and testing data.
  for (dd in c(1, 8, 15)) {
    expect_equal(fit$fit_train[dd, ], rowSums(d$X * fit$beta_train[dd, , ]), tolerance = 1e-10)
    expect_equal(fit$fit_test[dd, ], rowSums(d$X[1:n_test, ] * fit$beta_test[dd, , ]),
                 tolerance = 1e-10)
  }
  # Stored trees evaluated at the training and testing modifiers give the same coefficients.
  pred <- call_predict(fit$trees, 2, 5, d$Zc, d$Zk)
  expect_equal(pred, fit$beta_train, tolerance = 1e-12)
  pred_test <- call_predict(fit$trees, 2, 5, d$Zc[1:n_test, ], d$Zk[1:n_test, , drop = FALSE])
  expect_equal(pred_test, fit$beta_test, tolerance = 1e-12)
})

test_that("split counts at each kept draw equal the rules in that draw's trees", {
  set.seed(4)
  d <- small_data(50)
  nd <- 10L; burn <- 4L; thin <- 3L
  fit <- call_ind_fit(fit_args(d$Y, d$X, d$Zc, d$Zk, nd = nd, burn = burn, thin = thin, M = 4L))
  for (dd in seq_len(nd)) {
    t_iter <- burn + (dd - 1) * thin + 1
    for (j in 1:2) {
      expect_equal(fit$var_count[t_iter, , j], count_rules(fit$trees[[dd]][[j]], 2, 3))
    }
  }
})

test_that("with every covariate 0 the sigma draws follow their exact posterior", {
  # The likelihood ignores the trees, so the residuals stay equal to Y and every draw is an
  # independent sigma^2 = (nu lambda + sum y^2) / chi^2_{N + nu}.
  set.seed(5)
  n_obs <- 40
  Y <- rnorm(n_obs, sd = 2)
  X <- matrix(0, n_obs, 2)
  Zc <- matrix(runif(n_obs), n_obs, 1)
  nu <- 3; lambda <- 0.5
  fit <- call_ind_fit(fit_args(Y, X, Zc, nd = 3000L, burn = 0L, M = 2L, nu = nu,
                               lambda = lambda, save_samples = FALSE, save_trees = FALSE))
  S <- nu * lambda + sum(Y^2)
  cdf <- function(s) pchisq(S / s^2, df = n_obs + nu, lower.tail = FALSE)
  # Independent draws: the KS test is exact; at this fixed seed p is far from the 0.001 level
  # at which a correct sampler would be rejected once in a thousand seeds.
  expect_gt(ks.test(fit$sigma[, 1], cdf)$p.value, 0.001)
  # The mean of sigma^2 is S / (N + nu - 2); its Monte Carlo sd over 3000 draws is
  # sqrt(2 / (N + nu - 4)) / sqrt(3000) in relative terms (about 0.4%); allow 5 of those.
  expect_equal(mean(fit$sigma^2), S / (n_obs + nu - 2),
               tolerance = 5 * sqrt(2 / (n_obs + nu - 4)) / sqrt(3000))
})

test_that("coefficient functions are recovered on data simulated from the model", {
  set.seed(2024)
  d <- simulate_vc(500)
  M <- 50L
  fit <- call_ind_fit(fit_args(d$Y, d$X, d$Zc, d$Zk, M = M, nd = 500L, burn = 250L,
                               tau = rep(1 / sqrt(M), 3), save_trees = FALSE))
  rmse <- sqrt(colMeans((fit$beta_train_mean - d$beta)^2))
  # A fit that had learnt nothing about beta_j would have an RMSE equal to sd(beta_j)
  # (0.75, 1.00, 0.58 here). Require at least 64% of each function's variation to be explained
  # (RMSE below 0.6 sd); at this seed the ratios are about 0.3, 0.26 and 0.41.
  expect_true(all(rmse < 0.6 * apply(d$beta, 2, sd)))
  # The posterior of sigma covers the truth.
  sigma_draws <- fit$sigma[-(1:250), 1]
  expect_true(quantile(sigma_draws, 0.005) < 1 && quantile(sigma_draws, 0.995) > 1)
  # Pointwise 95% intervals: the coverage of the true values, averaged over observations and
  # coefficients, is about 0.97 at this seed; 0.75 is a sanity floor, not a target.
  lo <- apply(fit$beta_train, c(2, 3), quantile, 0.025)
  hi <- apply(fit$beta_train, c(2, 3), quantile, 0.975)
  coverage <- mean(d$beta >= lo & d$beta <= hi)
  expect_gt(coverage, 0.75)
})

test_that("verbose prints the sizes and the documented progress lines", {
  set.seed(6)
  d <- small_data(20)
  progress <- function(burn, nd, thin, every) {
    out <- capture.output(invisible(call_ind_fit(fit_args(d$Y, d$X, d$Zc, d$Zk, nd = nd, burn = burn,
                                                thin = thin, M = 2L, verbose = TRUE,
                                                print_every = every))))
    out
  }
  out <- progress(burn = 2L, nd = 3L, thin = 2L, every = 4L)
  expect_identical(out, c(" p = 2 R_cont = 2 R_cat = 1", "N_train = 20 n_train = 20",
                          "N_test = 0", "Finished initial tree traversal",
                          "  MCMC Iteration: 0 of 7; Warmup", "  MCMC Iteration: 2 of 7; Sampling",
                          "  MCMC Iteration: 4 of 7; Sampling", "  MCMC Iteration: 7 of 7; Sampling"))
  out <- progress(burn = 0L, nd = 3L, thin = 1L, every = 1L)
  expect_identical(out[-(1:4)], c("  MCMC Iteration: 0 of 3; Sampling",
                                  "  MCMC Iteration: 1 of 3; Sampling",
                                  "  MCMC Iteration: 2 of 3; Sampling"))
  out <- progress(burn = 5L, nd = 1L, thin = 7L, every = 100L)
  expect_identical(out[-(1:4)], c("  MCMC Iteration: 0 of 6; Warmup",
                                  "  MCMC Iteration: 5 of 6; Sampling"))
})

test_that("a fit that fails after drawing writes R's random-number state back", {
  # With one continuous modifier holding a NaN, the first grow stops while routing that
  # observation, after exactly four uniforms (grow or prune, leaf, rule kind, cutpoint).
  d <- small_data(30)
  Zc <- d$Zc[, 1, drop = FALSE]
  Zc[7, 1] <- NaN
  args <- fit_args(d$Y, d$X, Zc)
  set.seed(9)
  expect_error(suppressWarnings(capture.output(call_ind_fit(args))), "could not assign observation")
  after_failure <- runif(1)
  set.seed(9)
  expect_identical(after_failure, runif(5)[5])
})

test_that("bad arguments are refused with a message naming them, before any draw", {
  set.seed(7)
  d <- small_data(30)
  base <- fit_args(d$Y, d$X, d$Zc, d$Zk, nd = 5L, burn = 2L, M = 2L)
  cases <- list(
    list(list(nd = 0L), "nd \\(number of kept draws\\) must be at least 1"),
    list(list(thin = 0L), "thin must be at least 1"),
    list(list(burn = -1L), "burn must not be negative"),
    list(list(M = 0L), "M \\(trees per coefficient\\) must be at least 1"),
    list(list(verbose = TRUE, print_every = 0L), "print_every must be at least 1"),
    list(list(unif_cuts = TRUE), "unif_cuts must have one entry per continuous modifier"),
    list(list(unif_cuts = c(TRUE, FALSE)), "unif_cuts is FALSE for continuous modifier 2"),
    list(list(graph_split = c(FALSE, FALSE)), "graph_split must have one entry per categorical"),
    list(list(graph_split = TRUE), "graph_split is TRUE for categorical modifier 1"),
    list(list(mu0 = 0), "mu0 must have one value per coefficient"),
    list(list(tau = 0.5), "tau must have one value per coefficient"),
    list(list(tau = c(0.5, 0)), "tau must be positive"),
    list(list(tau = c(0.5, -1)), "tau must be positive"),
    list(list(lambda = -1), "lambda must be non-negative"),
    list(list(nu = -0.5), "nu must be non-negative"),
    list(list(subj_id = rep(0L, 29)), "subj_id must have one entry per training observation"),
    list(list(subj_id = c(0:28, 30L)), "subj_id must hold 0-based subject indices"),
    list(list(ni = c(2L, rep(1L, 29))), "ni must count the observations of each subject"),
    list(list(Y_train = d$Y[-1]), "Number of observations in Y_train does not match"),
    list(list(cat_levels_list = list(0:1)), "not one of its levels"),
    list(list(cat_levels_list = list(c(0L, 9L))), "must lie in 0 .. 3"),
    list(list(cat_levels_list = NULL), "Must provide list of categorical levels"))
  for (case in cases) {
    args <- base
    args[names(case[[1]])] <- case[[1]]
    set.seed(1)
    before <- .Random.seed
    expect_error(call_ind_fit(args), case[[2]])
    expect_identical(.Random.seed, before)
  }
})

test_that("argument types are checked by the conversion layer", {
  set.seed(8)
  d <- small_data(20)
  args <- fit_args(d$Y, d$X, d$Zc)
  bad_scalar <- args; bad_scalar$M <- c(2L, 3L)
  expect_error(call_ind_fit(bad_scalar), "Expecting a single value: [extent=2].", fixed = TRUE)
  bad_matrix <- args; bad_matrix$X_train <- as.numeric(args$X_train)
  expect_error(call_ind_fit(bad_matrix), "Not a matrix.", fixed = TRUE)
  expect_error(do.call(.Call, c(list("_QUORLE_quorle_ind_fit"), unname(args[-1]),
                                list(PACKAGE = "QUORLE"))), "Incorrect number of arguments")
})

test_that("a user interrupt during a verbose fit leaves R usable", {
  skip_if_not_installed("processx")
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(QUORLE)",
    "set.seed(1); n <- 2000; Z <- matrix(runif(n * 3, -1, 1), 3, n); X <- rbind(rep(1, n))",
    "Y <- Z[1, ] + rnorm(n); s0 <- .Random.seed",
    "res <- tryCatch(.Call('_QUORLE_quorle_ind_fit', Y, 0:(n - 1), rep(1L, n), X, Z,",
    "  matrix(0L, 1, 1), matrix(0, 1, 1), matrix(0, 1, 1), matrix(0L, 1, 1), rep(TRUE, 3),",
    "  NULL, NULL, NULL, logical(0), 0L, FALSE, 0, 0, 0, FALSE, 0.5, 1, 0, 0.1, 0.1, 3, 200L,",
    "  100000L, 0L, 1L, FALSE, FALSE, TRUE, 1L, PACKAGE = 'QUORLE'),",
    "  interrupt = function(e) 'interrupted')",
    "cat('\\nRESULT', res, '\\n'); cat('ADVANCED', !identical(.Random.seed, s0), '\\n')",
    "cat('ALIVE', sum(1:3), '\\n')"), script)
  proc <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                                stderr = "|", env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  on.exit(proc$kill(), add = TRUE)
  seen <- ""
  deadline <- Sys.time() + 60
  while (!grepl("MCMC Iteration: 3 of", seen) && Sys.time() < deadline && proc$is_alive()) {
    proc$poll_io(1000)
    seen <- paste0(seen, proc$read_output())
  }
  expect_match(seen, "MCMC Iteration")
  proc$interrupt()
  proc$wait(30000)
  seen <- paste0(seen, proc$read_all_output())
  expect_match(seen, "RESULT interrupted")
  expect_match(seen, "ADVANCED TRUE")
  expect_match(seen, "ALIVE 6")
})
