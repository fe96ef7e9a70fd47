#' Predictions and coefficient functions from a QUORLE fit
#'
#' Evaluates the posterior of the coefficient functions, or of the mean response
#' \eqn{o + \sum_k x_k \beta_k(z)} (with the offset \eqn{o} of the fit evaluated in `newdata`),
#' at new data or, when `newdata` is missing, at the training data.
#'
#' @section Intervals:
#' `interval = "credible"` gives credible intervals of the mean response (or of the
#' coefficients): they describe the uncertainty about the functions and leave out the error
#' term. `interval = "prediction"` gives intervals for new observations: every posterior draw of
#' the mean gets a normal error with that draw's sigma (divided by \eqn{\sqrt{w}} for prediction
#' `weights` w), so the draws come from the posterior predictive distribution. At the training
#' data (no `newdata`) the fit's weights are used, and the intervals are for new responses at
#' the same points. The error draws use R's random number generator: call [set.seed()] first to
#' reproduce them.
#'
#' @section Subjects seen in training (compound symmetry):
#' Under compound-symmetry errors the error of a new observation of a subject seen in training
#' is correlated with that subject's training errors. Give `subject` (as in [quorle()]: a
#' one-sided formula such as `~ id`, a column name of `newdata` or a vector) to predict
#' conditionally on them, as `predict()` on an `nlme::lme` fit with `level = 1` includes the
#' subject's random effect. For subject s with \eqn{m_s} training observations and, in a
#' posterior draw, correlation \eqn{\rho}, error sd \eqn{\sigma} and training residuals
#' \eqn{e_{s1}, \dots, e_{sm_s}} (response minus that draw's fit, times \eqn{\sqrt{w}} for a
#' weighted fit), the new error is normal given them with
#' \deqn{E = \frac{\rho \sum_i e_{si}}{1 + (m_s - 1)\rho}, \qquad
#'       Var = \sigma^2 \left(1 - \frac{m_s \rho^2}{1 + (m_s - 1)\rho}\right).}
#' These follow from the normal conditional distribution: the training errors have covariance
#' \eqn{\sigma^2((1-\rho)I + \rho J)}, whose inverse is
#' \eqn{((1-\rho)^{-1})(I - \rho J / (1 + (m_s - 1)\rho))}, and their covariance with the new
#' error is \eqn{\sigma^2 \rho} each. The mean shift is added to the draw's mean response (so
#' `fit` is the subject's conditional mean, under either interval) and the prediction interval
#' uses the conditional variance. Rows whose subject the fit has not seen, or is `NA`, get the
#' marginal prediction. Under independent errors `subject` has no effect.
#'
#' @section New data:
#' `newdata` must hold every variable the model uses (covariates, modifiers and offset
#' variables for `type = "response"`, modifiers only for `"coefficients"`); variables of the
#' same name elsewhere are never used instead. Transforms fitted on the training data
#' (`poly()`, `splines::ns()`, `scale()`, ...) are applied with their training parameters. A row
#' with a missing value in a variable it needs gives `NA` (with the default `na.action =
#' na.pass`; `na.omit` drops such rows, `na.fail` stops). A level of a categorical modifier or
#' of a factor covariate that the training data did not have is an error naming it, as in
#' [lm()]: recode such rows to a known level (for a modifier with a graph, a neighbouring one)
#' or drop them.
#'
#' @param object A fit from [quorle()].
#' @param newdata A data frame with the modifiers (and, for `type = "response"`, the covariates
#'   and offset variables). For a fit made with the matrix interface, a list with elements `x`,
#'   `modifiers` and, if the fit has an offset, `offset`. When missing, the training data are
#'   used (with `NA` at rows excluded by `na.action = na.exclude`).
#' @param type `"response"` for the mean response, `"coefficients"` for the coefficient
#'   functions.
#' @param interval `"credible"` (for the mean response or the coefficients) or `"prediction"`
#'   (for new observations; `type = "response"` only). See the section Intervals.
#' @param level Probability of the intervals.
#' @param draws Return the posterior (or, with `interval = "prediction"`, posterior predictive)
#'   draws instead of summaries.
#' @param subject Subjects of the rows of `newdata`, for conditional predictions under
#'   compound-symmetry errors (see the section on subjects).
#' @param weights Prediction weights for `interval = "prediction"`: one positive number, one per
#'   row, or a one-sided formula evaluated in `newdata`. The new error has variance
#'   \eqn{\sigma^2 / w}.
#' @param na.action How rows of `newdata` with missing values are handled: `na.pass` (default,
#'   `NA` in the result), `na.exclude` (the same), `na.omit` (dropped) or `na.fail` (an error).
#' @param ... Not used: any argument given here is an error that names it.
#' @return With `draws = FALSE`: for `"response"` a matrix with columns `fit`, `lower`,
#'   `upper`; for `"coefficients"` an array indexed by observation, coefficient and statistic
#'   (`mean`, `lower`, `upper`). With `draws = TRUE`: a draws x observations matrix, or a
#'   draws x observations x coefficients array. Observations carry the row names of `newdata`
#'   (or of the training data).
#' @examples
#' set.seed(3)
#' df <- data.frame(x = rnorm(150), z = runif(150))
#' df$y <- 2 * df$z * df$x + rnorm(150, sd = 0.2)
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' new <- data.frame(x = 1, z = c(0.1, 0.5, 0.9))
#' predict(fit, new)
#' predict(fit, new, interval = "prediction")
#' predict(fit, new, type = "coefficients")[, "x", ]
#' @export
predict.quorle <- function(object, newdata, type = c("response", "coefficients"),
                           interval = c("credible", "prediction"), level = 0.95,
                           draws = FALSE, subject = NULL, weights = NULL,
                           na.action = stats::na.pass, ...) {
  check_unused_arguments(..., .method = "predict")
  type <- validate_choice(type, c("response", "coefficients"), "type")
  interval <- validate_choice(interval, c("credible", "prediction"), "interval")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  validate_flag(draws, "draws")
  if (type == "coefficients" && interval == "prediction") {
    stop("Prediction intervals are for new responses: use them with type = \"response\".",
         call. = FALSE)
  }
  na_mode <- na_handling(na.action)
  at <- if (missing(newdata) || is.null(newdata)) {
    training_points(object, type, subject)
  } else {
    new_points(object, as_new_frame(object, newdata), type, subject, parent.frame())
  }
  if (na_mode == "fail" && !at$training && !all(at$ok)) {
    stop(sprintf("`newdata` has %d rows with missing values (na.action = na.fail).",
                 sum(!at$ok)), call. = FALSE)
  }
  out <- if (type == "coefficients") {
    coefficient_output(object, at$beta, draws, level)
  } else {
    response_output(object, at, interval, weights, draws, level)
  }
  keep <- if (na_mode == "omit") at$ok else rep(TRUE, length(at$ok))
  finish_rows(out, at, keep, draws, type)
}

