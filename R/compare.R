# Model comparison: the unit a fit's pointwise log-likelihood is taken over (one observation,
# or one subject or group), loo_compare() on fits, K-fold cross-validation by refitting, the
# Bayesian R-squared and its leave-one-out form, and the chains' R-hat and effective sample
# size ratios as bayesplot reads them.

#' Model comparison for QUORLE fits
#'
#' `loo()`, `loo_compare()`, `kfold()`, `bayes_R2()` and `loo_R2()` as brms gives them, with one
#' unit of comparison for every model so that any two fits of the same data compare.
#'
#' @section The unit of comparison:
#' By default (`by = "observation"`) every model is compared per observation: the pointwise
#' log-likelihood has one column per row of the data. With independent errors this is the
#' density of each observation; with random effects the density given the draw's random
#' effects (as brms and rstanarm take it); under compound symmetry, where a subject's errors are
#' correlated and the likelihood does not factor over observations, it is the density of each
#' observation given the other observations of its subject, \eqn{p(y_i \mid y_{s(i), -i},
#' \theta)}, which is what leaving out one observation predicts (Buerkner, Gabry and Vehtari
#' 2021, Efficient leave-one-out cross-validation for Bayesian non-factorized normal and
#' Student-t models). For a Gaussian response it is normal with mean
#' \eqn{\rho \sum_{j \ne i} r_j / (1 + (m - 2) \rho)} and variance factor
#' \eqn{1 - (m - 1) \rho^2 / (1 + (m - 2) \rho)} on the scaled residuals of a subject of
#' \eqn{m} observations; for a binary outcome it is the ratio of the subject's joint probability
#' to that of its other observations, both computed by the quadrature described in
#' [log_lik.quorle()].
#'
#' `by = "subject"` compares per subject (leave-one-subject-out), for compound symmetry and
#' random effects alike: the column of a subject holds the joint density of its observations
#' with the subject's own dependence integrated out: under compound symmetry the correlated
#' errors, with random effects the subject's random effects (in closed form for a Gaussian
#' response, \eqn{N(y_s; \mu_s, \sigma^2 W_s^{-1} + Z_s \Sigma Z_s')} with the effects of other
#' grouping factors held at the draw's values). With several grouping factors, `by` may name
#' the one whose levels are left out; `"subject"` takes the first. A binary outcome with random
#' effects has no closed form per subject: use `kfold(fit, group = ...)`.
#'
#' @section Pareto k:
#' PSIS-LOO is reliable where the Pareto shape k of a column's importance ratios is below 0.7.
#' When more than two columns exceed it, `loo()` warns once with their number and points to
#' `kfold()`, which refits the model without each fold and needs no importance sampling. A
#' flexible model whose trees fit single observations closely often has some: leaving out a
#' whole subject, or K-fold with ten folds, is then the estimate to report.
#'
#' @section K-fold cross-validation:
#' `kfold()` refits the model K times, each time without one fold of the observations, and sums
#' the log predictive densities of the held-out observations (an average over the refit's
#' draws of each one's density). Folds are random (`folds = NULL`, as [loo::kfold_split_random()]),
#' grouped so that every level of `group` falls in one fold (`group = "Subject"`, or
#' `folds = "grouped"`), one observation each (`folds = "loo"`, exact leave-one-out), or given
#' as a vector of fold numbers. A held-out observation of a subject seen in the refit is
#' predicted given that subject (its correlated errors, or its random effects); one of an unseen
#' subject at the population level, its random effects integrated out. Each held-out
#' observation counts on its own, as in brms. The refits run as futures, in parallel under a
#' parallel [future::plan()], with reproducible random streams under [set.seed()]; warnings of
#' the refits' convergence checks are counted and reported once.
#'
#' @section R-squared:
#' `bayes_R2()` is the Bayesian R-squared of Gelman, Goodrich, Gabry and Vehtari (2019, The
#' American Statistician 73, 307-309), per draw the variance of the expected responses over the
#' data divided by that plus the variance of the residuals \eqn{y - E(y \mid \theta)}; `loo_R2()`
#' replaces the expected responses by their leave-one-out expectations (PSIS weights of the
#' per-observation log-likelihood) and averages over Bayesian-bootstrap weights, as brms does.
#' With random effects the expected responses include the random effects.
#'
#' @param x,object A fit from [quorle()] (for `loo_compare()`, several fits of the same data).
#' @param by `"observation"` or `"subject"` (or the name of a random-effect grouping factor):
#'   the unit that is left out.
#' @param K Number of folds.
#' @param folds `NULL` (random folds, or grouped ones when `group` is given), `"random"`,
#'   `"grouped"`, `"loo"`, or an integer vector giving each observation's fold.
#' @param group For `kfold()`: the name of a column of the data whose levels are kept together
#'   in one fold.
#' @param save_fits For `kfold()`: keep the refits and the held-out rows in the result.
#' @param model_names For `loo_compare()`: names of the models (default: the arguments as
#'   written).
#' @param summary For the R-squared: `TRUE` for a one-row matrix of its posterior mean, sd and
#'   2.5% and 97.5% quantiles, `FALSE` for its draws.
#' @param robust For the R-squared summary: the median and median absolute deviation instead
#'   of the mean and sd.
#' @param probs Probabilities of the quantiles in the R-squared summary.
#' @param ... For `loo()`, arguments of [loo::loo()]; for `loo_compare()`, further fits; for
#'   the others, not used (an argument given here is an error that names it).
#' @return `loo()`: a `psis_loo` object; `loo_compare()`: the matrix of [loo::loo_compare()];
#'   `kfold()`: an object of classes `kfold` and `loo` (`estimates` of `elpd_kfold`, `p_kfold`
#'   and `kfoldic`, `pointwise`, `fold`); `bayes_R2()`, `loo_R2()`: a summary matrix or a
#'   vector of draws.
#' @examples
#' if (requireNamespace("loo", quietly = TRUE)) {
#'   orth <- as.data.frame(nlme::Orthodont)
#'   ctl <- quorle_control(n_trees = 10, n_draws = 200, n_burn = 200)
#'   cs <- quorle(distance ~ age | Sex, data = orth, subject = ~ Subject,
#'                errors = "compound_symmetry", control = ctl)
#'   re <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 | Subject, control = ctl)
#'   loo_compare(cs, re)
#'   loo_compare(cs, re, by = "subject")
#'   bayes_R2(re)
#'   kfold(cs, K = 3, group = "Subject")
#' }
#' @name quorle-compare
NULL

