#' Posterior draws for model checking and comparison
#'
#' The draws that Bayesian model-checking and model-comparison tools expect, in the conventions
#' of rstantools (shared by rstanarm and brms): `posterior_epred()` gives draws of the expected
#' response (for a binary outcome, of the probability of a 1), `posterior_linpred()` of the
#' linear predictor, `posterior_predict()` of new responses, and `log_lik()` the pointwise
#' log-likelihood that [loo::loo()] takes. Each returns a matrix with one row per posterior draw
#' (the kept draws of all chains, in the order of `fit$draw_chain`) and one named column per
#' observation (per subject for `log_lik(by = "subject")`). `loo()` on a fit runs PSIS
#' leave-one-out cross-validation with the chains' relative efficiencies (per observation by
#' default, per subject with `by = "subject"`; see [quorle-compare]), and
#' [simulate()] draws new response vectors for the training data.
#'
#' @section New responses:
#' A Gaussian response is drawn as \eqn{y_i \sim N(\mu_i, \sigma^2 / w_i)} from each draw's mean
#' \eqn{\mu_i} and sigma (weights \eqn{w_i} of the fit, or `weights` at new data); a binary one as
#' a Bernoulli variable with that draw's probability. At the training data (no `newdata`) the
#' draws are replicates of the whole data set: under compound symmetry the errors (for a binary
#' outcome, the latent errors) of a subject's observations are drawn jointly with correlation
#' rho, as new data from the same subjects' design would be, so that checks of within-subject
#' statistics see the model's dependence. At new data each row is drawn from its own predictive
#' distribution, as [predict.quorle()] with `interval = "prediction"` describes (given the
#' training data of its subject when `subject` is given); rows are not drawn jointly.
#'
#' @section Log-likelihood and LOO:
#' With independent errors `log_lik()` has one column per observation: \eqn{\log
#' N(y_i; \mu_i, \sigma^2 / w_i)}, or for a binary outcome \eqn{\log \Phi(\eta_i)} if
#' \eqn{y_i = 1} and \eqn{\log \Phi(-\eta_i)} otherwise. Under compound symmetry a subject's
#' observations are dependent: per observation (the default) each column is the density of an
#' observation given the other observations of its subject ([quorle-compare] gives the
#' formulas); with `by = "subject"` the columns are subjects, and each holds the log of the joint density of the
#' subject's observations, \eqn{\log N(y_s; \mu_s, \sigma^2 W_s^{-1/2} R_s W_s^{-1/2})} with
#' \eqn{R_s = (1 - \rho) I + \rho J}, in closed form. For a binary outcome the subject's joint
#' probability is that of the signs of equicorrelated latent normals; writing the latent errors
#' as \eqn{\sqrt{\rho} b + \sqrt{1 - \rho} \epsilon_i} with a standard normal \eqn{b}, it is the
#' one-dimensional integral
#' \deqn{\int \phi(b) \prod_{i \in s} \Phi\left(\pm \frac{\eta_i + \sqrt{\rho} b}{\sqrt{1 -
#'   \rho}}\right) db,}
#' computed for each subject and draw by the trapezoid rule from the integrand's mode outwards,
#' with a step of the smaller of a third of \eqn{\sqrt{(1 - \rho) / \rho}} (the width of the
#' steps in the integrand) and 0.8 of the integrand's standard deviation at its mode, until the
#' integrand has fallen by \eqn{e^{-30}}: 20 to 80 nodes for most subjects, more as rho nears 1
#' (within 1e-8 of adaptive quadrature on the log scale). `loo(fit, by = "subject")` is then
#' leave-one-subject-out cross-validation, and its estimates are sums over subjects; with
#' random effects `by = "subject"` integrates each subject's random effects out (see
#' [quorle-compare]).
#'
#' @param object,x A fit from [quorle()].
#' @param newdata Optional new data, as for [predict.quorle()]; missing or `NULL` for the
#'   training data.
#' @param ndraws Number of posterior draws to return, chosen at random without replacement
#'   (call [set.seed()] first to reproduce the choice); `NULL` for all kept draws.
#' @param subject,weights As for [predict.quorle()]: subjects of the rows of `newdata` for
#'   predictions given a training subject's errors, and prediction weights of a Gaussian
#'   response.
#' @param transform For `posterior_linpred()`: `TRUE` gives the expected response (as
#'   `posterior_epred()`) instead of the linear predictor.
#' @param by For `log_lik()` and `loo()`: `"observation"` (the default, one column per
#'   observation) or `"subject"` (one per subject: compound symmetry, or the first random-effect
#'   grouping factor, or the one `by` names).
#' @param r_eff For `loo()`: relative efficiencies of the columns of `log_lik()`, or `NULL` to
#'   compute them from the chains (see [loo::relative_eff()]).
#' @param cores For `loo()`: cores used by the loo package.
#' @param ... For `loo()`, further arguments of [loo::loo()] (such as `save_psis`); for the
#'   others, not used (an argument given here is an error that names it).
#' @return A draws x observations matrix (draws x subjects for `log_lik(by = "subject")`) with column names; for `loo()`, an object of class `psis_loo` from the loo
#'   package.
#' @examples
#' set.seed(4)
#' df <- data.frame(x = rnorm(120), z = runif(120))
#' df$y <- 1 + 2 * df$z * df$x + rnorm(120, sd = 0.3)
#' # Short chains keep the example quick; they do not converge, and the fit warns so.
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#' dim(posterior_predict(fit, ndraws = 50))
#' ll <- log_lik(fit)
#' if (requireNamespace("loo", quietly = TRUE)) loo::loo(fit)
#' if (requireNamespace("bayesplot", quietly = TRUE)) bayesplot::pp_check(fit)
#' @name quorle-posterior
NULL