na_handling <- function(na.action) {
  for (mode in c("pass", "exclude", "omit", "fail")) {
    fun <- get(paste0("na.", mode), envir = asNamespace("stats"))
    if (identical(na.action, fun) || identical(na.action, paste0("na.", mode))) return(mode)
  }
  stop("`na.action` must be na.pass, na.exclude, na.omit or na.fail.", call. = FALSE)
}

# The training data as prediction points.
training_points <- function(object, type, subject) {
  if (!is.null(subject)) {
    stop(paste0("`subject` needs `newdata`: give the rows to predict with their subjects ",
                "(rows of training subjects are predicted given those subjects' residuals)."),
         call. = FALSE)
  }
  ok <- rep(TRUE, object$n)
  row_names <- names(object$fitted.values)
  excluded <- object$na.action
  if (inherits(excluded, "exclude")) {
    # Rows dropped by na.exclude come back as NA, as predict.lm() gives them.
    ok <- rep(TRUE, object$n + length(excluded))
    ok[excluded] <- FALSE
    full <- character(length(ok))
    full[ok] <- row_names
    full[excluded] <- names(excluded)
    row_names <- full
  }
  list(ok = ok, row_names = row_names, beta = training_coefficient_draws(object), X = object$X,
       offset = object$offset, weights = object$weights, training = TRUE)
}

new_points <- function(object, newdata, type, subject, env) {
  if (is.null(object$trees)) {
    stop(paste0("This fit did not keep its trees (keep_trees = FALSE in quorle_control()), so ",
                "it cannot be evaluated at new data."), call. = FALSE)
  }
  new <- new_model_data(object$design, newdata, covariates = type == "response")
  n_draws <- length(object$trees)
  beta <- if (any(new$ok)) {
    coefficient_draws(object, new$codes)
  } else {
    array(0, c(n_draws, 0, object$p))
  }
  at <- list(ok = new$ok, row_names = new$row_names, beta = beta, X = new$X,
             offset = new$offset, newdata = newdata, training = FALSE)
  if (!is.null(subject)) {
    values <- subject_vector(subject, newdata, env)
    if (length(values) != nrow(newdata)) {
      stop("`subject` must have one entry per row of `newdata`.", call. = FALSE)
    }
    at$subject <- values[new$ok]
  }
  at
}

coefficient_output <- function(object, beta, draws, level) {
  dimnames(beta) <- list(NULL, NULL, object$coef_names)
  if (draws) return(beta)
  a <- (1 - level) / 2
  out <- array(0, c(dim(beta)[2], dim(beta)[3], 3),
               dimnames = list(NULL, object$coef_names, c("mean", "lower", "upper")))
  if (!dim(beta)[2]) return(out)
  out[, , "mean"] <- apply(beta, c(2, 3), mean)
  out[, , "lower"] <- apply(beta, c(2, 3), stats::quantile, a)
  out[, , "upper"] <- apply(beta, c(2, 3), stats::quantile, 1 - a)
  out
}