#' @importFrom rstantools bayes_R2
#' @export
rstantools::bayes_R2

#' @importFrom rstantools loo_R2
#' @export
rstantools::loo_R2

# Draws x units matrix of the pointwise log-likelihood over the unit `by`.
unit_log_lik <- function(object, by) {
  y <- object$y
  names(y) <- names(object$fitted.values)
  record <- fit_family_record(object)
  family <- fit_family(object)
  if (by == "observation") {
    if (object$errors != "compound_symmetry") return(record$log_lik(object, y))
    if (family == "gaussian") return(gaussian_observation_log_lik(object, y))
    if (family == "probit") return(binary_observation_log_lik(object, y))
    stop(sprintf(paste0("The per-observation log-likelihood of a %s outcome under compound ",
                        "symmetry is not available: use by = \"subject\"."), family),
         call. = FALSE)
  }
  if (object$errors == "compound_symmetry") {
    if (!by %in% c("subject", "(subject)")) {
      stop(sprintf(paste0("`by` must be \"observation\" or \"subject\" for a compound-",
                          "symmetry fit, not \"%s\"."), by), call. = FALSE)
    }
    labels <- object$subject_levels[object$subject + 1L]
    return(in_order_of_appearance(record$log_lik(object, y), labels))
  }
  if (is.null(object$random)) {
    stop(paste0("by = \"subject\" leaves out whole subjects, and this fit has none: it has ",
                "independent errors and no random effects. Use by = \"observation\", or ",
                "kfold(fit, group = \"<column>\") to leave out groups of rows."), call. = FALSE)
  }
  factor <- if (by == "subject") names(object$random)[1] else by
  if (!factor %in% names(object$random)) {
    stop(sprintf("`by` must be \"observation\", \"subject\" or one of the grouping factors %s.",
                 paste0('"', names(object$random), '"', collapse = ", ")), call. = FALSE)
  }
  if (family != "gaussian") {
    stop(sprintf(paste0("The per-subject log-likelihood of a %s outcome with random effects ",
                        "has no closed form: use kfold(fit, group = \"%s\") to leave out ",
                        "whole subjects."), family, factor), call. = FALSE)
  }
  r_eff <- object$random[[factor]]
  in_order_of_appearance(gaussian_group_log_lik(object, y, factor), r_eff$levels[r_eff$code])
}

