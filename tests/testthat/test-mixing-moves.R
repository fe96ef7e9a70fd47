# The change and swap tree moves and the grow-from-root warm start.

# Joint-distribution (Geweke) checks of change and swap, as in test-mixing-invariance.R: with
# `redraw_errors` the chain alternates the kernels with a fresh draw of the data given the
# parameters, so every parameter must follow its prior. Besides sigma^2 and the coefficients
# (events of geweke_events()), the trees themselves must follow the tree prior, and these moves
# change the trees' rules, so the events include the roots' rules and pairs of a root and its
# left child, whose exact prior probabilities follow from the depth prior
# alpha (1 + d)^-beta and the rule proposal:
# - the number of splits of a tree (split_count_prior()): none, at most two;
# - the root splits modifier v (probability alpha theta_v, theta_v = 1/R) at a cutpoint in a
#   given range: on the grid the root draws uniformly among the grid points strictly inside the
#   grid's ends, with uniform cutpoints uniformly on (-1, 1);
# - the root and its left child both split the grid modifier with the root's cutpoint in a
#   given range (alpha theta p(1) theta times the share of the root's grid points in range): the
#   child's rule probability depends on the root's cutpoint (its range ends there), which is
#   the prior term of descendants that the change and swap ratios must carry.
# Every event is averaged over the trees of a draw (they are exchangeable a priori); z-scores
# use batch means over 50 batches and fail beyond the Bonferroni bound for a family-wise
# false-alarm rate of 0.001 (t, 49 degrees of freedom). With the descendants' prior terms left
# out of the ratios, the grid pair event scored -3.7 in 40,000 draws of the first case (-0.9
# when correct): 200,000 draws make that about -8, far beyond the bound of about 4.3.

move_events <- function(out, M, alpha, beta, grid, R) {
  roots <- tree_table_roots(out$tree_table)
  n_trees <- 2 * M
  as_draws <- function(x) matrix(x, ncol = n_trees, byrow = TRUE)
  splits <- as_draws(roots$splits)
  kind <- as_draws(roots$kind)
  var <- as_draws(roots$var)
  value <- as_draws(roots$value)
  left_grid <- as_draws(!is.na(roots$left_kind) & roots$left_kind == 1 & roots$left_var == 0)
  prior_splits <- split_count_prior(alpha, beta)
  theta <- 1 / R
  p1 <- alpha / 2^beta
  root_grid <- grid[grid > min(grid) & grid < max(grid)]
  root_on_grid <- kind == 1 & var == 0
  events <- list(
    stump = list(hit = rowMeans(splits == 0), prob = prior_splits[1]),
    small = list(hit = rowMeans(splits <= 2), prob = sum(prior_splits[1:3])),
    root_grid_negative = list(hit = rowMeans(root_on_grid & value < 0),
                              prob = alpha * theta * mean(root_grid < 0)),
    pair_grid_low = list(hit = rowMeans(root_on_grid & left_grid & value < 0),
                         prob = alpha * theta * p1 * theta * mean(root_grid < 0)),
    pair_grid_middle = list(hit = rowMeans(root_on_grid & left_grid & value > -0.5 & value < -0.1),
                            prob = alpha * theta * p1 * theta *
                              mean(root_grid > -0.5 & root_grid < -0.1)))
  if (R > 1) {
    events <- c(events, list(
      root_uniform_low = list(hit = rowMeans(kind == 1 & var == 1 & value < 0.5),
                              prob = alpha * theta * 0.75),
      root_levels = list(hit = rowMeans(kind == 2), prob = alpha * theta)))
  }
  events
}

test_that("change and swap keep the joint distribution of parameters, trees and data", {
  set.seed(20261219)
  N <- 20
  n_subj <- 5
  Zc <- matrix(runif(2 * N, -1, 1), N, 2)
  Zk <- matrix(sample(0:3, N, replace = TRUE), N, 1)
  X <- cbind(1, rnorm(N))
  subj <- rep(seq_len(n_subj) - 1L, each = N / n_subj)
  grid <- seq(-0.8, 0.8, by = 0.2)
  M <- 3L
  tau <- 0.5
  nu <- 4
  lambda <- 1
  # beta = 1 (rather than 2) grows deeper trees, so that more nodes have interior children.
  alpha <- 0.95
  beta <- 1
  moves <- c(0.2, 0.2, 0.4, 0.2)
  cs_walk <- list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE, rho_steps = 5L)
  cases <- list(
    list(label = "grid modifier only", modifiers = "grid", errors = "independent",
         extra = list(), nd = 200000L),
    list(label = "grid, uniform and levels", modifiers = "all", errors = "independent",
         extra = list(), nd = 60000L),
    list(label = "compound symmetry", modifiers = "all", errors = "compound_symmetry",
         extra = cs_walk, nd = 60000L),
    list(label = "binary outcome", modifiers = "all", errors = "independent",
         extra = list(family = "probit"), nd = 40000L))
  for (case in cases) {
    only_grid <- case$modifiers == "grid"
    zc <- if (only_grid) Zc[, 1, drop = FALSE] else Zc
    zk <- if (only_grid) NULL else Zk
    probit <- identical(case$extra$family, "probit")
    y <- if (probit) as.numeric(runif(N) < 0.5) else rnorm(N)
    args <- fit_args(y, X, Zc = zc, Zk = zk, subj = subj, nu = if (probit) 0 else nu,
                     lambda = if (probit) 0 else lambda, M = M, tau = rep(tau, 2), nd = case$nd,
                     burn = 1000L, save_trees = FALSE,
                     unif_cuts = c(FALSE, TRUE)[seq_len(ncol(zc))],
                     cutpoints_list = list(grid, NULL)[seq_len(ncol(zc))])
    out <- call_fit_entry(args, case$errors,
                          extra = c(case$extra, list(redraw_errors = TRUE, move_probs = moves,
                                                     tree_table = TRUE, beta = beta)))
    if (probit) out$sigma <- matrix(1, nrow(out$beta_train), 1)
    events <- geweke_events(out, nu, lambda, M, tau, case$errors == "compound_symmetry")
    if (probit) events <- events[!grepl("^sigma2", names(events))]
    events <- c(events, move_events(out, M, alpha, beta, grid, R = ncol(zc) + if (is.null(zk)) 0 else ncol(zk)))
    z <- geweke_scores(events)
    bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = 49)
    expect_true(all(abs(z) < bound),
                label = sprintf("%s: scores %s within +-%.2f", case$label,
                                paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
  }
})
