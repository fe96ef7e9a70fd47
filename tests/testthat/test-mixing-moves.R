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

test_that("with change, swap and the warm start off the chain is the registered routines'", {
  set.seed(3)
  sim <- simulate_vc(60)
  args <- fit_args(sim$Y, sim$X, Zc = sim$Zc[, 1:2], Zk = sim$Zk, subj = rep(0:14, each = 4),
                   M = 5L, nd = 20L, burn = 20L, save_trees = FALSE)
  off <- list(move_probs = c(0.5, 0.5, 0, 0), warm_start = 0L)
  registered <- list(independent = function() call_ind_fit(args),
                     compound_symmetry = function() call_cs_fit(args))
  for (errors in names(registered)) {
    set.seed(11)
    reference <- registered[[errors]]()
    set.seed(11)
    explicit <- call_fit_entry(args, errors, extra = off)
    expect_identical(explicit$sigma, reference$sigma, label = errors)
    expect_identical(explicit$beta_train, reference$beta_train, label = errors)
    expect_identical(explicit$var_count, reference$var_count, label = errors)
    # Each setting, when on, changes the chain.
    for (extra in list(list(move_probs = c(0.4, 0.4, 0.2, 0)),
                       list(move_probs = c(0.4, 0.4, 0, 0.2)), list(warm_start = 1L))) {
      set.seed(11)
      changed <- call_fit_entry(args, errors, extra = extra)
      expect_false(identical(changed$sigma, reference$sigma),
                   label = paste(errors, names(extra), format(unlist(extra)), collapse = " "))
    }
  }
})

test_that("move and warm-start settings are checked", {
  set.seed(4)
  sim <- simulate_vc(30)
  args <- fit_args(sim$Y, sim$X, Zc = sim$Zc[, 1:2], M = 3L, nd = 5L, burn = 5L)
  cases <- list(
    list(extra = list(move_probs = c(0.5, 0.5, 0)), message = "4 probabilities"),
    list(extra = list(move_probs = c(0.5, 0.6, -0.1, 0)), message = "in [0, 1]"),
    list(extra = list(move_probs = c(0.5, 0.5, 0.5, 0)), message = "must sum to 1"),
    list(extra = list(move_probs = c(0, 0.5, 0.5, 0)), message = "grow and prune"),
    list(extra = list(move_probs = c(0.5, 0.5, 0, 0), warm_start = -1L), message = "warm_start"),
    list(extra = list(warm_start = 2.5), message = "warm_start"),
    list(extra = list(move_probs = c(0.4, 0.4, 0.2, 0), rc_split = TRUE, prob_rc = 0.2),
         message = "not available with random-combination rules"))
  for (case in cases) {
    expect_error(call_fit_entry(args, extra = case$extra), case$message, fixed = TRUE,
                 label = paste(names(case$extra), collapse = "+"))
  }
  # R stays usable: a fit right after the refused ones runs.
  expect_true(is.list(call_fit_entry(args)))

  bad_controls <- list(
    list(args = list(moves = c(0.5, 0.5, 0)), message = "four non-negative numbers"),
    list(args = list(moves = c(grow = 1, prune = 1, change = -1, swap = 0)),
         message = "four non-negative numbers"),
    list(args = list(moves = c(grow = 1, prune = 1, alter = 1, swap = 0)),
         message = "named grow, prune, change and swap"),
    list(args = list(moves = c(grow = 0, prune = 1, change = 1, swap = 0)),
         message = "grow and prune positive"),
    list(args = list(warm_start = -1), message = "`warm_start`"),
    list(args = list(warm_start = 1.5), message = "`warm_start`"),
    list(args = list(warm_start = 5000), message = "at most 1000"))
  for (case in bad_controls) {
    expect_error(do.call(quorle_control, case$args), case$message, fixed = TRUE,
                 label = deparse(case$args))
  }
  # Named moves in any order, normalised.
  ctl <- quorle_control(moves = c(swap = 1, change = 1, prune = 4, grow = 4))
  expect_equal(ctl$moves, c(grow = 0.4, prune = 0.4, change = 0.1, swap = 0.1))

  df <- data.frame(y = sim$Y, x = sim$X[, 2], z1 = sim$Zc[, 1], z2 = sim$Zc[, 2])
  expect_error(quorle(y ~ x | z1 + z2, data = df,
                      control = quorle_control(n_trees = 3, n_draws = 5, n_burn = 5,
                                               moves = c(1, 1, 1, 0), progress = FALSE),
                      prior = quorle_prior(random_combinations = TRUE)),
               "set their probabilities in `moves` to 0", fixed = TRUE)
})