# Subjects' columns in the order the subjects first appear in the data, whatever order their
# labels or levels have, so that two fits' columns pair the same subjects (loo_compare() pairs
# pointwise estimates by position).
in_order_of_appearance <- function(ll, labels) {
  ll[, match(unique(as.character(labels)), colnames(ll)), drop = FALSE]
}

# Under compound symmetry, each observation's normal density given the other observations of
# its subject. On the scaled residuals r = sqrt(w) (y - mu), whose correlation matrix within a
# subject of m is R = (1 - rho) I + rho J: the other m - 1 have R_-i 1 = (1 + (m - 2) rho) 1,
# so R_{i,-i} R_-i^-1 = rho / (1 + (m - 2) rho) 1', which gives the conditional mean of r_i from
# the sum of the others and its variance 1 - (m - 1) rho^2 / (1 + (m - 2) rho), times sigma^2.
# The Jacobian of the scaling adds log(w_i) / 2.
gaussian_observation_log_lik <- function(object, y) {
  mu <- mean_draws(object, NULL, "response", NULL)
  sigma <- draw_values(object$sigma, object)
  rho <- draw_values(object$rho, object)
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  r <- sweep(sweep(-mu, 2, y, "+"), 2, sqrt(w), "*")
  group <- object$subject + 1L
  present <- sort(unique(group))
  column <- match(group, present)
  m <- tabulate(group)[present][column]
  others <- t(rowsum(t(r), group, reorder = TRUE))[, column, drop = FALSE] - r
  denom <- 1 + outer(rho, m - 2)
  centre <- rho * others / denom
  spread <- sigma * sqrt(1 - outer(rho^2, m - 1) / denom)
  out <- stats::dnorm(r, centre, spread, log = TRUE) + rep(log(w) / 2, each = length(rho))
  dimnames(out) <- list(NULL, names(y))
  out
}

# Under compound symmetry, each binary outcome's probability given the other outcomes of its
# subject: the subject's joint probability over that of the others. The others of each
# observation form a subject of their own (m - 1 rows for each of a subject's m observations),
# whose joint probability the same integral gives; an observation alone in its subject has no
# others, and its conditional probability is its own.
binary_observation_log_lik <- function(object, y) {
  eta <- mean_draws(object, NULL, "link", NULL)
  group <- object$subject + 1L
  joint <- binary_subject_log_lik(object, eta, y)
  out <- joint[, match(group, sort(unique(group))), drop = FALSE]
  m <- tabulate(group)[group]
  with_others <- which(m > 1)
  if (length(with_others)) {
    members <- split(seq_along(group), group)
    others <- lapply(with_others, function(i) setdiff(members[[as.character(group[i])]], i))
    rows <- unlist(others)
    leave_out <- object
    leave_out$subject <- rep(seq_along(with_others) - 1L, lengths(others))
    leave_out$subject_levels <- as.character(seq_along(with_others))
    rest <- binary_subject_log_lik(leave_out, eta[, rows, drop = FALSE], y[rows])
    out[, with_others] <- out[, with_others, drop = FALSE] - rest
  }
  dimnames(out) <- list(NULL, names(y))
  out
}

