# Convergence diagnostics with the posterior package: rank-normalised split R-hat and bulk and
# tail effective sample sizes (Vehtari et al. 2021) over the chains, on what the summary and the
# plots report: sigma, rho, each coefficient's average over the training data, the constant
# coefficients, the random effects' scales, each coefficient function at the monitored training
# rows, and the fitted values at those rows and at the rows on which the chains disagree most.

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
  for (k in seq_len(if (is.null(object$constant)) 0 else ncol(object$constant))) {
    out[[sprintf("constant[%s]", colnames(object$constant)[k])]] <- by_chain(object$constant[, k])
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
  c(out, row_draws(object))
}

# The coefficient functions at the monitored rows, and the fitted values and coefficients at the
# rows whose fits the chains disagree on most, from the kept trees (or draws). A fit that kept
# neither has only its monitored fits diagnosed.
row_draws <- function(object) {
  monitored <- object$monitor$rows
  hardest <- setdiff(object$monitor$hardest, monitored)
  rows <- c(monitored, hardest)
  if (!length(rows) || (is.null(object$trees) && is.null(object$draws))) return(list())
  beta <- training_coefficient_draws(object, rows)
  names_of <- names(object$fitted.values)[rows]
  by_chain <- function(x) matrix(x, ncol = object$chains)
  out <- list()
  hard <- which(rows %in% hardest)
  # The monitored rows' fits come from the chain; those of the hardest rows are made here, where
  # the trees give them: not with random effects, which the fit includes, nor for a binary
  # outcome with correlated errors, whose probability depends on the subject's other errors.
  # (A binary fit's probability is the family's mean of the linear predictor.)
  trees_fit <- is.null(object$random) &&
    (identical(fit_family(object), "gaussian") || identical(object$errors, "independent"))
  if (length(hard) && trees_fit) {
    fit <- mean_response(beta[, hard, , drop = FALSE], object$X[rows[hard], , drop = FALSE],
                         object$offset[rows[hard]]) +
      constant_response(object, object$X_const, rows[hard])
    fit <- fit_family_record(object)$latent_mean(fit, NULL, NULL)
    for (r in seq_along(hard)) {
      out[[sprintf("fitted[%s]", names_of[hard[r]])]] <- by_chain(fit[, r])
    }
  }
  for (r in seq_along(rows)) {
    for (k in seq_len(object$p)) {
      out[[sprintf("coef[%s,%s]", object$coef_names[k], names_of[r])]] <- by_chain(beta[, r, k])
    }
  }
  out
}

