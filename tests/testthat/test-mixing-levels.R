# The informed proposal of categorical splits (quorle_control(level_proposal = "informed")):
# its proposal depends on the chain's state (the partial residual), so only its exact
# probabilities in the grow and prune ratios keep the posterior. Joint-distribution (Geweke)
# checks as in test-mixing-invariance.R: with `redraw_errors` the chain alternates the tree
# updates with a fresh draw of the data given the parameters, so the trees must follow the
# tree prior, whose rule term is the random law of level sets (each of the k levels left or
# right with probability 1/2, both sides non-empty), not the proposal's. Events on each tree's
# root, with exact prior probabilities:
# - the number of splits (split_count_prior());
# - the root splits the categorical modifier (alpha theta, theta = 1/R);
# - ... with levels 0 and 1 on the same side: alpha theta (2^(k-1) - 2) / (2^k - 2);
# - ... with one level alone on a side: alpha theta 2k / (2^k - 2). A cut of the levels'
#   order proposes such a split with probability 1/(k - 1), far above the prior's 2k/(2^k - 2)
#   = 1/3 for k = 5, so a ratio that left out q / r would score many standard errors off.
# Every event is averaged over the trees of a draw (exchangeable a priori); z-scores use batch
# means over 50 batches and fail beyond the Bonferroni bound for a family-wise false-alarm rate
# of 0.001. With the prune's q / r term left out, the one-level event scored beyond -10 on the
# first case in a trial run.

level_events <- function(out, M, alpha, R, k) {
  table <- out$tree_table
  roots <- tree_table_roots(table)
  n_trees <- length(table$tree_nodes)
  start <- cumsum(c(1, table$tree_nodes))[seq_len(n_trees)]
  # The root's level set: categorical nodes are numbered in node order across the table.
  cat_before <- cumsum(c(0, table$kind == 2))[start]
  is_cat <- roots$kind == 2
  set <- table$level_set[cat_before[is_cat] + 1]
  # One word per side (k <= 32): the left word of set s is entry 2 s + 1 (s from 0).
  left <- table$set_bits[2 * set + 1]
  bit <- function(w, l) bitwAnd(w, bitwShiftL(1L, l)) != 0
  n_left <- rowSums(sapply(0:(k - 1), function(l) bit(left, l)))
  pair <- rep(FALSE, n_trees)
  single <- rep(FALSE, n_trees)
  pair[is_cat] <- bit(left, 0) == bit(left, 1)
  single[is_cat] <- n_left == 1 | n_left == k - 1
  as_draws <- function(x) matrix(x, ncol = 2 * M, byrow = TRUE)
  prior_splits <- split_count_prior(alpha, 2)
  theta <- 1 / R
  list(stump = list(hit = rowMeans(as_draws(roots$splits == 0)), prob = prior_splits[1]),
       small = list(hit = rowMeans(as_draws(roots$splits <= 2)), prob = sum(prior_splits[1:3])),
       root_levels = list(hit = rowMeans(as_draws(is_cat)), prob = alpha * theta),
       root_pair = list(hit = rowMeans(as_draws(pair)),
                        prob = alpha * theta * (2^(k - 1) - 2) / (2^k - 2)),
       root_single = list(hit = rowMeans(as_draws(single)),
                          prob = alpha * theta * 2 * k / (2^k - 2)))
}