# With random effects, each level of `factor` as a unit: the joint normal density of its
# observations with its random effects b ~ N(0, Sigma) integrated out, the other factors' effects
# held at the draw's values. With error precisions A = diag(w) / sigma^2 and the level's columns
# Z, the covariance V = A^-1 + Z Sigma Z' has, by the matrix determinant lemma and Woodbury's
# identity, log det V = log det Sigma + log det M - log det A and
# r' V^-1 r = r' A r - u' M^-1 u, with M = Sigma^-1 + Z' A Z and u = Z' A r: q x q algebra per
# level and draw instead of m x m.
gaussian_group_log_lik <- function(object, y, factor) {
  r_eff <- object$random[[factor]]
  mu <- mean_draws(object, NULL, "response", NULL)
  D <- nrow(mu)
  W <- r_eff$W
  q <- ncol(W)
  code <- r_eff$code
  for (a in seq_len(q)) {
    mu <- mu - r_eff$b[, code, a, drop = TRUE] * rep(W[, a], each = D)
  }
  w <- if (is.null(object$weights)) rep(1, length(y)) else object$weights
  r <- sweep(-mu, 2, y, "+")
  sigma2 <- draw_values(object$sigma, object)^2
  levels_used <- sort(unique(code))
  m <- tabulate(code)[levels_used]
  rr <- t(rowsum(t(sweep(r^2, 2, w, "*")), code, reorder = TRUE)) / sigma2
  u <- lapply(seq_len(q), function(a) {
    t(rowsum(t(sweep(r, 2, w * W[, a], "*")), code, reorder = TRUE)) / sigma2
  })
  zz <- lapply(seq_len(q), function(a) lapply(seq_len(q), function(b) {
    as.vector(rowsum(w * W[, a] * W[, b], code, reorder = TRUE))
  }))
  logw <- as.vector(rowsum(log(w), code, reorder = TRUE))
  Sigma <- stack_sigma(r_eff$Sigma[object$kept, , , , drop = FALSE])
  out <- matrix(0, D, length(levels_used))
  for (d in seq_len(D)) {
    S <- matrix(Sigma[d, ], q, q)
    S_inv <- solve(S)
    log_det_S <- as.numeric(determinant(S)$modulus)
    for (g in seq_along(levels_used)) {
      ZAZ <- matrix(vapply(seq_len(q^2), function(k) {
        zz[[(k - 1) %% q + 1]][[(k - 1) %/% q + 1]][g]
      }, 0), q, q) / sigma2[d]
      M <- S_inv + ZAZ
      ug <- vapply(u, function(v) v[d, g], 0)
      quad <- rr[d, g] - sum(ug * solve(M, ug))
      log_det <- log_det_S + as.numeric(determinant(M)$modulus) + m[g] * log(sigma2[d]) -
        logw[g]
      out[d, g] <- -0.5 * (m[g] * log(2 * pi) + log_det + quad)
    }
  }
  dimnames(out) <- list(NULL, r_eff$levels[levels_used])
  out
}

validate_by <- function(by) {
  if (!is.character(by) || length(by) != 1 || is.na(by) || !nzchar(by)) {
    stop("`by` must be \"observation\" or \"subject\" (or a grouping factor's name).",
         call. = FALSE)
  }
  if (by %in% c("obs", "observations")) by <- "observation"
  if (by %in% c("subjects", "group")) by <- "subject"
  by
}