# The training rows whose fits the chains disagree on most: the largest ratios of the pooled to
# the within-chain posterior variance of the fit (the classic R-hat of Gelman and Rubin, from
# each chain's mean and sum of squared deviations, which the chains keep for every row). Only
# to choose rows: their draws are then judged by the rank-normalised diagnostics.
hardest_rows <- function(runs, n_rows = 3) {
  chains <- length(runs)
  nd <- nrow(runs[[1]]$coef_average)
  if (chains < 2 || nd < min_diagnosed_draws) return(integer())
  means <- vapply(runs, function(r) r$fit_train_mean[, 1], 
                  numeric(nrow(runs[[1]]$fit_train_mean)))
  within <- Reduce(`+`, lapply(runs, function(r) r$fit_train_ssd[, 1])) / (chains * (nd - 1))
  means <- matrix(means, ncol = chains)
  between <- apply(means, 1, stats::var)
  ratio <- ((nd - 1) / nd * within + between) / within
  ratio[!is.finite(ratio) | within <= 0] <- NA
  if (all(is.na(ratio))) return(integer())
  utils::head(order(ratio, decreasing = TRUE, na.last = NA), n_rows)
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

# Two levels. Reporting (Vehtari et al. 2021): R-hat at most 1.01, and bulk and tail effective
# sizes of at least 100 per chain, which also makes R-hat and the effective sizes themselves
# reliable. Warning: R-hat above 1.05, where the chains visibly disagree (the pooled posterior
# variance is 10% above the within-chain one), or an effective size below 100 over all chains,
# where the Monte Carlo error of a posterior mean exceeds a tenth of the posterior standard
# deviation and that of a 95% limit about a fifth: numbers that move visibly between reruns.
rhat_limit <- 1.01
ess_per_chain <- 100
rhat_warn <- 1.05
ess_warn <- 100

# Each checked quantity's standing: "ok" (at the reporting level), "short" (between the two
# levels), "poor" (past the warning level) or NA (not assessed).
convergence_standing <- function(diag, chains) {
  assessed <- !is.na(diag$rhat)
  rhat <- ifelse(assessed, diag$rhat, 1)
  bulk <- ifelse(is.na(diag$ess_bulk), Inf, diag$ess_bulk)
  tail <- ifelse(is.na(diag$ess_tail), Inf, diag$ess_tail)
  poor <- rhat > rhat_warn | bulk < ess_warn | tail < ess_warn
  short <- rhat > rhat_limit | bulk < ess_per_chain * chains | tail < ess_per_chain * chains
  standing <- ifelse(poor, "poor", ifelse(short, "short", "ok"))
  standing[!assessed] <- NA_character_
  standing
}

# How a quantity falls short, in the figures that do: "R-hat 1.12, tail ESS 61".
shortfall <- function(row, chains, rhat_at, ess_at) {
  parts <- c(
    if (!is.na(row$rhat) && row$rhat > rhat_at) sprintf("R-hat %.2f", row$rhat),
    # Rounded down, so that a shortfall never reads as the limit itself.
    if (!is.na(row$ess_bulk) && row$ess_bulk < ess_at) {
      sprintf("bulk ESS %.0f", floor(row$ess_bulk))
    },
    if (!is.na(row$ess_tail) && row$ess_tail < ess_at) {
      sprintf("tail ESS %.0f", floor(row$ess_tail))
    })
  paste(parts, collapse = ", ")
}

# The quantities past the warning level, worst first (by R-hat, then by the smaller effective
# size), each with its figures: "fitted[12] (R-hat 1.21), sigma (R-hat 1.07, bulk ESS 80)".
poor_quantities <- function(diag, chains, shown = 6) {
  standing <- convergence_standing(diag, chains)
  poor <- diag[!is.na(standing) & standing == "poor", , drop = FALSE]
  if (!nrow(poor)) return(character())
  ess <- pmin(poor$ess_bulk, poor$ess_tail, na.rm = TRUE)
  poor <- poor[order(-poor$rhat, ess), , drop = FALSE]
  vapply(seq_len(nrow(poor)), function(i) {
    sprintf("%s (%s)", poor$parameter[i], shortfall(poor[i, ], chains, rhat_warn, ess_warn))
  }, "")
}

# Warns when a reported quantity is past the warning level, naming the quantities worst first
# with their R-hat and effective sizes; also when the draws are too few to judge.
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
  poor <- poor_quantities(diag, chains)
  if (!length(poor)) return(invisible(TRUE))
  listed <- paste0(paste(utils::head(poor, 6), collapse = ", "),
                   if (length(poor) > 6) sprintf(" and %d more", length(poor) - 6) else "")
  where <- if (chains > 1) "The chains disagree or mix too slowly" else
    "The chain mixes too slowly (its two halves disagree, or it has few effective draws)"
  warning(sprintf(paste0("%s on %d of the %d reported quantities, so their estimates may be ",
                         "off: %s (warned at R-hat above %.2f or an effective sample size below ",
                         "%d). Run more iterations (n_draws and n_burn in quorle_control())%s, ",
                         "and see summary(fit)$convergence. Set convergence_warning = FALSE in ",
                         "quorle_control() to silence this check."),
                  where, length(poor), nrow(diag), listed, rhat_warn, ess_warn,
                  if (chains > 1) "" else " and several chains (chains = 4)"),
          call. = FALSE)
  invisible(FALSE)
}

#' Posterior draws of a QUORLE fit in the format of the posterior package
#'
#' The kept draws (warm-up excluded) of the quantities whose convergence the fit diagnoses:
#' `sigma`, `rho` (compound-symmetry errors), `coef_avg[name]` (each coefficient's average over
#' the training observations, on the original scale), `coef_sd[name]` (with learnt coefficient
#' scales, `learn_coef_sd = TRUE` in [quorle_prior()]: each coefficient function's prior
#' standard deviation, on the standardised scale), `fitted[row]` (the fitted value at each
#' monitored training row, see [quorle_control()], and at the rows whose fits the chains
#' disagree on most) and `coef[name,row]` (each coefficient function at those rows; fits that
#' kept their trees or draws), with `random =` the standard deviations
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
