# Binary outcomes simulated from probit models with known linear predictors.

# n rows with a covariate x, a continuous modifier z and a noise modifier w; eta is the linear
# predictor (offset excluded) and y ~ Bernoulli(Phi(eta + offset)).
simulate_probit <- function(n, eta = function(d) -0.3 + 0.8 * d$x, offset = NULL) {
  d <- data.frame(x = rnorm(n), z = runif(n), w = runif(n))
  d$eta <- eta(d)
  d$off <- if (is.null(offset)) 0 else offset
  d$y <- stats::rbinom(n, 1, stats::pnorm(d$eta + d$off))
  d
}

# Subjects with a normal random intercept of variance s2 on the latent scale: a probit model
# whose latent errors are equicorrelated with rho = s2 / (1 + s2) within a subject.
simulate_probit_subjects <- function(n_subj, per, s2, eta = function(d) 0.2 + 0.7 * d$x) {
  d <- data.frame(id = rep(seq_len(n_subj), each = per), x = rnorm(n_subj * per),
                  z = runif(n_subj * per))
  b <- rnorm(n_subj, sd = sqrt(s2))
  d$y <- as.integer(eta(d) + b[d$id] + rnorm(nrow(d)) > 0)
  d
}

binary_control <- function(n_trees = 20, n_draws = 300, n_burn = 300, ...) {
  quorle_control(n_trees = n_trees, n_draws = n_draws, n_burn = n_burn,
                 convergence_warning = FALSE, ...)
}