# PSIS-LOO of a log-likelihood matrix with the chains' relative efficiencies; loo's own warning
# about Pareto k is replaced by one that counts the columns and names the remedy.
psis_loo_of <- function(x, ll, by, r_eff, cores, ...) {
  if (is.null(r_eff)) {
    # Relative efficiency is the effective sample size of exp(log-likelihood) over the draws,
    # which does not change when a column is multiplied by a constant: subtracting each column's
    # maximum keeps a subject's joint density from underflowing to 0 in every draw.
    scaled <- exp(sweep(ll, 2, apply(ll, 2, max)))
    r_eff <- loo::relative_eff(scaled, chain_id = x$draw_chain, cores = cores)
  }
  # loo's own warnings about Pareto k are held back: when our warning with its remedy follows,
  # they would only repeat it.
  held <- list()
  res <- withCallingHandlers(
    loo::loo(ll, r_eff = r_eff, cores = cores, ...),
    warning = function(w) {
      if (grepl("pareto", conditionMessage(w), ignore.case = TRUE)) {
        held[[length(held) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    })
  if (!warn_pareto_k(res, by)) for (w in held) warning(w)
  attr(res, "units") <- colnames(ll)
  res
}

# More than two columns past 0.7: a handful can be read as chance, more mean that the PSIS
# estimate is not to be trusted.
warn_pareto_k <- function(res, by) {
  k <- res$diagnostics$pareto_k
  bad <- sum(k > 0.7, na.rm = TRUE)
  if (bad <= 2) return(FALSE)
  unit <- if (by == "observation") "observations" else "subjects"
  remedy <- if (by == "observation") {
    "kfold(fit, K = 10)"
  } else {
    "kfold(fit, group = \"<subject column>\")"
  }
  warning(sprintf(paste0("%d of %d %s have a Pareto k above 0.7, so the PSIS-LOO estimate is ",
                         "unreliable for them. %s refits the model without each fold and needs ",
                         "no importance sampling; more draws (n_draws) lower k a little."),
                  bad, length(k), unit, remedy), call. = FALSE)
  TRUE
}

#' @rdname quorle-compare
#' @exportS3Method loo::loo_compare
loo_compare.quorle <- function(x, ..., by = "observation", model_names = NULL) {
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("loo_compare() needs the loo package: install.packages(\"loo\").", call. = FALSE)
  }
  fits <- list(x, ...)
  written <- vapply(as.list(substitute(list(x, ...)))[-1], function(e) {
    paste(deparse(e, width.cutoff = 60), collapse = " ")
  }, "")
  given <- names(fits)
  if (!is.null(given)) written[given != ""] <- given[given != ""]
  is_fit <- vapply(fits, inherits, logical(1), "quorle")
  if (!all(is_fit)) {
    stop(sprintf(paste0("loo_compare() on fits takes fits from quorle() only; %s is not one ",
                        "(compare loo() results with loo::loo_compare(loo1, loo2) instead)."),
                 paste(written[!is_fit], collapse = ", ")), call. = FALSE)
  }
  if (length(fits) < 2) stop("loo_compare() needs at least two fits.", call. = FALSE)
  if (!is.null(model_names)) {
    if (!is.character(model_names) || length(model_names) != length(fits) ||
        anyDuplicated(model_names)) {
      stop(sprintf("`model_names` must be %d distinct names, one per fit.", length(fits)),
           call. = FALSE)
    }
    written <- model_names
  }
  check_same_data(fits, written)
  loos <- lapply(fits, function(f) loo.quorle(f, by = by))
  names(loos) <- make.unique(written)
  check_same_units(loos, names(loos), by)
  loo::loo_compare(loos)
}

check_same_data <- function(fits, labels) {
  y <- fits[[1]]$y
  for (k in seq_along(fits)[-1]) {
    if (length(fits[[k]]$y) != length(y) || any(fits[[k]]$y != y)) {
      stop(sprintf(paste0("%s and %s were not fitted to the same responses (%d and %d ",
                          "observations): loo_compare() compares fits of the same data."),
                   labels[1], labels[k], length(y), length(fits[[k]]$y)), call. = FALSE)
    }
  }
}

check_same_units <- function(loos, labels, by) {
  units <- lapply(loos, function(l) nrow(l$pointwise))
  same <- vapply(loos, function(l) identical(attr(l, "units"), attr(loos[[1]], "units")), TRUE)
  if (length(unique(unlist(units))) > 1 || !all(same)) {
    stop(sprintf(paste0("With by = \"%s\" the fits' units differ (%s units): their ",
                        "subjects are not the same. Compare by = \"observation\"."), by,
                 paste(sprintf("%s: %d", labels, unlist(units)), collapse = ", ")),
         call. = FALSE)
  }
}

#' @rdname quorle-compare
#' @export
bayes_R2.quorle <- function(object, summary = TRUE, robust = FALSE,
                            probs = c(0.025, 0.975), ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "bayes_R2")
  ypred <- mean_draws(object, NULL, "response", NULL)
  residual <- sweep(-ypred, 2, object$y, "+")
  var_fit <- row_variances(ypred)
  r2 <- var_fit / (var_fit + row_variances(residual))
  r2_summary(r2, summary, robust, probs)
}

#' @rdname quorle-compare
#' @export
loo_R2.quorle <- function(object, summary = TRUE, robust = FALSE,
                          probs = c(0.025, 0.975), ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "loo_R2")
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("loo_R2() needs the loo package: install.packages(\"loo\").", call. = FALSE)
  }
  y <- object$y
  ypred <- mean_draws(object, NULL, "response", NULL)
  ll <- unit_log_lik(object, "observation")
  r_eff <- loo::relative_eff(exp(sweep(ll, 2, apply(ll, 2, max))), chain_id = object$draw_chain)
  psis <- suppressWarnings(loo::psis(-ll, r_eff = r_eff))
  weights <- exp(stats::weights(psis, log = TRUE, normalize = TRUE))
  err_loo <- colSums(ypred * weights) - y
  # Bayesian bootstrap over the observations: Dirichlet(1, ..., 1) weights per draw.
  N <- length(y)
  e <- matrix(stats::rexp(nrow(ypred) * N), nrow(ypred), N)
  wts <- e / rowSums(e)
  var_y <- N / (N - 1) * (as.vector(wts %*% y^2) - as.vector(wts %*% y)^2)
  var_err <- N / (N - 1) * (as.vector(wts %*% err_loo^2) - as.vector(wts %*% err_loo)^2)
  r2_summary(1 - var_err / var_y, summary, robust, probs)
}