response_output <- function(object, at, interval, weights, draws, level) {
  beta <- at$beta
  response <- mean_response(beta, at$X, at$offset)
  w <- prediction_weights(weights, at)
  cond <- if (!is.null(at$subject)) subject_conditionals(object, at$subject)
  if (!is.null(cond)) {
    response[, cond$seen] <- response[, cond$seen] +
      sweep(cond$shift, 2, sqrt(w[cond$seen]), "/")
  }
  if (interval == "prediction" && ncol(response)) {
    sd <- matrix(as.vector(object$sigma[object$kept, ]), nrow(response), ncol(response))
    if (!is.null(cond)) sd[, cond$seen] <- sd[, cond$seen] * sqrt(cond$var_factor)
    sd <- sweep(sd, 2, sqrt(w), "/")
    response <- response + sd * stats::rnorm(length(sd))
  }
  if (draws) return(response)
  a <- (1 - level) / 2
  cbind(fit = colMeans(response), lower = apply(response, 2, stats::quantile, a),
        upper = apply(response, 2, stats::quantile, 1 - a))
}

# Draws x rows matrix of the mean response: covariates times coefficient draws, plus offset.
mean_response <- function(beta, X, offset) {
  response <- matrix(0, dim(beta)[1], dim(beta)[2])
  if (!ncol(response)) return(response)
  for (k in seq_len(dim(beta)[3])) {
    response <- response + sweep(matrix(beta[, , k], dim(beta)[1]), 2, X[, k], "*")
  }
  if (any(offset != 0)) response <- sweep(response, 2, offset, "+")
  response
}

prediction_weights <- function(weights, at) {
  n <- sum(at$ok)
  if (is.null(weights)) {
    return(if (at$training && !is.null(at$weights)) at$weights else rep(1, n))
  }
  if (inherits(weights, "formula")) {
    if (at$training) stop("`weights` as a formula needs `newdata`.", call. = FALSE)
    weights <- eval(weights[[length(weights)]], at$newdata, environment(weights))
  }
  total <- length(at$ok)
  if (!is.numeric(weights) || !(length(weights) %in% c(1, total))) {
    stop(sprintf("`weights` must be one number or one per row (%d).", total), call. = FALSE)
  }
  if (length(weights) == total) weights <- weights[at$ok]
  validate_weights(rep_len(weights, n), "weights")
}

# Places per-row results computed for the complete rows into results with NA at the other rows,
# names the rows, pads rows excluded from the fit (na.exclude) for training predictions, and
# drops rows for na.omit.
finish_rows <- function(out, at, keep, draws, type) {
  along <- if (draws) 2 else 1
  index <- rep(NA_integer_, length(at$ok))
  index[at$ok] <- seq_len(sum(at$ok))
  out <- take_rows(out, index[keep], along)
  names_of <- at$row_names[keep]
  dn <- dimnames(out)
  if (is.null(dn)) dn <- vector("list", length(dim(out)))
  dn[[along]] <- names_of
  dimnames(out) <- dn
  out
}

take_rows <- function(x, index, along) {
  idx <- lapply(dim(x), seq_len)
  idx[[along]] <- index
  dn <- dimnames(x)
  out <- do.call(`[`, c(list(x), idx, list(drop = FALSE)))
  if (!is.null(dn)) {
    dn[along] <- list(NULL)
    dimnames(out) <- dn
  }
  out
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

# For new rows of training subjects under compound symmetry: per draw, the mean of the new
# (weight-scaled) error given the subject's training residuals, and the factor by which its
# variance falls below sigma^2 (see the help page for the formula).
subject_conditionals <- function(object, subject) {
  if (object$errors != "compound_symmetry") {
    warning("`subject` has no effect with independent errors.", call. = FALSE)
    return(NULL)
  }
  code <- match(as.character(subject), object$subject_levels)
  seen <- which(!is.na(code))
  if (!length(seen)) return(NULL)
  sums <- t(rowsum(t(training_residual_draws(object)), object$subject, reorder = TRUE))
  m <- tabulate(object$subject + 1L, nbins = length(object$subject_levels))[code[seen]]
  rho <- as.vector(object$rho[object$kept, ])
  denom <- 1 + outer(rho, m - 1)
  list(seen = seen, shift = rho * sums[, code[seen], drop = FALSE] / denom,
       var_factor = 1 - outer(rho^2, m) / denom)
}

# Draws x observations matrix of the training residuals, times sqrt(w) for a weighted fit: the
# errors whose correlation is rho.
training_residual_draws <- function(object) {
  fitted <- if (!is.null(object$draws)) {
    object$draws$fitted
  } else {
    mean_response(training_coefficient_draws(object), object$X, object$offset)
  }
  residuals <- sweep(-fitted, 2, object$y, "+")
  if (!is.null(object$weights)) residuals <- sweep(residuals, 2, sqrt(object$weights), "*")
  residuals
}