#' @importFrom rstantools posterior_predict
#' @export
rstantools::posterior_predict

#' @importFrom rstantools posterior_epred
#' @export
rstantools::posterior_epred

#' @importFrom rstantools posterior_linpred
#' @export
rstantools::posterior_linpred

#' @importFrom rstantools log_lik
#' @export
rstantools::log_lik

#' @rdname quorle-posterior
#' @export
posterior_epred.quorle <- function(object, newdata = NULL, ndraws = NULL, subject = NULL, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "posterior_epred")
  which <- chosen_draws(object, ndraws)
  out <- mean_draws(object, newdata, "response", subject)
  out[which, , drop = FALSE]
}

#' @rdname quorle-posterior
#' @export
posterior_linpred.quorle <- function(object, transform = FALSE, newdata = NULL, ndraws = NULL,
                                     subject = NULL, ...) {
  check_unused_arguments(..., .method = "posterior_linpred")
  check_fit_object(object)
  validate_flag(transform, "transform")
  which <- chosen_draws(object, ndraws)
  out <- mean_draws(object, newdata, if (transform) "response" else "link", subject)
  out[which, , drop = FALSE]
}

#' @rdname quorle-posterior
#' @export
posterior_predict.quorle <- function(object, newdata = NULL, ndraws = NULL, subject = NULL,
                                     weights = NULL, ...) {
  check_unused_arguments(..., .method = "posterior_predict")
  check_fit_object(object)
  which <- chosen_draws(object, ndraws)
  if (is.null(newdata)) {
    if (!is.null(subject) || !is.null(weights)) {
      stop(paste0("`subject` and `weights` apply to `newdata`: at the training data the ",
                  "fit's own subjects and weights are used."), call. = FALSE)
    }
    return(replicate_responses(object, which))
  }
  fit_family_record(object)$predict_new(object, newdata, which, subject, weights)
}

#' @rdname quorle-posterior
#' @export
log_lik.quorle <- function(object, by = "observation", ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "log_lik")
  unit_log_lik(object, validate_by(by))
}

gaussian_log_lik <- function(object, y) {
  mu <- mean_draws(object, NULL, "response", NULL)
  sigma <- draw_values(object$sigma, object)
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  if (object$errors == "compound_symmetry") {
    return(gaussian_subject_log_lik(object, mu, y, sigma, w))
  }
  sd <- outer(sigma, 1 / sqrt(w))
  out <- stats::dnorm(matrix(y, nrow(mu), ncol(mu), byrow = TRUE), mu, sd, log = TRUE)
  dimnames(out) <- list(NULL, names(y))
  out
}

#' @rdname quorle-posterior
#' @exportS3Method loo::loo
loo.quorle <- function(x, ..., by = "observation", r_eff = NULL,
                       cores = getOption("mc.cores", 1)) {
  check_fit_object(x)
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("loo() on a fit needs the loo package: install.packages(\"loo\").", call. = FALSE)
  }
  if (x$control$n_draws < 2) {
    stop(sprintf(paste0("loo() smooths importance ratios over the posterior draws, and this fit ",
                        "kept %d draw per chain: refit with more draws (n_draws in ",
                        "quorle_control(), several hundred for a stable estimate)."),
                 x$control$n_draws), call. = FALSE)
  }
  by <- validate_by(by)
  psis_loo_of(x, unit_log_lik(x, by), by, r_eff, cores, ...)
}

