# Convergence diagnostics with the posterior package: rank-normalised split R-hat and bulk and
# tail effective sample sizes (a single chain is split in two halves for R-hat). Diagnosed are
# sigma, rho, each coefficient's average over the training data and the fitted values at a few
# monitored training rows.

# Kept draws of every diagnosed quantity, each an iterations x chains matrix, named as in
# as_draws_df().
diagnosed_draws <- function(object) {
  chains <- object$chains
  by_chain <- function(x) matrix(x, ncol = chains)
  out <- list()
  if (!is.null(object$sigma)) out$sigma <- object$sigma[object$kept, , drop = FALSE]
  if (!is.null(object$rho)) out$rho <- object$rho[object$kept, , drop = FALSE]
  average <- coefficient_averages(object)
  for (k in seq_len(ncol(average))) {
    out[[sprintf("coef_avg[%s]", object$coef_names[k])]] <- by_chain(average[, k])
  }
  if (!is.null(object$random)) out <- c(out, random_component_draws(object))
  if (!is.null(object$coef_scale)) {
    for (k in seq_len(dim(object$coef_scale)[2])) {
      # iterations x chains, also with one kept draw per chain (dropping would turn the chains
      # into the draws of a single chain)
      out[[sprintf("coef_sd[%s]", object$coef_names[k])]] <-
        matrix(object$coef_scale[object$kept, k, ], ncol = chains)
    }
  }
  if (!is.null(object$monitor)) {
    fitted <- object$monitor$fitted
    for (r in seq_len(ncol(fitted))) {
      out[[sprintf("fitted[%s]", colnames(fitted)[r])]] <- by_chain(fitted[, r])
    }
  }
  out
}

# Per kept draw (all chains, in chain order), each coefficient's average over the training
# rows on the original scale. Fits of earlier versions did not keep them: they are then
# computed from the stored draws or the trees.
coefficient_averages <- function(object) {
  if (!is.null(object$coef_average)) return(object$coef_average)
  draws <- training_coefficient_draws(object)
  average <- matrix(apply(draws, c(1, 3), mean), dim(draws)[1])
  colnames(average) <- object$coef_names
  average
}

chain_diagnostics <- function(object) {
  draws <- diagnosed_draws(object)
  data.frame(parameter = names(draws),
             rhat = vapply(draws, rhat_of, numeric(1)),
             ess_bulk = vapply(draws, ess_of, numeric(1)),
             ess_tail = vapply(draws, ess_of, numeric(1), type = "tail"),
             row.names = NULL)
}

# The posterior package's estimates need a few draws per chain and draws that vary; otherwise
# they are NA, which the summary and the end-of-fit warning explain.
min_diagnosed_draws <- 4

rhat_of <- function(draws) {
  draws <- as.matrix(draws)
  if (nrow(draws) < min_diagnosed_draws || !is_varying(draws)) return(NA_real_)
  posterior::rhat(draws)
}

