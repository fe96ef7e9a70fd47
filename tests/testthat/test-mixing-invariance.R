# Joint-distribution (Geweke) checks of the chain's kernels. With `redraw_errors` the chain
# replaces its residuals after every sweep by errors drawn from the model given the current
# sigma and rho, so it alternates "parameters | data" (the kernel under test) with
# "data | parameters" (exact). If the kernel leaves the posterior invariant, this chain leaves
# the joint distribution of parameters and data invariant, and the parameters' draws follow
# the prior. We compare prior probabilities of bounded events (so that every mean has a finite
# variance) with their frequencies along the chain:
# - sigma^2 ~ nu lambda / chi^2_nu: below its prior quartiles with probabilities 1/4, 1/2, 3/4;
# - rho ~ U(0, 1): below 0.2, below 0.5 and above 0.8 (the tails catch a wrong Jacobian);
# - a coefficient at a point is the sum of one leaf per tree, N(M mu0, M tau^2) whatever the
#   trees' shapes: below its mean (1/2) and within its quartiles (1/2).
# Each frequency gets a z-score with a batch-means standard error over 50 batches of 800
# consecutive draws (batches far longer than the chain's autocorrelation, so batch means are
# nearly independent and normal). A correct kernel gives t-distributed scores with 49 degrees
# of freedom; we fail when any score of a case exceeds the Bonferroni bound for a family-wise
# false-alarm rate of 0.001, so a correct kernel fails for at most one seed in a thousand,
# while a wrong target or a missing Jacobian term shifts these probabilities by far more than
# the bound (see bench/studies/2027-01-03-mixing/RESULTS.md for a broken kernel caught this
# way).

# geweke_scores() and geweke_events() are in helper-mixing.R.

# The registered compound-symmetry routine's rho walk (step 0.1 on the logit scale) crosses the
# prior's range too slowly for a check of this length (an effective sample size of about 20 in
# 40,000 draws for rho), so batch means would not be independent; it is left out of the table.
geweke_cases <- list(
  list(errors = "independent", settings = list()),
  list(errors = "compound_symmetry",
       settings = list(adapt_rho_step = TRUE, rho_steps = 3L)),
  list(errors = "compound_symmetry",
       settings = list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE, rho_steps = 5L)),
  # Negative correlations allowed, down to -1 / (4 - 1) for the subjects of 4 below: the walk's
  # transform, its Jacobian and the errors' draw for rho < 0 all enter.
  list(errors = "compound_symmetry",
       settings = list(adapt_rho_step = TRUE, rho_steps = 3L, rho_lower = -1 / 3)),
  list(errors = "compound_symmetry",
       settings = list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE, rho_steps = 5L,
                       rho_lower = -1 / 3)),
  # The subjects' shared error terms kept in the state (the R interface's default): the trees
  # see independent errors given them, and the error block draws sigma and rho with the terms
  # integrated out, then the terms; the data are redrawn given the terms.
  list(errors = "compound_symmetry",
       settings = list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE, rho_steps = 5L,
                       subject_effects = TRUE)),
  list(errors = "compound_symmetry",
       settings = list(adapt_rho_step = TRUE, rho_steps = 3L, subject_effects = TRUE))
)