test_that("the informed level proposal keeps the joint distribution of trees and data", {
  set.seed(20270105)
  N <- 30
  k <- 5L
  Zc <- matrix(runif(N, -1, 1), N, 1)
  Zk <- matrix(rep(0:(k - 1), length.out = N), N, 1)
  X <- cbind(1, rnorm(N))
  subj <- rep(seq_len(N / 3) - 1L, each = 3)
  M <- 3L
  tau <- 0.7
  nu <- 4
  lambda <- 1
  alpha <- 0.95
  cs_walk <- list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE, rho_steps = 5L)
  # A small share of random proposals makes the informed component do most of the work.
  informed <- list(level_proposal = "informed", level_mix = 0.2)
  cases <- list(
    list(label = "independent errors", errors = "independent", extra = list(), nd = 60000L),
    list(label = "compound symmetry", errors = "compound_symmetry", extra = cs_walk,
         nd = 40000L),
    list(label = "binary outcome", errors = "independent", extra = list(family = "probit"),
         nd = 40000L),
    # Logit: the trees see rows rescaled by the Polya-Gamma precisions, which change between
    # sweeps but not during a tree's move; the evidence is then the weighted one.
    list(label = "logistic outcome", errors = "independent", extra = list(family = "logit"),
         nd = 40000L))
  for (case in cases) {
    probit <- isTRUE(case$extra$family %in% c("probit", "logit"))
    y <- if (probit) as.numeric(runif(N) < 0.5) else rnorm(N)
    args <- fit_args(y, X, Zc = Zc, Zk = Zk, subj = subj, nu = if (probit) 0 else nu,
                     lambda = if (probit) 0 else lambda, M = M, tau = rep(tau, 2), nd = case$nd,
                     burn = 1000L, save_trees = FALSE, unif_cuts = TRUE)
    out <- call_fit_entry(args, case$errors,
                          extra = c(case$extra, informed,
                                    list(redraw_errors = TRUE, tree_table = TRUE)))
    if (probit) out$sigma <- matrix(1, nrow(out$beta_train), 1)
    events <- geweke_events(out, nu, lambda, M, tau, case$errors == "compound_symmetry")
    if (probit) events <- events[!grepl("^sigma2", names(events))]
    events <- c(events, level_events(out, M, alpha, R = 2, k = k))
    expect_geweke_scores(events, case$label)
  }
})

test_that("the informed level proposal serves every model kind and leaves other splits alone", {
  set.seed(7)
  n <- 120
  d <- data.frame(x = rnorm(n), g = factor(sample(sprintf("s%02d", 1:30), n, replace = TRUE)),
                  o = factor(sample(c("lo", "mid", "hi"), n, replace = TRUE),
                             levels = c("lo", "mid", "hi"), ordered = TRUE),
                  z = runif(n), id = rep(seq_len(n / 4), each = 4), w = runif(n, 0.5, 2),
                  off = rnorm(n, sd = 0.1))
  slope <- c(-1, 0, 1)[as.integer(d$g) %% 3 + 1]
  d$y <- slope * d$x + rnorm(n, sd = 0.5)
  d$b <- as.numeric(d$y > 0)
  control <- function(lp) {
    quorle_control(n_trees = 5, n_draws = 30, n_burn = 30, level_proposal = lp,
                   progress = FALSE, convergence_warning = FALSE)
  }
  fits <- list(
    independent = function(lp) quorle(y ~ x | g + z, data = d, control = control(lp)),
    weights_offset = function(lp) {
      quorle(y ~ x + offset(off) | g, data = d, weights = w, control = control(lp))
    },
    subject_terms = function(lp) {
      quorle(y ~ x | g, data = d, errors = "compound_symmetry", subject = ~ id,
             control = control(lp))
    },
    integrated_cs = function(lp) {
      ctl <- control(lp)
      ctl$subject_terms <- FALSE
      quorle(y ~ x | g, data = d, errors = "compound_symmetry", subject = ~ id, control = ctl)
    },
    probit = function(lp) {
      quorle(b ~ x | g, data = d, family = binomial(link = "probit"), control = control(lp))
    },
    random_effects = function(lp) {
      quorle(y ~ x | g, data = d, random = ~ 1 | id, control = control(lp))
    })
  coefficients_of <- function(fit) predict(fit, d[1:5, ], type = "coefficients")
  for (kind in names(fits)) {
    set.seed(21)
    random <- fits[[kind]]("random")
    set.seed(21)
    informed <- fits[[kind]]("informed")
    expect_true(all(is.finite(coefficients_of(informed))), label = kind)
    expect_false(identical(coefficients_of(random), coefficients_of(informed)), label = kind)
  }
  # An ordered factor splits along its order (a path), as without the setting: the same chain.
  set.seed(22)
  ordered_random <- quorle(y ~ x | o + z, data = d, control = control("random"))
  set.seed(22)
  ordered_informed <- quorle(y ~ x | o + z, data = d, control = control("informed"))
  expect_identical(coefficients_of(ordered_informed), coefficients_of(ordered_random))
  expect_error(quorle_control(level_proposal = "sorted"), "level_proposal")
  expect_error(quorle_control(level_mix = 0), "level_mix")
  expect_error(quorle_control(level_mix = 1.5), "level_mix")
})