# The warm start only sets the initial state, so it is checked for what it hands the chain:
# trees that find the data's structure, split counts that match the trees, and a chain that
# set.seed reproduces.
test_that("the warm start grows trees that fit the data, and the chain starts from them", {
  set.seed(5)
  N <- 200
  Zc <- matrix(runif(2 * N, -1, 1), N, 2)
  X <- cbind(1, rnorm(N))
  # A step in the intercept and a slope that changes sign, noise sd 0.1 (on a response of
  # sd about 1.1): a tree that found either step explains most of the variance.
  y <- ifelse(Zc[, 1] > 0, 1, -1) + X[, 2] * ifelse(Zc[, 2] > 0.3, 1, -0.5) + rnorm(N, sd = 0.1)
  args <- fit_args(y, X, Zc = Zc, M = 10L, nd = 1L, burn = 0L, save_samples = FALSE,
                   save_trees = TRUE, lambda = 0.01, nu = 3)
  first_sigma <- function(warm, errors = "independent") {
    set.seed(6)
    out <- call_fit_entry(args, errors, extra = list(warm_start = warm))
    list(sigma = out$sigma[1, 1], out = out)
  }
  cold <- first_sigma(0L)
  warm <- first_sigma(3L)
  # From single leaves one sweep of 10 small trees leaves most of the signal in the residuals
  # (first sigma 0.62 to 0.94 over seeds 1 to 8); after the warm start sigma is at the noise
  # sd (0.089 to 0.105 over the same seeds). The bounds sit well between the two ranges.
  expect_gt(cold$sigma, 0.45)
  expect_lt(warm$sigma, 0.35)
  # The split counts the chain records are those of its trees (the warm start's rules counted).
  for (j in 1:2) {
    expect_equal(warm$out$var_count[1, , j], count_rules(warm$out$trees[[1]][[j]], 2, 2),
                 label = paste("coefficient", j))
  }
  # Valid trees: they route the training data to the coefficient values the chain reports.
  pred <- call_predict(warm$out$trees, 2, 10, Zc = Zc)
  expect_equal(pred[1, , ], warm$out$beta_train_mean, ignore_attr = TRUE, tolerance = 1e-10)

  for (errors in c("independent", "compound_symmetry")) {
    a <- first_sigma(2L, errors)$out
    b <- first_sigma(2L, errors)$out
    expect_identical(a$sigma, b$sigma, label = errors)
    expect_identical(a$trees, b$trees, label = errors)
  }
})