row_variances <- function(m) (rowSums(m^2) - rowSums(m)^2 / ncol(m)) / (ncol(m) - 1)

r2_summary <- function(r2, summary, robust, probs) {
  validate_flag(summary, "summary")
  validate_flag(robust, "robust")
  if (!summary) return(r2)
  centre <- if (robust) stats::median(r2) else mean(r2)
  spread <- if (robust) stats::mad(r2) else stats::sd(r2)
  q <- stats::quantile(r2, probs, names = FALSE)
  out <- matrix(c(centre, spread, q), 1,
                dimnames = list("R2", c("Estimate", "Est.Error", sprintf("Q%g", probs * 100))))
  out
}

#' @rdname quorle-compare
#' @exportS3Method loo::kfold
kfold.quorle <- function(x, ..., K = 10, folds = NULL, group = NULL, save_fits = FALSE) {
  check_fit_object(x)
  check_unused_arguments(..., .method = "kfold")
  if (!requireNamespace("loo", quietly = TRUE)) {
    stop("kfold() needs the loo package: install.packages(\"loo\").", call. = FALSE)
  }
  validate_flag(save_fits, "save_fits")
  source <- refit_data(x)
  data <- source$data
  n <- nrow(data)
  fold <- kfold_folds(x, data, K, folds, group)
  K <- as.integer(max(fold))
  spec <- refit_arguments(x, source$n_data)
  subject <- if (x$errors == "compound_symmetry") as.character(x$model[["(subject)"]])
  y <- x$y
  fold_task <- kfold_fold
  futures <- lapply(seq_len(K), function(k) {
    future::future(fold_task(spec, data, source$at_data, fold != k, subject, x$weights, y,
                             x$trials, save_fits), seed = TRUE, packages = "QUORLE")
  })
  results <- lapply(futures, future::value)
  elpd <- numeric(n)
  for (k in seq_len(K)) elpd[fold == k] <- results[[k]]$elpd
  warned <- sum(vapply(results, function(r) r$warned, logical(1)))
  if (warned) {
    warning(sprintf(paste0("%d of %d refits warned that their chains may not have converged; ",
                           "their held-out densities are less certain (raise n_draws and ",
                           "n_burn in the fit's control)."), warned, K), call. = FALSE)
  }
  ll_full <- unit_log_lik(x, "observation")
  lpd <- apply(ll_full, 2, log_mean_exp)
  pointwise <- cbind(elpd_kfold = elpd, p_kfold = lpd - elpd, kfoldic = -2 * elpd)
  rownames(pointwise) <- names(x$fitted.values)
  estimates <- cbind(Estimate = colSums(pointwise),
                     SE = sqrt(n * apply(pointwise, 2, stats::var)))
  out <- list(estimates = estimates, pointwise = pointwise, fold = fold)
  if (save_fits) {
    out$fits <- lapply(results, function(r) r$fit)
    out$omitted <- lapply(seq_len(K), function(k) which(fold == k))
  }
  structure(out, K = K, dims = dim(ll_full), class = c("kfold", "loo"))
}

log_mean_exp <- function(v) {
  top <- max(v)
  top + log(mean(exp(v - top)))
}

# The rows the fit used, from the data it was called with.
refit_data <- function(x) {
  if (!identical(x$design$interface, "formula") || is.null(x$call$data)) {
    stop("kfold() refits the model, which needs a fit made with a formula and `data`.",
         call. = FALSE)
  }
  data <- tryCatch(eval(x$call$data, x$design$env), error = function(e) NULL)
  rows <- names(x$fitted.values)
  if (!is.data.frame(data) || !all(rows %in% rownames(data))) {
    stop(paste0("kfold() could not find the fit's data as it was fitted: the data frame ",
                "named in the call must still exist, with the same rows."), call. = FALSE)
  }
  list(data = data[rows, , drop = FALSE], at_data = match(rows, rownames(data)),
       n_data = nrow(data))
}