#' @param nsim Number of response vectors to draw, each from a posterior draw chosen at random
#'   (with replacement when `nsim` exceeds the kept draws).
#' @param seed As for [stats::simulate()]: `NULL`, or an integer passed to [set.seed()].
#' @rdname quorle-posterior
#' @importFrom stats simulate
#' @export
simulate.quorle <- function(object, nsim = 1, seed = NULL, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "simulate")
  nsim <- validate_count(nsim, "nsim")
  # The convention of stats:::simulate.lm: the generator's state before the draws is returned
  # as the "seed" attribute, and an integer seed is set for the call and undone afterwards.
  if (!exists(".Random.seed", envir = .GlobalEnv, inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    rng_state <- get(".Random.seed", envir = .GlobalEnv)
  } else {
    old <- get(".Random.seed", envir = .GlobalEnv)
    set.seed(seed)
    rng_state <- structure(seed, kind = as.list(RNGkind()))
    on.exit(assign(".Random.seed", old, envir = .GlobalEnv))
  }
  total <- n_kept_draws(object)
  which <- sample.int(total, nsim, replace = nsim > total)
  sims <- replicate_responses(object, which)
  out <- as.data.frame(t(sims))
  names(out) <- paste0("sim_", seq_len(nsim))
  rownames(out) <- colnames(sims)
  attr(out, "seed") <- rng_state
  out
}

#' @param type For `pp_check()`: the name of a bayesplot `ppc_` function without the prefix
#'   (`"dens_overlay"`, `"hist"`, `"stat"`, `"intervals"`, `"bars"`, ...); `NULL` for
#'   `"dens_overlay"` (Gaussian) or `"bars"` (binary).
#' @rdname quorle-posterior
#' @exportS3Method bayesplot::pp_check
pp_check.quorle <- function(object, type = NULL, ndraws = NULL, ...) {
  if (!requireNamespace("bayesplot", quietly = TRUE)) {
    stop("pp_check() needs the bayesplot package: install.packages(\"bayesplot\").",
         call. = FALSE)
  }
  check_fit_object(object)
  if (is.null(type)) type <- fit_family_record(object)$pp_check_type
  if (is.function(type)) type <- type(object)
  if (!is.character(type) || length(type) != 1 || is.na(type) ||
      !exists(paste0("ppc_", type), envir = asNamespace("bayesplot"), inherits = FALSE)) {
    stop("`type` must name a bayesplot ppc_ function without its prefix, such as ",
         "\"dens_overlay\", \"hist\", \"stat\", \"intervals\" or \"bars\".", call. = FALSE)
  }
  # Overlays of single replicates are unreadable with thousands of curves; summaries over draws
  # (statistics, intervals, bars) use them all.
  overlays <- c("dens_overlay", "ecdf_overlay", "hist", "dens", "boxplot", "freqpoly",
                "violin_grouped", "dens_overlay_grouped", "ecdf_overlay_grouped")
  if (is.null(ndraws) && type %in% overlays) ndraws <- min(50L, n_kept_draws(object))
  yrep <- posterior_predict.quorle(object, ndraws = ndraws)
  fun <- get(paste0("ppc_", type), envir = asNamespace("bayesplot"))
  fun(y = stats::setNames(object$y, names(object$fitted.values)), yrep = yrep, ...)
}

# Indices of the kept draws that a method returns: all of them, or `ndraws` at random.
chosen_draws <- function(object, ndraws) {
  total <- n_kept_draws(object)
  if (is.null(ndraws)) return(seq_len(total))
  ndraws <- validate_count(ndraws, "ndraws")
  if (ndraws > total) {
    stop(sprintf("`ndraws` (%d) exceeds the %d kept draws of the fit.", ndraws, total),
         call. = FALSE)
  }
  sort(sample.int(total, ndraws))
}

# Draws x rows matrix of the mean response ("response") or linear predictor ("link") at the
# training data or at `newdata`.
mean_draws <- function(object, newdata, type, subject) {
  if (is.null(newdata)) {
    if (!is.null(subject)) {
      stop(paste0("`subject` needs `newdata`: at the training data the fit's own subjects ",
                  "are used."), call. = FALSE)
    }
    out <- predict.quorle(object, type = type, draws = TRUE)
    # Rows excluded by na.exclude have no response to compare with: only the fitted rows.
    return(out[, names(object$fitted.values), drop = FALSE])
  }
  predict.quorle(object, newdata, type = type, draws = TRUE, subject = subject)
}

# A per-iteration trace (iterations x chains) at the kept draws, in the order of the draws.
draw_values <- function(trace, object) as.vector(trace[object$kept, , drop = FALSE])

bernoulli_draws <- function(p) {
  out <- matrix(as.numeric(stats::runif(length(p)) < p), nrow(p), ncol(p))
  dimnames(out) <- dimnames(p)
  out
}

