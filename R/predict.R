#' Predictions and coefficient functions from a QUORLE fit
#'
#' Evaluates the posterior of the coefficient functions, or of the mean response
#' \eqn{\sum_k x_k \beta_k(z)}, at new data (or at the training data when `newdata` is
#' missing). Intervals are credible intervals of these functions; they do not include the
#' error term.
#'
#' @param object A fit from [quorle()].
#' @param newdata A data frame with the modifiers (and, for `type = "response"`, the
#'   covariates). For a fit made with the matrix interface, a list with elements `x` and
#'   `modifiers`. When missing, the training data are used.
#' @param type `"response"` for the mean response, `"coefficients"` for the coefficient
#'   functions.
#' @param level Probability of the credible intervals.
#' @param draws Return the posterior draws instead of summaries.
#' @param ... Unused.
#' @return With `draws = FALSE`: for `"response"` a matrix with columns `fit`, `lower`,
#'   `upper`; for `"coefficients"` an array indexed by observation, coefficient and statistic
#'   (`mean`, `lower`, `upper`). With `draws = TRUE`: a draws x observations matrix, or a
#'   draws x observations x coefficients array.
#' @examples
#' set.seed(3)
#' df <- data.frame(x = rnorm(150), z = runif(150))
#' df$y <- 2 * df$z * df$x + rnorm(150, sd = 0.2)
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' new <- data.frame(x = 1, z = c(0.1, 0.5, 0.9))
#' predict(fit, new)
#' predict(fit, new, type = "coefficients")[, "x", ]
#' @export
predict.quorle <- function(object, newdata, type = c("response", "coefficients"),
                           level = 0.95, draws = FALSE, ...) {
  type <- validate_choice(type, c("response", "coefficients"), "type")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  validate_flag(draws, "draws")
  if (missing(newdata) || is.null(newdata)) {
    beta <- training_coefficient_draws(object)
    X <- object$X
  } else {
    newdata <- as_new_frame(object, newdata)
    codes <- new_modifiers(object$design, newdata)
    beta <- coefficient_draws(object, codes)
    X <- if (type == "response") new_covariates(object$design, newdata, object$scaling)$X
  }
  if (type == "coefficients") {
    if (draws) return(beta)
    a <- (1 - level) / 2
    out <- array(0, c(dim(beta)[2], dim(beta)[3], 3),
                 dimnames = list(NULL, object$coef_names, c("mean", "lower", "upper")))
    out[, , "mean"] <- apply(beta, c(2, 3), mean)
    out[, , "lower"] <- apply(beta, c(2, 3), stats::quantile, a)
    out[, , "upper"] <- apply(beta, c(2, 3), stats::quantile, 1 - a)
    return(out)
  }
  response <- matrix(0, dim(beta)[1], dim(beta)[2])
  for (k in seq_len(dim(beta)[3])) {
    response <- response + sweep(matrix(beta[, , k], dim(beta)[1]), 2, X[, k], "*")
  }
  if (draws) return(response)
  a <- (1 - level) / 2
  cbind(fit = colMeans(response), lower = apply(response, 2, stats::quantile, a),
        upper = apply(response, 2, stats::quantile, 1 - a))
}

# For a fit made with the matrix interface, newdata = list(x = , modifiers = ).
as_new_frame <- function(object, newdata) {
  if (is.data.frame(newdata)) return(newdata)
  if (is.list(newdata) && !is.null(newdata$modifiers)) {
    n <- NROW(newdata$modifiers)
    mods <- matrix_part(newdata$modifiers, "newdata$modifiers", n, numeric_only = FALSE,
                        prefix = "z")
    x <- matrix_part(newdata$x, "newdata$x", n, numeric_only = TRUE)
    return(if (ncol(x)) cbind(x, mods) else mods)
  }
  as.data.frame(newdata)
}

training_coefficient_draws <- function(object) {
  if (!is.null(object$draws)) return(object$draws$coefficients)
  codes <- encode_modifiers(object$design$modifiers, object$design$modifier_data)
  coefficient_draws(object, codes)
}

# Coefficient draws (original scale) at encoded modifiers, from the stored trees of the chosen
# draws.
coefficient_draws <- function(object, codes, which_draws = NULL) {
  if (is.null(object$trees)) {
    stop(paste0("This fit did not keep its trees (keep_trees = FALSE in quorle_control()), so ",
                "it cannot be evaluated at new data."), call. = FALSE)
  }
  trees <- if (is.null(which_draws)) object$trees else object$trees[which_draws]
  single <- max(ncol(codes$Z_cont), ncol(codes$Z_cat)) == 1
  if (single) codes <- duplicate_single(codes, object$design$modifiers)
  beta <- native_predict(trees, object$p, object$control$n_trees, codes$Z_cont, codes$Z_cat)
  if (single) beta <- beta[, 1, , drop = FALSE]
  sc <- object$scaling
  out <- native_rescale_draws(beta, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
  dimnames(out) <- list(NULL, NULL, object$coef_names)
  out
}