# The call's arguments with their values where they can be taken outside the data (so that a
# refit on another process needs nothing from this session's workspace); an argument that
# refers to the data's columns stays an expression, and a vector with one value per row of the
# data (subjects, weights, an offset given as such) is cut to the rows of each refit later.
refit_arguments <- function(x, n_data) {
  args <- as.list(x$call)[-1]
  args$data <- NULL
  # The formula as fitted, whatever expression the call gave it by.
  args[[1]] <- x$formula
  per_row <- character(0)
  for (name in setdiff(names(args), "")) {
    value <- tryCatch(eval(args[[name]], x$design$env), error = function(e) NULL)
    if (is.null(value)) next
    args[name] <- list(value)
    if (is.atomic(value) && length(value) == n_data && n_data > 1) per_row <- c(per_row, name)
  }
  list(args = args, per_row = per_row)
}

kfold_folds <- function(x, data, K, folds, group) {
  n <- nrow(data)
  if (!is.null(group)) {
    if (!is.character(group) || length(group) != 1 || !group %in% names(data)) {
      stop("`group` must name a column of the fit's data.", call. = FALSE)
    }
    if (is.null(folds)) folds <- "grouped"
  }
  if (is.numeric(folds)) {
    if (length(folds) != n || anyNA(folds) || any(folds != round(folds)) || any(folds < 1)) {
      stop(sprintf("`folds` as numbers must give each of the %d observations a fold 1, 2, ....",
                   n), call. = FALSE)
    }
    out <- match(folds, sort(unique(folds)))
  } else {
    folds <- validate_choice(if (is.null(folds)) "random" else folds,
                             c("random", "grouped", "loo"), "folds")
    if (folds != "loo") K <- validate_count(K, "K", min = 2)
    out <- switch(folds,
      loo = seq_len(n),
      random = {
        if (K > n) stop(sprintf("`K` (%d) exceeds the %d observations.", K, n), call. = FALSE)
        loo::kfold_split_random(K, n)
      },
      grouped = {
        if (is.null(group)) stop("folds = \"grouped\" needs `group`.", call. = FALSE)
        levels <- unique(as.character(data[[group]]))
        if (K > length(levels)) {
          stop(sprintf("`K` (%d) exceeds the %d levels of `%s`.", K, length(levels), group),
               call. = FALSE)
        }
        loo::kfold_split_grouped(K, as.character(data[[group]]))
      })
  }
  if (max(out) < 2) stop("kfold() needs at least two folds.", call. = FALSE)
  out
}

# One fold: refit without the held-out rows (`train` indexes the fit's rows, `at_data` maps them
# to the rows of the call's data) and the log predictive density of each held-out row.
kfold_fold <- function(spec, data, at_data, train, subject, weights, y, trials, save_fit) {
  args <- spec$args
  for (name in spec$per_row) args[[name]] <- args[[name]][at_data[train]]
  warned <- FALSE
  fit <- withCallingHandlers(
    do.call(quorle, c(args[1], list(data = data[train, , drop = FALSE]), args[-1])),
    warning = function(w) {
      if (grepl("may not have converged", conditionMessage(w), fixed = TRUE)) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }
    })
  ll <- heldout_log_lik(fit, data[!train, , drop = FALSE], subject[!train], weights[!train],
                        y[!train], trials[!train])
  list(elpd = apply(ll, 2, log_mean_exp), warned = warned, fit = if (save_fit) fit)
}