# New responses at the training data from the draws `which`: replicates of the data set, with
# the errors of a subject's observations correlated under compound symmetry (see the help page).
replicate_responses <- function(object, which) {
  family <- fit_family_record(object)
  centre <- mean_draws(object, NULL, family$replicate_scale, NULL)[which, , drop = FALSE]
  errors <- standard_errors_draws(object, which, ncol(centre))
  out <- family$new_responses(object, centre, errors, which)
  dimnames(out) <- list(NULL, names(object$fitted.values))
  out
}

# Draws x observations matrix of unit-variance errors: independent, or under compound symmetry
# equicorrelated within subjects with each draw's rho. For a subject of m observations and
# independent standard normals eps, sqrt(1 - rho) (eps - mean(eps)) + sqrt(1 + (m - 1) rho)
# mean(eps) has covariance (1 - rho) I + rho J: the two terms are the projections off and onto
# the constant vector, whose eigenvalues are 1 - rho and 1 + (m - 1) rho. This holds for any
# rho with a positive-definite matrix, negative ones included.
standard_errors_draws <- function(object, which, n) {
  eps <- matrix(stats::rnorm(length(which) * n), length(which), n)
  if (object$errors != "compound_symmetry") return(eps)
  rho <- draw_values(object$rho, object)[which]
  group <- object$subject + 1L
  m <- tabulate(group)
  present <- sort(unique(group))
  means <- t(rowsum(t(eps), group, reorder = TRUE)) / rep(m[present], each = nrow(eps))
  means <- means[, match(group, present), drop = FALSE]
  within <- sqrt(1 - rho)
  along <- sqrt(1 + outer(rho, m[group] - 1))
  within * (eps - means) + along * means
}

# Per subject, the log joint normal density of its observations under compound symmetry. With
# scaled residuals e_i = sqrt(w_i) (y_i - mu_i), R = (1 - rho) I + rho J has
# log det R = (m - 1) log(1 - rho) + log(1 + (m - 1) rho) and
# e' R^-1 e = (sum e^2 - rho (sum e)^2 / (1 + (m - 1) rho)) / (1 - rho); the weights add
# sum log(w_i) / 2 (the Jacobian of the scaling).
gaussian_subject_log_lik <- function(object, mu, y, sigma, w) {
  e <- sweep(sweep(-mu, 2, y, "+"), 2, sqrt(w), "*")
  group <- object$subject + 1L
  s1 <- t(rowsum(t(e), group, reorder = TRUE))
  s2 <- t(rowsum(t(e^2), group, reorder = TRUE))
  present <- sort(unique(group))
  m <- tabulate(group)[present]
  logw <- as.vector(rowsum(log(w), group, reorder = TRUE))
  rho <- draw_values(object$rho, object)
  denom <- 1 + outer(rho, m - 1)
  quad <- (s2 - rho * s1^2 / denom) / (1 - rho)
  log_det <- outer(log(1 - rho), m - 1) + log(denom)
  out <- -0.5 * rep(m, each = length(rho)) * log(2 * pi) -
    outer(log(sigma), m) + rep(logw / 2, each = length(rho)) -
    0.5 * log_det - 0.5 * quad / sigma^2
  dimnames(out) <- list(NULL, object$subject_levels[present])
  out
}

# Per subject, the log probability of its binary outcomes under equicorrelated latent errors: the
# integral over the shared standard normal b of the product of the observations' conditional
# probabilities (see the help page). Each factor is a smoothed step in b of width about
# sqrt((1 - rho) / rho), which a fixed Gauss-Hermite rule resolves badly once rho passes 0.8
# (errors of 0.2 in the log at rho 0.9 with 64 nodes), and a trapezoid rule on a grid over the
# whole line needs 81 to 350 nodes for every subject and draw. The native routine runs the
# trapezoid rule from each subject's own mode outwards, at a step that resolves both the steps
# and the integrand's width there, until the integrand has fallen by e^-30: 20 to 80 nodes.
binary_subject_log_lik <- function(object, eta, y) {
  rho <- draw_values(object$rho, object)
  if (any(rho < 0 | rho >= 1)) {
    stop(paste0("The subject log-likelihood of a binary outcome integrates over a shared ",
                "latent effect, which needs 0 <= rho < 1 in every draw."), call. = FALSE)
  }
  group <- object$subject + 1L
  present <- sort(unique(group))
  sign <- ifelse(y == 1, 1, -1)
  storage.mode(eta) <- "double"
  out <- .Call(`_QUORLE_binary_subject_log_lik`, eta, as.double(sign),
               match(group, present) - 1L, as.double(rho), length(present))
  dimnames(out) <- list(NULL, object$subject_levels[present])
  out
}
