# One small seeded fit of each error model that exercises every kind of rule (axis-aligned with
# uniform and supplied cutpoints, categorical with and without a level graph, random
# combinations), sparsity, testing data and stored trees. The fixtures hold a summary of its
# draws; any change of the chain (a different random draw or accept decision) changes them.
characterization_fit <- function(errors = c("independent", "compound_symmetry")) {
  errors <- match.arg(errors)
  args <- characterization_args()
  if (errors == "independent") call_ind_fit(args) else call_cs_fit(args, rho_init = 0.3)
}

# The argument list of the characterization fit; seeds R's generator, so that the fit that
# follows is always the same chain.
characterization_args <- function() {
  set.seed(20261216)
  n_obs <- 48
  subj <- rep(0:11, each = 4)
  Zc <- matrix(runif(n_obs * 3, -1, 1), n_obs, 3)
  Zk <- cbind(sample(0:3, n_obs, replace = TRUE), sample(0:4, n_obs, replace = TRUE))
  X <- cbind(1, rnorm(n_obs))
  Y <- Zc[, 1] + X[, 2] * (Zk[, 1] >= 2) + rep(rnorm(12, sd = 0.5), each = 4) +
    rnorm(n_obs, sd = 0.5)
  path <- cbind(0:3, 1:4)  # levels of the second categorical modifier form a path
  fit_args(Y, X, Zc, Zk, subj = subj, X_test = X[1:6, ], Zc_test = Zc[1:6, ],
           Zk_test = Zk[1:6, ], unif_cuts = c(TRUE, FALSE, TRUE),
           cutpoints_list = list(NULL, seq(-0.9, 0.9, by = 0.1), NULL),
           cat_levels_list = list(0:3, 0:4), edge_mat_list = list(NULL, path),
           graph_split = c(FALSE, TRUE), rc_split = TRUE, prob_rc = 0.2, sparse = TRUE,
           M = 6L, nd = 25L, burn = 15L, thin = 2L)
}

characterization_summary <- function(fit) {
  list(names = names(fit),
       sigma = fit$sigma[, 1],
       rho = if ("rho" %in% names(fit)) fit$rho[, 1],
       total_accept = fit$total_accept,
       var_count = fit$var_count,
       theta_last = fit$theta[dim(fit$theta)[1], , ],
       fit_train_mean = fit$fit_train_mean[, 1],
       beta_test_mean = fit$beta_test_mean,
       beta_train_first_obs = fit$beta_train[, 1, ],
       trees_last = fit$trees[[length(fit$trees)]])
}