# The joint redraw of an ensemble's leaves and its scale walk with the leaves integrated out,
# in the joint-distribution chain (redraw_errors) of test-mixing-invariance.R. Every iteration
# runs the block after each ensemble's trees. Events: sigma^2's prior quartiles
# (geweke_events()), the coefficient at a point against N(0, M tau^2) given the scale, and the
# learnt scale sqrt(M) tau_j against its half-Cauchy quartiles sqrt(M) A_j tan(pi q / 2);
# bounds as there (Bonferroni over the events, family-wise false alarm 0.001). With the
# Jacobian term -log tau left out of the walk's prior density, the scale quartile events
# scored -9 to -24 in this chain (caught); correct, the same events scored within +-1.1.
test_that("the joint redraw of an ensemble's leaves and scale keeps the joint distribution", {
  set.seed(20261220)
  N <- 20
  Zc <- matrix(runif(2 * N, -1, 1), N, 2)
  X <- cbind(1, rnorm(N))
  M <- 3L
  A <- c(0.5, 0.3)
  nu <- 4
  lambda <- 1
  cases <- list(
    list(label = "learnt scales", extra = list(learn_scales = TRUE), probit = FALSE),
    list(label = "fixed scales", extra = list(), probit = FALSE),
    list(label = "binary outcome, learnt scales",
         extra = list(learn_scales = TRUE, family = "probit"), probit = TRUE))
  for (case in cases) {
    y <- if (case$probit) as.numeric(runif(N) < 0.5) else rnorm(N)
    args <- fit_args(y, X, Zc = Zc, nu = if (case$probit) 0 else nu,
                     lambda = if (case$probit) 0 else lambda, M = M, tau = A, nd = 40000L,
                     burn = 1000L, save_trees = FALSE)
    out <- call_fit_entry(args, "independent",
                          extra = c(case$extra, list(redraw_errors = TRUE, ensemble_every = 1L)))
    kept <- seq_len(dim(out$beta_train)[1])
    events <- list()
    if (!case$probit) {
      events <- geweke_events(out, nu, lambda, M, A[1], FALSE)
      events <- events[grepl("^sigma2", names(events))]
    }
    learn <- isTRUE(case$extra$learn_scales)
    for (j in 1:2) {
      scale <- if (learn) out$coef_scale[nrow(out$coef_scale) - rev(kept) + 1, j] else sqrt(M) * A[j]
      b <- out$beta_train[, 7, j]
      events[[sprintf("beta%d_sign", j)]] <- list(hit = b < 0, prob = 0.5)
      events[[sprintf("beta%d_iqr", j)]] <- list(hit = abs(b) < stats::qnorm(0.75) * scale,
                                                 prob = 0.5)
      if (learn) {
        prior_scale <- sqrt(M) * A[j]
        events[[sprintf("scale%d_q1", j)]] <- list(hit = scale < prior_scale * tan(pi / 8),
                                                   prob = 0.25)
        events[[sprintf("scale%d_q2", j)]] <- list(hit = scale < prior_scale, prob = 0.5)
        events[[sprintf("scale%d_q3", j)]] <- list(hit = scale < prior_scale * tan(3 * pi / 8),
                                                   prob = 0.75)
      }
    }
    z <- geweke_scores(events)
    bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = 49)
    expect_true(all(abs(z) < bound),
                label = sprintf("%s: scores %s within +-%.2f", case$label,
                                paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
  }
  # Compound-symmetry errors are refused.
  args <- fit_args(rnorm(N), X, Zc = Zc, subj = rep(0:4, each = 4), M = M, nd = 5L, burn = 5L)
  expect_error(call_fit_entry(args, "compound_symmetry", extra = list(ensemble_every = 1L)),
               "needs independent errors", fixed = TRUE)
})

# The moves of the learnt scales in the fit's joint-distribution chain (redraw_errors): the draw
# with the trees' shares of the function's level integrated out (the shares then redrawn), and
# the interweaving draw (the scale redrawn given the standardised leaves and the data, the
# function rescaled). The kernels themselves are checked sharply in one step from exact draws
# (tests/native/test_coefficient_scales.cpp); this checks them inside the sweep, where the
# coefficient values must be summed every iteration, and the residuals and their subject sums
# follow the rescaled leaves. Events as for the joint redraw above, the coefficient at a point
# against N(M mu0, M tau^2) given the scale, with a non-zero mu0 for the intercept; compound
# symmetry adds rho's events.
#
# The half-Cauchy scale wanders far into its tail and back slowly in this chain
# (autocorrelation 0.3 to 0.7 at lag 200, with or without these moves), so that batch means
# within one chain understate the standard error: correct kernels scored up to 5.2 with 50
# batches at 200,000 draws. Each case therefore runs 10 independent chains (their own seeds,
# 2,000 warm-up iterations and 10,000 draws each; 12,000 warm-up iterations for the binary
# outcome with compound symmetry, whose intercept scale starts far from its stationary spread:
# after 2,000 its events scored 4.5 to 9.0, after 12,000 within +-0.5), and an event's score
# is the mean of the chains' hit rates against its probability, over the standard error across
# chains; bound:
# Bonferroni over the events, t on 9 degrees of freedom, family-wise false alarm 0.001 (6.8 for
# 13 events: loose, but kernels that break the joint distribution score far beyond it). The
# data redrawn every iteration also reset the residuals, so this chain cannot see residuals that
# drift from the fit; the native test checks that each step leaves them consistent. In a single chain of 40,000 draws these were caught: the interweaving draw
# accepting without its prior ratio (scale scores -120 to -690), with the errors' correlation
# left out of its quadratic form (rho scores 16 to 30), or rescaling about 0 instead of M mu0
# (-9.4).
test_that("the moves of the learnt scales keep the joint distribution", {
  set.seed(20261217)
  N <- 20
  Zc <- matrix(runif(2 * N, -1, 1), N, 2)
  X <- cbind(1, rnorm(N))
  subj <- rep(0:4, each = 4)
  M <- 3L
  A <- c(0.5, 0.3)
  mu0 <- c(0.2, 0)
  nu <- 4
  lambda <- 1
  chains <- 10
  cs_walk <- list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE, rho_steps = 5L)
  both <- list(scale_shares = TRUE, interweave_scales = TRUE)
  cases <- list(
    list(label = "independent errors", errors = "independent", extra = both),
    list(label = "binary outcome, compound symmetry", errors = "compound_symmetry",
         extra = c(cs_walk, both, list(family = "probit")), burn = 12000L))
  chain_events <- function(case, seed) {
    set.seed(seed)
    probit <- identical(case$extra$family, "probit")
    cs <- case$errors == "compound_symmetry"
    y <- if (probit) as.numeric(runif(N) < 0.5) else rnorm(N)
    args <- fit_args(y, X, Zc = Zc, subj = subj, nu = if (probit) 0 else nu,
                     lambda = if (probit) 0 else lambda, M = M, tau = A, mu0 = mu0,
                     nd = 10000L, burn = if (is.null(case$burn)) 2000L else case$burn,
                     save_trees = FALSE)
    out <- call_fit_entry(args, case$errors,
                          extra = c(case$extra, list(redraw_errors = TRUE, learn_scales = TRUE)))
    kept <- seq_len(dim(out$beta_train)[1])
    if (probit) out$sigma <- matrix(1, nrow(out$coef_scale), 1)
    events <- geweke_events(out, nu, lambda, M, A[1], cs)
    events <- events[grepl(if (probit) "^rho" else "^(sigma2|rho)", names(events))]
    for (j in 1:2) {
      scale <- out$coef_scale[nrow(out$coef_scale) - rev(kept) + 1, j]
      b <- out$beta_train[, 7, j] - M * mu0[j]
      prior_scale <- sqrt(M) * A[j]
      events[[sprintf("beta%d_sign", j)]] <- list(hit = b < 0, prob = 0.5)
      events[[sprintf("beta%d_iqr", j)]] <- list(hit = abs(b) < stats::qnorm(0.75) * scale,
                                                 prob = 0.5)
      events[[sprintf("scale%d_q1", j)]] <- list(hit = scale < prior_scale * tan(pi / 8),
                                                 prob = 0.25)
      events[[sprintf("scale%d_q2", j)]] <- list(hit = scale < prior_scale, prob = 0.5)
      events[[sprintf("scale%d_q3", j)]] <- list(hit = scale < prior_scale * tan(3 * pi / 8),
                                                 prob = 0.75)
    }
    vapply(events, function(e) mean(e$hit) - e$prob, numeric(1))
  }
  for (case in cases) {
    gaps <- sapply(seq_len(chains), function(k) chain_events(case, 1000 + k))
    z <- rowMeans(gaps) / (apply(gaps, 1, stats::sd) / sqrt(chains))
    bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = chains - 1)
    expect_true(all(abs(z) < bound),
                label = sprintf("%s: scores %s within +-%.2f", case$label,
                                paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
  }
})

test_that("change and swap refused on level graphs name the graph, an ordered factor's too", {
  set.seed(5)
  df <- data.frame(y = rnorm(40), x = rnorm(40), z = runif(40),
                   h = factor(rep(c("a", "b", "c", "d"), 10)))
  df$o <- factor(df$h, ordered = TRUE)
  ctl <- quorle_control(n_trees = 3, n_draws = 5, n_burn = 5, moves = c(1, 1, 1, 0),
                        progress = FALSE, convergence_warning = FALSE)
  path <- data.frame(from = c("a", "b", "c"), to = c("b", "c", "d"))
  cases <- list(
    list(quote(quorle(y ~ x | z + o, data = df, control = ctl)),
         "not available with the ordered factor o (whose levels form a path"),
    list(quote(quorle(y ~ x | z + o, data = df, control = ctl)),
         "or make the ordered factor unordered."),
    list(quote(quorle(y ~ x | z + h, data = df, graphs = list(h = path), control = ctl)),
         "not available with the level graph of h: set their probabilities in `moves` to 0"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # Without a graph the moves run.
  expect_s3_class(quorle(y ~ x | z + h, data = df, control = ctl), "quorle")
})