# posterior caps an effective size at N log10(N) (antithetic chains) and says so each time;
# the cap is kept, the message is not repeated for every quantity.
ess_of <- function(draws, type = c("bulk", "tail")) {
  type <- match.arg(type)
  draws <- as.matrix(draws)
  if (nrow(draws) < min_diagnosed_draws || !is_varying(draws)) return(NA_real_)
  withCallingHandlers(
    if (type == "bulk") posterior::ess_bulk(draws) else posterior::ess_tail(draws),
    warning = function(w) {
      if (grepl("ESS has been capped", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
}

is_varying <- function(draws) all(is.finite(draws)) && diff(range(draws)) > 0

# The quantities the end-of-fit check and the summary's verdict judge: all but the learnt
# coefficient scales. Those are hyperparameters that mix slowly (each is drawn given the leaves,
# the leaves given it) while the coefficient functions they govern mix well; their R-hat and
# effective sizes stay in the table, and in the summary's list when they fall short, without
# calling the fit unconverged.
checked_quantities <- function(diag) diag[!grepl("^coef_sd\\[", diag$parameter), , drop = FALSE]

# Thresholds of the end-of-fit check, the conventions of rstan and brms.
rhat_limit <- 1.01
ess_per_chain <- 100

# Warns when a diagnosed quantity has R-hat above 1.01 or a bulk effective sample size below
# 100 per chain, naming the quantities; also when the draws are too few to judge.
warn_convergence <- function(object) {
  diag <- checked_quantities(object$diagnostics)
  chains <- object$chains
  draws <- object$control$n_draws
  if (draws < min_diagnosed_draws) {
    warning(sprintf(paste0("With %d kept draws per chain convergence cannot be diagnosed (R-hat ",
                           "and effective sample sizes need at least %d). Run more draws ",
                           "(n_draws in quorle_control())."), draws, min_diagnosed_draws),
            call. = FALSE)
    return(invisible(FALSE))
  }
  high <- diag$parameter[!is.na(diag$rhat) & diag$rhat > rhat_limit]
  low <- diag$parameter[!is.na(diag$ess_bulk) & diag$ess_bulk < ess_per_chain * chains]
  if (!length(high) && !length(low)) return(invisible(TRUE))
  name_list <- function(x) {
    shown <- utils::head(x, 6)
    more <- if (length(x) > 6) sprintf(" and %d more", length(x) - 6) else ""
    paste0(paste(shown, collapse = ", "), more)
  }
  problems <- c(
    if (length(high)) sprintf("R-hat above %.2f for %s", rhat_limit, name_list(high)),
    if (length(low)) sprintf("bulk effective sample size below %d (%d per chain) for %s",
                             ess_per_chain * chains, ess_per_chain, name_list(low)))
  warning(sprintf(paste0("The chains may not have converged: %s. Run more draws (n_draws and ",
                         "n_burn in quorle_control()) or more chains, and see ",
                         "summary(fit)$convergence. Set convergence_warning = FALSE in ",
                         "quorle_control() to silence this check."),
                  paste(problems, collapse = "; ")), call. = FALSE)
  invisible(FALSE)
}

#' Posterior draws of a QUORLE fit in the format of the posterior package
#'
#' The kept draws (warm-up excluded) of the quantities whose convergence the fit diagnoses:
#' `sigma`, `rho` (compound-symmetry errors), `coef_avg[name]` (each coefficient's average over
#' the training observations, on the original scale), `coef_sd[name]` (with learnt coefficient
#' scales, `learn_coef_sd = TRUE` in [quorle_prior()]: each coefficient function's prior
#' standard deviation, on the standardised scale) and `fitted[row]` (the fitted value at each
#' monitored training row; see [quorle_control()]), with `random =` the standard deviations
#' `sd[group:column]` and correlations `cor[group:column1,column2]` of the random effects (on
#' the original scale), and besides them `coef_spread[name]`
#' (the standard deviation of each coefficient function over the training observations, on
#' the original scale: how much it varies), with the chain of every draw. The
#' result works with [posterior::summarise_draws()], [posterior::rhat()] and the plots of the
#' bayesplot package, such as `bayesplot::mcmc_trace()`.
#'
#' @param x A fit from [quorle()].
#' @param ... Not used.
#' @return A `draws_array` (iterations x chains x variables; also what `as_draws()` gives), or
#'   the same draws as a `draws_df`, `draws_matrix`, `draws_list` or `draws_rvars`.
#' @examples
#' set.seed(5)
#' df <- data.frame(x = rnorm(100), z = runif(100))
#' df$y <- df$z * df$x + rnorm(100, sd = 0.3)
#' fit <- quorle(y ~ x | z, data = df, chains = 2,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100,
#'                                        convergence_warning = FALSE))
#' draws <- posterior::as_draws_df(fit)
#' posterior::summarise_draws(draws)
#' @name as_draws.quorle
#' @importFrom posterior as_draws as_draws_array as_draws_df as_draws_matrix as_draws_list
#'   as_draws_rvars
NULL

#' @rdname as_draws.quorle
#' @export
as_draws_array.quorle <- function(x, ...) {
  check_fit_object(x)
  check_unused_arguments(..., .method = "as_draws_array")
  draws <- diagnosed_draws(x)
  if (!is.null(x$coef_spread)) {
    for (k in seq_len(ncol(x$coef_spread))) {
      draws[[sprintf("coef_spread[%s]", x$coef_names[k])]] <-
        matrix(x$coef_spread[, k], ncol = x$chains)
    }
  }
  values <- array(unlist(draws, use.names = FALSE),
                  c(nrow(draws[[1]]), ncol(draws[[1]]), length(draws)),
                  dimnames = list(iteration = NULL, chain = NULL, variable = names(draws)))
  posterior::as_draws_array(values)
}

#' @rdname as_draws.quorle
#' @export
as_draws_df.quorle <- function(x, ...) {
  check_unused_arguments(..., .method = "as_draws_df")
  posterior::as_draws_df(as_draws_array.quorle(x))
}

#' @rdname as_draws.quorle
#' @export
as_draws.quorle <- function(x, ...) {
  check_unused_arguments(..., .method = "as_draws")
  as_draws_array.quorle(x)
}

#' @rdname as_draws.quorle
#' @export
as_draws_matrix.quorle <- function(x, ...) {
  check_unused_arguments(..., .method = "as_draws_matrix")
  posterior::as_draws_matrix(as_draws_array.quorle(x))
}

#' @rdname as_draws.quorle
#' @export
as_draws_list.quorle <- function(x, ...) {
  check_unused_arguments(..., .method = "as_draws_list")
  posterior::as_draws_list(as_draws_array.quorle(x))
}

#' @rdname as_draws.quorle
#' @export
as_draws_rvars.quorle <- function(x, ...) {
  check_unused_arguments(..., .method = "as_draws_rvars")
  posterior::as_draws_rvars(as_draws_array.quorle(x))
}

# Under the default prior rho >= 0 (errors = "compound_symmetry"), so a negative within-subject
# correlation shows only as a posterior piled against 0. A rule on the posterior's shape alone
# cannot tell that pile from the half-normal one of a correlation of exactly 0, and with short
# chains it fires on noise; the rule here asks the data directly: the correlation of the
# residuals (response less the posterior mean fit, times sqrt(w)) over all pairs of rows of one
# subject, r = sum_pairs e_j e_k / (P mean(e^2)) for P pairs, is about N(0, 1 / P) when rho is 0,
# and the hint is given when it lies more than 2.5 of those standard errors below 0
# (r sqrt(P) < -2.5, under 1% of fits when rho is 0). The margin above 2 allows for residuals
# of trees that fit subjects' means in part, which are negatively correlated within a subject
# even when the errors are not (small test fits of 20 subjects reached -2.0 and -2.5). Measured
# on 50 and 200 subjects of 4, five seeds each, with 20 and with 200 draws: r sqrt(P) from
# -2.9 to -4.3 (50 subjects) and -5.9 to -7.9 (200) for rho = -0.2, so every fit was told; for
# rho = 0 the lowest was -2.0, and rho = 0.05 and 0.3 stayed above -2. The message is
# NULL when the rule does not hold or cannot apply (negative_rho given, no rho, a binary
# outcome, no subject with two rows).
rho_bound_message <- function(object) {
  if (is.null(object$rho) || isTRUE(object$prior$negative_rho) || is.null(object$sigma)) {
    return(NULL)
  }
  e <- object$residuals
  if (!is.null(object$weights)) e <- e * sqrt(object$weights)
  if (!all(is.finite(e)) || !any(e != 0)) return(NULL)
  sums <- rowsum(cbind(e, e^2, 1), object$subject, reorder = FALSE)
  pairs <- sum(sums[, 3] * (sums[, 3] - 1) / 2)
  if (pairs < 1) return(NULL)
  r <- sum((sums[, 1]^2 - sums[, 2]) / 2) / (pairs * mean(e^2))
  z <- r * sqrt(pairs)
  if (z >= -2.5) return(NULL)
  rho <- as.vector(object$rho[object$kept, ])
  sprintf(paste0("The residuals are negatively correlated within subjects (r = %s over %d ",
                 "pairs of rows, %.1f standard errors below 0), but the default prior keeps ",
                 "rho >= 0, so its posterior piles against 0 (95%% quantile %s): the ",
                 "within-subject correlation may be negative. Refit with prior = ",
                 "quorle_prior(negative_rho = TRUE) to let the data say."),
          format(r, digits = 2), as.integer(pairs), -z,
          format(stats::quantile(rho, 0.95, names = FALSE), digits = 2))
}

warn_rho_bound <- function(object) {
  message <- rho_bound_message(object)
  if (!is.null(message)) warning(message, call. = FALSE)
  invisible(is.null(message))
}
