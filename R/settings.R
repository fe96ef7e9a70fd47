#' MCMC settings for a QUORLE fit
#'
#' @param n_trees Number of trees in each coefficient's ensemble.
#' @param n_draws Number of posterior draws kept per chain.
#' @param n_burn Number of warm-up iterations discarded before the first kept draw.
#' @param thin Number of iterations between kept draws.
#' @param keep_draws Keep the per-draw coefficient values and fits at the training (and test)
#'   data. Needed for credible intervals there; costs `n_draws * n * p` numbers.
#' @param keep_trees Keep every sampled tree (as text), which `predict()` needs for new data.
#' @param verbose Print progress (the chain can then be interrupted).
#' @param print_every Iterations between progress lines.
#' @return A list of class `quorle_control`.
#' @seealso [quorle()], [quorle_prior()]
#' @examples
#' quorle_control(n_trees = 20, n_draws = 500, n_burn = 500)
#' @export
quorle_control <- function(n_trees = 50, n_draws = 1000, n_burn = 1000, thin = 1,
                           keep_draws = TRUE, keep_trees = TRUE, verbose = FALSE,
                           print_every = 100) {
  structure(list(n_trees = validate_count(n_trees, "n_trees"),
                 n_draws = validate_count(n_draws, "n_draws"),
                 n_burn = validate_count(n_burn, "n_burn", min = 0),
                 thin = validate_count(thin, "thin"),
                 keep_draws = validate_flag(keep_draws, "keep_draws"),
                 keep_trees = validate_flag(keep_trees, "keep_trees"),
                 verbose = validate_flag(verbose, "verbose"),
                 print_every = validate_count(print_every, "print_every")),
            class = "quorle_control")
}

#' Prior settings for a QUORLE fit
#'
#' The response and the covariates are standardised before the fit, and every setting here
#' refers to that scale. Each coefficient function is a sum of `n_trees` trees whose leaf
#' values are a priori normal with mean `coef_mean / n_trees` and standard deviation
#' `coef_sd / sqrt(n_trees)`, so that the coefficient function itself has prior mean
#' `coef_mean` and standard deviation `coef_sd` at every point.
#'
#' @param coef_sd Prior standard deviation of each coefficient function (standardised scale);
#'   one value, or one per coefficient (by position or name, the intercept being
#'   `"(Intercept)"`).
#' @param coef_mean Prior mean of each coefficient function (standardised scale), recycled like
#'   `coef_sd`.
#' @param sigma_df Degrees of freedom `nu` of the scaled inverse chi-square prior of the error
#'   variance.
#' @param sigma_quantile The prior scale `lambda` is chosen so that the error standard deviation
#'   of a linear least-squares fit of the response on the covariates is this quantile of the
#'   prior of sigma (as in BART).
#' @param sigma_scale Set `lambda` directly instead (standardised scale); overrides
#'   `sigma_quantile`.
#' @param sparse Learn each ensemble's probabilities of splitting on each modifier, with a
#'   sparsity-inducing Dirichlet prior.
#' @param sparse_a,sparse_b Shapes of the Beta prior of the sparsity parameter.
#' @param random_combinations Also propose rules that split a random linear combination of the
#'   continuous modifiers (needs at least two continuous modifiers).
#' @param prob_combination Probability that a proposed rule is such a combination.
#' @param rho_init Starting value of the within-subject correlation (compound-symmetry errors).
#' @return A list of class `quorle_prior`.
#' @seealso [quorle()], [quorle_control()]
#' @examples
#' quorle_prior(coef_sd = c("(Intercept)" = 1, x = 0.5), sparse = TRUE)
#' @export
quorle_prior <- function(coef_sd = 1, coef_mean = 0, sigma_df = 3, sigma_quantile = 0.9,
                         sigma_scale = NULL, sparse = FALSE, sparse_a = 0.5, sparse_b = 1,
                         random_combinations = FALSE, prob_combination = 0.2, rho_init = 0.2) {
  if (!is.numeric(coef_sd) || length(coef_sd) == 0 || anyNA(coef_sd) ||
      any(!is.finite(coef_sd)) || any(coef_sd <= 0)) {
    stop("`coef_sd` must hold positive finite numbers.", call. = FALSE)
  }
  if (!is.numeric(coef_mean) || length(coef_mean) == 0 || anyNA(coef_mean) ||
      any(!is.finite(coef_mean))) {
    stop("`coef_mean` must hold finite numbers.", call. = FALSE)
  }
  if (!is.null(sigma_scale)) validate_number(sigma_scale, "sigma_scale", lower = 0)
  structure(list(coef_sd = coef_sd, coef_mean = coef_mean,
                 sigma_df = validate_number(sigma_df, "sigma_df", lower = 0),
                 sigma_quantile = validate_number(sigma_quantile, "sigma_quantile", 0, 1,
                                                  lower_open = TRUE, upper_open = TRUE),
                 sigma_scale = sigma_scale,
                 sparse = validate_flag(sparse, "sparse"),
                 sparse_a = validate_number(sparse_a, "sparse_a", 0, lower_open = TRUE),
                 sparse_b = validate_number(sparse_b, "sparse_b", 0, lower_open = TRUE),
                 random_combinations = validate_flag(random_combinations, "random_combinations"),
                 prob_combination = validate_number(prob_combination, "prob_combination", 0, 1),
                 rho_init = validate_number(rho_init, "rho_init", 0, 1, lower_open = TRUE,
                                            upper_open = TRUE)),
            class = "quorle_prior")
}

#' @export
print.quorle_control <- function(x, ...) {
  cat("QUORLE MCMC settings\n")
  utils::str(unclass(x), give.head = FALSE, no.list = TRUE)
  invisible(x)
}

#' @export
print.quorle_prior <- function(x, ...) {
  cat("QUORLE prior settings\n")
  utils::str(unclass(x), give.head = FALSE, no.list = TRUE)
  invisible(x)
}