# Draws x rows matrix of the log density of held-out rows under a fit: given the row's subject
# where the fit saw it (the conditional mean and variance of its correlated error, or its
# random effects), at the population level otherwise (a new level's random effects add their
# variance). Unseen random-effect levels and modifier values beyond the refit's range are what
# held-out folds contain, so predict's warnings about them are not repeated here.
heldout_log_lik <- function(fit, held, subject, weights, y, trials = NULL) {
  family <- fit_family(fit)
  if (!family %in% c("gaussian", "probit", "logit", "negbin")) {
    stop(sprintf("kfold() does not yet score held-out rows of a %s outcome.", family),
         call. = FALSE)
  }
  at <- withCallingHandlers(
    new_points(fit, held, "response", subject, parent.frame(), "average"),
    quorle_outside_range = function(w) invokeRestart("muffleWarning"))
  if (!is.null(fit$random)) {
    at$random <- withCallingHandlers(random_points(fit, at, NULL), warning = function(w) {
      invokeRestart("muffleWarning")
    })
  }
  rows <- seq_len(sum(at$ok))
  w <- if (is.null(weights)) rep(1, length(rows)) else weights
  cond <- if (!is.null(at$subject)) subject_conditionals(fit, at$subject)
  beta <- point_draws(fit, at, rows)
  mu <- response_output(fit, at, beta, rows, "credible", w, cond, TRUE, 0.95, "response")
  if (family == "probit") {
    return(log(ifelse(rep(y, each = nrow(mu)) == 1, mu, 1 - mu)))
  }
  if (family == "logit") {
    n <- if (is.null(trials)) rep(1, length(y)) else trials
    return(matrix(stats::dbinom(rep(round(y * n), each = nrow(mu)), rep(n, each = nrow(mu)), mu,
                                log = TRUE), nrow(mu)))
  }
  if (family == "negbin") {
    size <- draw_values(fit$size, fit)
    return(matrix(stats::dnbinom(rep(y, each = nrow(mu)), size = size, mu = mu, log = TRUE),
                  nrow(mu)))
  }
  sd <- matrix(draw_values(fit$sigma, fit), nrow(mu), ncol(mu))
  if (!is.null(cond)) {
    sd[, cond$seen] <- sd[, cond$seen] * sqrt(cond$var_factor)
  }
  sd <- sweep(sd, 2, sqrt(w), "/")
  if (!is.null(at$random)) {
    sd <- sqrt(sd^2 + random_part(fit, at$random$W, at$random$codes, rows)$extra_var)
  }
  stats::dnorm(matrix(y, nrow(mu), ncol(mu), byrow = TRUE), mu, sd, log = TRUE)
}

#' Convergence diagnostics for bayesplot
#'
#' `rhat()` and `neff_ratio()` give, per monitored quantity of the fit (the error parameters,
#' variance components, the coefficients' averages over the data and the fitted values the
#' summary checks, as in `summary(fit)$convergence`), the rank-normalised R-hat and the bulk
#' effective sample size divided by the number of kept draws, named by quantity, so that
#' [bayesplot::mcmc_rhat()] and [bayesplot::mcmc_neff()] plot them. Quantities the posterior
#' package cannot assess (too few draws, or constant ones) are `NA`.
#'
#' @param object A fit from [quorle()].
#' @param pars Optional names of quantities to keep.
#' @param ... Not used.
#' @return A named numeric vector.
#' @examples
#' if (requireNamespace("bayesplot", quietly = TRUE)) {
#'   set.seed(3)
#'   df <- data.frame(x = rnorm(100), z = runif(100))
#'   df$y <- df$z * df$x + rnorm(100, sd = 0.3)
#'   fit <- quorle(y ~ x | z, data = df, chains = 2,
#'                 control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#'   bayesplot::mcmc_rhat(bayesplot::rhat(fit))
#'   bayesplot::neff_ratio(fit)
#' }
#' @name quorle-convergence
NULL

#' @rdname quorle-convergence
#' @rawNamespace S3method(bayesplot::rhat, quorle)
rhat.quorle <- function(object, pars = NULL, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "rhat")
  diagnostic_vector(object, "rhat", pars)
}

#' @rdname quorle-convergence
#' @exportS3Method bayesplot::neff_ratio
neff_ratio.quorle <- function(object, pars = NULL, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "neff_ratio")
  diagnostic_vector(object, "ess_bulk", pars) / n_kept_draws(object)
}

diagnostic_vector <- function(object, column, pars) {
  conv <- fit_convergence(object)
  out <- stats::setNames(conv[[column]], conv$parameter)
  if (is.null(pars)) return(out)
  unknown <- setdiff(pars, names(out))
  if (!is.character(pars) || length(unknown)) {
    stop(sprintf("`pars` must name monitored quantities (see summary(fit)$convergence); %s %s.",
                 paste(sprintf("`%s`", unknown), collapse = ", "),
                 if (length(unknown) == 1) "is not one" else "are not"), call. = FALSE)
  }
  out[pars]
}