test_that("the chain's kernels keep the joint distribution of parameters and data", {
  set.seed(20261216)
  n_subj <- 5
  per <- 4
  N <- n_subj * per
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  subj <- rep(seq_len(n_subj) - 1L, each = per)
  M <- 3L
  tau <- 0.5
  # A weak and a strong prior on sigma^2: the strong one (nu comparable to the 20
  # observations) makes rho's density with sigma integrated out depend on the prior terms.
  for (case in geweke_cases) for (nu in c(4, 20)) {
    lambda <- 1
    args <- fit_args(rnorm(N), X, Zc = Zc, subj = subj, nu = nu, lambda = lambda, M = M,
                     tau = rep(tau, 2), nd = 40000L, burn = 1000L, save_trees = FALSE)
    out <- call_fit_entry(args, case$errors, extra = c(case$settings, list(redraw_errors = TRUE)))
    events <- geweke_events(out, nu, lambda, M, tau, case$errors == "compound_symmetry",
                            rho_lower = if (is.null(case$settings$rho_lower)) 0 else
                              case$settings$rho_lower)
    z <- geweke_scores(events)
    bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = 49)
    label <- paste(case$errors, paste(names(case$settings), collapse = "+"), "nu =", nu)
    expect_true(all(abs(z) < bound),
                label = sprintf("%s: scores %s within +-%.2f", label,
                                paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
  }
})

# With a modifier constant within subjects, the leaves of the intercept's trees that hold whole
# subjects trade their values with those subjects' shared error terms (move_subject_leaves), on
# top of the level's trade. Same events, bound and method as above; the modifier takes one value
# per subject, so most trees' splits are on it and the moves run at nearly every iteration.
test_that("the subject terms' leaf moves keep the joint distribution", {
  set.seed(20270103)
  n_subj <- 5
  per <- 4
  N <- n_subj * per
  subj <- rep(seq_len(n_subj) - 1L, each = per)
  Zc <- matrix(rep(runif(n_subj, -1, 1), each = per), N, 1)
  X <- cbind(1, rnorm(N))
  M <- 3L
  tau <- 0.5
  for (nu in c(4, 20)) {
    args <- fit_args(rnorm(N), X, Zc = Zc, subj = subj, nu = nu, lambda = 1, M = M,
                     tau = rep(tau, 2), nd = 40000L, burn = 1000L, save_trees = FALSE)
    out <- call_fit_entry(args, "compound_symmetry",
                          extra = list(joint_sigma_rho = TRUE, adapt_rho_step = TRUE,
                                       rho_steps = 5L, subject_effects = TRUE,
                                       redraw_errors = TRUE))
    expect_geweke_scores(geweke_events(out, nu, 1, M, tau, TRUE),
                         paste("subject terms, subject-level modifier, nu =", nu))
  }
})

# The latent step of a binary outcome. The chain alternates the trees given the latent values,
# a fresh draw of the latent values and the outcome from their model given the trees and rho
# (exact), the latent step under test (latent values given the outcome), and rho given the
# latent values (compound symmetry). If the latent step keeps p(u | y, trees, rho) invariant,
# the trees' coefficients and rho follow their priors, checked with the events and bounds
# above. A latent step with the wrong truncation, conditional mean or variance hands the trees
# and rho latent values that are not distributed as the model says, and shifts those
# frequencies.
test_that("the latent step of a binary outcome keeps the joint distribution", {
  set.seed(20261217)
  n_subj <- 5
  per <- 4
  N <- n_subj * per
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  subj <- rep(seq_len(n_subj) - 1L, each = per)
  M <- 3L
  tau <- 0.5
  # A shift that varies over the observations, so that the truncation points differ.
  shift <- rep(c(-0.5, 0, 0.8, 0.3), length.out = N)
  cases <- list(
    list(errors = "independent", settings = list()),
    list(errors = "compound_symmetry", settings = list(adapt_rho_step = TRUE, rho_steps = 3L)),
    list(errors = "compound_symmetry",
         settings = list(adapt_rho_step = TRUE, rho_steps = 3L, rho_lower = -1 / 3)),
    # The subjects' shared terms in the state: the latent values are redrawn given them, each
    # on its own, and the terms after rho; the data are redrawn given the terms.
    list(errors = "compound_symmetry",
         settings = list(adapt_rho_step = TRUE, rho_steps = 3L, subject_effects = TRUE)))
  for (case in cases) {
    args <- fit_args(as.numeric(runif(N) < 0.5), X, Zc = Zc, subj = subj, nu = 0, lambda = 0,
                     M = M, tau = rep(tau, 2), nd = 40000L, burn = 1000L, save_trees = FALSE)
    out <- call_fit_entry(args, case$errors,
                          extra = c(case$settings, list(redraw_errors = TRUE, family = "probit")),
                          data_extra = list(shift = shift))
    expect_null(out$sigma)
    # geweke_events() reads sigma; a binary outcome has none, so its events are dropped.
    out$sigma <- matrix(1, nrow(out$beta_train), 1)
    events <- geweke_events(out, 4, 1, M, tau, case$errors == "compound_symmetry",
                            rho_lower = if (is.null(case$settings$rho_lower)) 0 else
                              case$settings$rho_lower)
    events <- events[!grepl("^sigma2", names(events))]
    z <- geweke_scores(events)
    bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = 49)
    expect_true(all(abs(z) < bound),
                label = sprintf("probit %s %s: scores %s within +-%.2f", case$errors,
                                paste(names(case$settings), collapse = "+"),
                                paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
  }
})

# Learnt coefficient scales: each coefficient function's prior sd sqrt(M) tau_j has a
# half-Cauchy prior with scale sqrt(M) A_j, so P(sqrt(M) tau_j < sqrt(M) A_j tan(pi q / 2)) = q.
# Given tau_j the coefficient at a point is N(0, M tau_j^2), so |b| / (sqrt(M) tau_j) falls
# below the normal quartile with probability 1/2 (an event on the pair, which a scale step
# that ignored the leaves, or used the wrong shape, would shift). Bounds as above.
test_that("the learnt-scale step keeps the joint distribution", {
  set.seed(20261218)
  N <- 20
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  M <- 3L
  A <- c(0.5, 0.3)
  args <- fit_args(rnorm(N), X, Zc = Zc, nu = 4, lambda = 1, M = M, tau = A, nd = 40000L,
                   burn = 1000L, save_trees = FALSE)
  out <- call_fit_entry(args, "independent",
                        extra = list(redraw_errors = TRUE, learn_scales = TRUE))
  kept <- seq_len(dim(out$beta_train)[1])
  rows <- nrow(out$coef_scale) - rev(kept) + 1
  events <- list()
  for (j in 1:2) {
    scale <- out$coef_scale[rows, j]
    b <- out$beta_train[, 7, j]
    prior_scale <- sqrt(M) * A[j]
    events[[sprintf("scale%d_q1", j)]] <- list(hit = scale < prior_scale * tan(pi / 8), prob = 0.25)
    events[[sprintf("scale%d_q2", j)]] <- list(hit = scale < prior_scale, prob = 0.5)
    events[[sprintf("scale%d_q3", j)]] <- list(hit = scale < prior_scale * tan(3 * pi / 8), prob = 0.75)
    events[[sprintf("beta%d_sign", j)]] <- list(hit = b < 0, prob = 0.5)
    events[[sprintf("beta%d_iqr", j)]] <- list(hit = abs(b) < stats::qnorm(0.75) * scale, prob = 0.5)
  }
  z <- geweke_scores(events)
  bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = 49)
  expect_true(all(abs(z) < bound),
              label = sprintf("learnt scales: scores %s within +-%.2f",
                              paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
})

# Random effects: with the residuals redrawn given sigma (the random part held as a parameter),
# the levels' effects and their covariance follow their priors: Sigma ~ IW(nu0, S0), and given
# Sigma each level's effect b_l ~ N(0, Sigma). For one column with nu0 = 3 and S0 = 1, Sigma is
# IG(3/2, 1/2), and b_l / sqrt(Sigma) is standard normal. Bounds as above.
test_that("the random-effect blocks keep the joint distribution", {
  set.seed(20261219)
  N <- 20
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  M <- 3L
  level <- rep(0:3, length.out = N)
  random <- list(list(level = as.integer(level), n_levels = 4L, W = matrix(1, 1, N), nu0 = 3,
                      S0 = matrix(1)),
                 list(level = as.integer(rep(0:1, each = N / 2)), n_levels = 2L,
                      W = rbind(1, rnorm(N)), nu0 = 3, S0 = diag(2)))
  args <- fit_args(rnorm(N), X, Zc = Zc, nu = 4, lambda = 1, M = M, tau = rep(0.5, 2),
                   nd = 40000L, burn = 1000L, save_trees = FALSE)
  out <- call_fit_entry(args, "independent", extra = list(redraw_errors = TRUE),
                        data_extra = list(random = random))
  expect_geweke_scores(random_effect_events(out), "random effects")
})

# The random effects' mean traded with the coefficient functions: columns the covariates
# represent get `centre` (factor 1's intercept is the intercept covariate; factor 2's slope is
# the second covariate itself, and its intercept again the intercept covariate). The move changes
# leaf values and effects together, so the checks add the coefficients' prior (a coefficient at
# a point is the sum of one leaf per tree, N(M mu0, M tau^2)) to the effects' and covariances'.
# Bounds as above.
test_that("the random effects' centring move keeps the joint distribution", {
  set.seed(20261220)
  N <- 20
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  M <- 3L
  tau <- c(0.5, 0.4)
  random <- list(list(level = as.integer(rep(0:3, length.out = N)), n_levels = 4L,
                      W = matrix(1, 1, N), nu0 = 3, S0 = matrix(1),
                      centre = matrix(c(1, 0), 2, 1)),
                 list(level = as.integer(rep(0:1, each = N / 2)), n_levels = 2L,
                      W = rbind(1, X[, 2]), nu0 = 3, S0 = diag(2),
                      centre = cbind(c(1, 0), c(0, 1))))
  args <- fit_args(rnorm(N), X, Zc = Zc, nu = 4, lambda = 1, M = M, tau = tau,
                   nd = 40000L, burn = 1000L, save_trees = FALSE)
  out <- call_fit_entry(args, "independent", extra = list(redraw_errors = TRUE),
                        data_extra = list(random = random))
  beta0 <- out$beta_train[, 1, 1]
  beta1 <- out$beta_train[, 7, 2]
  sd0 <- sqrt(M) * tau[1]
  sd1 <- sqrt(M) * tau[2]
  events <- c(random_effect_events(out)[c("sigma_q1", "sigma_q3", "b_sign", "b_iqr",
                                          "S2_median", "b2_iqr")], list(
    beta0_sign = list(hit = beta0 < 0, prob = 0.5),
    beta0_iqr = list(hit = abs(beta0) < stats::qnorm(0.75) * sd0, prob = 0.5),
    beta1_iqr = list(hit = abs(beta1) < stats::qnorm(0.75) * sd1, prob = 0.5),
    beta1_tail = list(hit = abs(beta1) > 2 * sd1, prob = 2 * stats::pnorm(-2))))
  expect_geweke_scores(events, "random-effect centring")
})
