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
#' @section Binary outcomes:
#' For a fit with `family = binomial(link = "probit")`, `type = "response"` summarises the
#' posterior of the probability \eqn{\Phi(\eta)} (its posterior mean in `fit`, with
#' credible limits), and `type = "link"` that of the linear predictor \eqn{\eta}. With
#' compound-symmetry errors and `subject`, a row of a subject seen in training gets the
#' probability given that subject's latent errors in each draw,
#' \eqn{\Phi((\eta + E) / \sqrt{Var})} with `E` and `Var` as in the section on subjects
#' (sigma = 1, the latent training errors in place of the residuals), and `"link"` gives
#' \eqn{\eta + E}. Prediction intervals do not apply to a 0/1 outcome and are refused.
#'
#' @section New data:
#' `newdata` must hold every variable the model uses (covariates, modifiers and offset
#' variables for `type = "response"`, modifiers only for `"coefficients"`); variables of the
#' same name elsewhere are never used instead. Transforms fitted on the training data
#' (`poly()`, `splines::ns()`, `scale()`, ...) are applied with their training parameters. A row
#' with a missing value in a variable it needs gives `NA` (with the default `na.action =
#' na.pass`; `na.omit` drops such rows, `na.fail` stops). A level of a factor covariate that
#' the training data did not have is an error naming it, as in [lm()].
#'
#' @section Beyond the training range:
#' Trees split a continuous modifier only between values seen in training, so every
#' coefficient function is constant beyond the smallest and the largest training value of
#' each modifier: at a point outside that range it equals the function at the nearest edge,
#' and its credible interval is that of the edge. The intervals do not widen with the distance
#' from the data, as those of a linear or spline model would: they describe the fitted
#' functions, not the uncertainty of extrapolating them. Predictions far outside the training
#' range rest on the assumption that the coefficients stay as they are at the edge; check how
#' far new data reach (for example with `range()` against the training data) before relying
#' on them. An unseen level of a categorical modifier is treated as described next.
#'
#' @section Levels of a categorical modifier not seen in training:
#' With `new_levels = "average"` (the default) a row whose categorical modifier has a level the
#' fit never saw gets the population-level answer, with a warning that names the levels: at
#' every split on that modifier in every tree the row follows both sides, and the two results
#' are averaged with weights proportional to the numbers of training observations that went
#' each way at that node (equal weights at a node that no training observation reached). Splits
#' on other modifiers route the row as usual. The result is the coefficient averaged over the
#' known levels in the proportions in which training observations like this row have them, in
#' the spirit of `lme4`'s `allow.new.levels`, which predicts a new group at the population
#' level. Intervals hold the posterior uncertainty of that average, not the spread between
#' levels; for a modifier with a graph the new level's neighbours are not used.
#' `new_levels = "error"` stops instead, naming the levels: recode such rows to a known level
#' (for a modifier with a graph, a neighbouring one) or drop them.
#'
#' @param object A fit from [quorle()].
#' @param newdata A data frame with the modifiers (and, for `type = "response"`, the covariates
#'   and offset variables). For a fit made with the matrix interface, a list with elements `x`,
#'   `modifiers` and, if the fit has an offset, `offset`. When missing, the training data are
#'   used (with `NA` at rows excluded by `na.action = na.exclude`).
#' @param type `"response"` for the mean response (for a binary outcome, the probability of a
#'   1), `"link"` for the linear predictor (for a binary outcome, on the probit scale; the same
#'   as `"response"` for a Gaussian one), `"coefficients"` for the coefficient functions (for a
#'   binary outcome, on the probit scale).
#' @param interval `"credible"` (for the mean response or the coefficients) or `"prediction"`
#'   (for new observations; `type = "response"` only). See the section Intervals.
#' @param level Probability of the intervals.
#' @param draws Return the posterior (or, with `interval = "prediction"`, posterior predictive)
#'   draws instead of summaries.
#' @param random For fits with random effects: `NULL` (the default) predicts each row given
#'   the random effects of its levels when they were seen in training (and at the population
#'   level otherwise, with a warning naming the unseen levels or counting the rows whose level
#'   is missing); `NA` predicts every row at the
#'   population level, for which `newdata` needs the variables of the random-effect columns
#'   (slopes) but not the grouping factors. At the population level, prediction intervals include the random
#'   effects' variance \eqn{w' \Sigma w}, and a binary outcome's probability is averaged over
#'   them, \eqn{\Phi(\eta / \sqrt{1 + w' \Sigma w})}.
#' @param subject Subjects of the rows of `newdata`, for conditional predictions under
#'   compound-symmetry errors (see the section on subjects); for `type = "response"` or
#'   `"link"` only, since the coefficient functions do not depend on the subject.
#' @param weights Prediction weights for `interval = "prediction"`: one positive number, one per
#'   row, or a one-sided formula evaluated in `newdata`. The new error has variance
#'   \eqn{\sigma^2 / w}.
#' @param na.action How rows of `newdata` with missing values are handled: `na.pass` (default,
#'   `NA` in the result), `na.exclude` (the same), `na.omit` (dropped) or `na.fail` (an error).
#' @param new_levels What a level of a categorical modifier that the training data did not
#'   have gives: `"average"` the population-level prediction, with a warning, or `"error"` an
#'   error naming it (see the section on levels not seen in training).
#' @param re.form,allow.new.levels lme4's names, accepted as synonyms: `re.form = NA` (or
#'   `~ 0`) is `random = NA` and `re.form = NULL` is `random = NULL` (a formula choosing some of
#'   the random terms is refused); `allow.new.levels = TRUE` is what `predict()` does by
#'   default (a level of a grouping factor or of a categorical modifier not seen in training
#'   is predicted at the population level, with a warning), and `FALSE` stops instead, naming
#'   the levels, as lme4 does (for modifiers the same as `new_levels = "error"`).
#' @param ... Not used: any argument given here is an error that names it.
#' @return With `draws = FALSE`: for `"response"` a matrix with columns `fit` (the posterior
#'   mean of the mean response, under either interval), `lower` and `upper`; for `"coefficients"` an array indexed by observation, coefficient and statistic
#'   (`mean`, `lower`, `upper`). With `draws = TRUE`: a draws x observations matrix, or a
#'   draws x observations x coefficients array. Observations carry the row names of `newdata`
#'   (or of the training data).
#' @examples
#' set.seed(3)
#' df <- data.frame(x = rnorm(150), z = runif(150))
#' df$y <- 2 * df$z * df$x + rnorm(150, sd = 0.2)
#' # Short chains keep the example quick; they do not converge, and the fit warns so.
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' new <- data.frame(x = 1, z = c(0.1, 0.5, 0.9))
#' predict(fit, new)
#' predict(fit, new, interval = "prediction")
#' predict(fit, new, type = "coefficients")[, "x", ]
#' @export
predict.quorle <- function(object, newdata, type = c("response", "link", "coefficients"),
                           interval = c("credible", "prediction"), level = 0.95,
                           draws = FALSE, subject = NULL, weights = NULL,
                           na.action = stats::na.pass, random = NULL,
                           new_levels = c("average", "error"), re.form, allow.new.levels,
                           ...) {
  check_unused_arguments(..., .method = "predict")
  check_fit_object(object)
  if (!missing(re.form)) random <- random_from_re_form(re.form, random, !missing(random))
  unseen_groups <- "population"
  if (!missing(allow.new.levels)) {
    validate_flag(allow.new.levels, "allow.new.levels")
    implied <- if (allow.new.levels) "average" else "error"
    if (!missing(new_levels) && !identical(new_levels, implied)) {
      stop(sprintf(paste0("`allow.new.levels = %s` and `new_levels = \"%s\"` disagree: give ",
                          "one of them."), allow.new.levels, new_levels[1]), call. = FALSE)
    }
    new_levels <- implied
    if (!allow.new.levels) unseen_groups <- "error"
  }
  type <- validate_choice(type, c("response", "link", "coefficients"), "type")
  interval <- validate_choice(interval, c("credible", "prediction"), "interval")
  record <- fit_family_record(object)
  if (!record$error_scale && is.null(record$predictive) && interval == "prediction") {
    stop(paste0("Prediction intervals are for a Gaussian response. A binary outcome's ",
                "prediction is its probability (type = \"response\"), whose credible ",
                "interval interval = \"credible\" gives; posterior_predict(fit, newdata) draws ",
                "new 0/1 outcomes there (simulate() at the training data)."),
         call. = FALSE)
  }
  if (type == "link" && interval == "prediction") {
    stop("Prediction intervals are for new responses: use them with type = \"response\".",
         call. = FALSE)
  }
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  validate_flag(draws, "draws")
  if (!is.null(weights) && interval != "prediction" || !is.null(weights) &&
      !is.null(record$predictive) && is.null(record$trials)) {
    stop(paste0("`weights` are prediction weights: they scale the variance of a new ",
                "observation's error for interval = \"prediction\" and change nothing else. ",
                "Drop them, or ask for prediction intervals of a Gaussian response."),
         call. = FALSE)
  }
  if (type == "coefficients" && interval == "prediction") {
    stop("Prediction intervals are for new responses: use them with type = \"response\".",
         call. = FALSE)
  }
  if (type == "coefficients" && !is.null(subject)) {
    stop(paste0("`subject` applies to type = \"response\" or \"link\": the coefficient ",
                "functions are the same for every subject, whose training errors shift only ",
                "the mean response."), call. = FALSE)
  }
  na_mode <- na_handling(na.action)
  new_levels <- validate_choice(new_levels, c("average", "error"), "new_levels")
  at <- if (missing(newdata) || is.null(newdata)) {
    training_points(object, type, subject)
  } else {
    new_points(object, as_new_frame(object, newdata),
               if (type == "coefficients") type else "response", subject, parent.frame(),
               new_levels)
  }
  if (na_mode == "fail" && !at$training && !all(at$ok)) {
    stop(sprintf("`newdata` has %d rows with missing values (na.action = na.fail).",
                 sum(!at$ok)), call. = FALSE)
  }
  if (!is.null(object$random) && type != "coefficients") {
    at$random <- random_points(object, at, random, unseen_groups)
  } else if (!is.null(random) && !identical(random, NA)) {
    stop("`random` must be NULL or NA.", call. = FALSE)
  }
  out <- if (type == "coefficients") {
    by_row_blocks(object, at, draws, function(beta, rows) {
      coefficient_output(object, beta, draws, level)
    })
  } else {
    w <- if (is.null(record$predictive)) prediction_weights(weights, at) else {
      prediction_trials(object, weights, at)
    }
    cond <- if (!is.null(at$subject)) subject_conditionals(object, at$subject)
    by_row_blocks(object, at, draws, function(beta, rows) {
      response_output(object, at, beta, rows, interval, w, cond, draws, level, type)
    })
  }
  keep <- if (na_mode == "omit") at$ok else rep(TRUE, length(at$ok))
  finish_rows(out, at, keep, draws, type)
}

# Runs `output(beta, rows)` on the coefficient draws of the complete rows. Summaries are made a
# block of rows at a time, so that the draws held at once stay near 4 million numbers however
# many rows are predicted; the blocks visit the rows in order, so random numbers are drawn in
# the same order as for all rows at once. Draws requested as such are made in one piece.
by_row_blocks <- function(object, at, draws, output) {
  n <- sum(at$ok)
  size <- if (draws) max(n, 1) else max(1, floor(4e6 / (n_kept_draws(object) * object$p)))
  blocks <- split(seq_len(n), ceiling(seq_len(n) / size))
  if (!length(blocks)) blocks <- list(integer(0))
  pieces <- lapply(blocks, function(rows) output(point_draws(object, at, rows), rows))
  if (length(pieces) == 1) return(pieces[[1]])
  if (is.matrix(pieces[[1]])) return(do.call(rbind, pieces))
  bind_rows_3d(pieces)
}

bind_rows_3d <- function(pieces) {
  d <- dim(pieces[[1]])
  out <- array(0, c(sum(vapply(pieces, nrow, integer(1))), d[2], d[3]),
               dimnames = list(NULL, dimnames(pieces[[1]])[[2]], dimnames(pieces[[1]])[[3]]))
  start <- 0
  for (piece in pieces) {
    out[start + seq_len(nrow(piece)), , ] <- piece
    start <- start + nrow(piece)
  }
  out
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
  list(ok = ok, row_names = row_names, X = object$X, X_const = object$X_const,
       offset = object$offset, weights = object$weights, training = TRUE)
}

new_points <- function(object, newdata, type, subject, env, new_levels = "error") {
  if (object$p > 0) require_trees(object, "Values at new data are")
  new <- new_model_data(object$design, newdata, covariates = type == "response", new_levels)
  warn_unseen_levels(attr(new$codes, "unseen"))
  warn_outside_range(object$design$modifiers, new$columns)
  at <- list(ok = new$ok, row_names = new$row_names, codes = new$codes, X = new$X,
             X_const = new$X_const, offset = new$offset, newdata = newdata, training = FALSE)
  if (!is.null(subject)) {
    values <- subject_vector(subject, newdata, env, "newdata")
    if (length(values) != nrow(newdata)) {
      stop("`subject` must have one entry per row of `newdata`.", call. = FALSE)
    }
    at$subject <- values[new$ok]
  }
  at
}

warn_unseen_levels <- function(unseen) {
  if (!length(unseen)) return(invisible())
  listed <- paste(sprintf("`%s`: %s", names(unseen),
                          vapply(unseen, paste, "", collapse = ", ")), collapse = "; ")
  warning(sprintf(paste0("`newdata` has levels of categorical modifiers that the fit never saw ",
                         "(%s). Their rows are predicted at the population level: averaged over ",
                         "both sides of every split on the modifier, in proportion to the ",
                         "training observations that went each way (new_levels = \"error\" ",
                         "stops instead)."), listed), call. = FALSE)
}

# One warning per call naming the continuous modifiers with new values beyond the training
# range, where every tree puts them with the nearest training values, so the coefficients stay
# flat there. Its class lets callers that expect such rows (cross-validation) set it aside.
warn_outside_range <- function(info, columns) {
  beyond <- character(0)
  for (m in Filter(function(m) m$type == "continuous", info)) {
    v <- columns[[m$name]]
    out <- sum(v < m$min | v > m$max, na.rm = TRUE)
    if (out) {
      beyond <- c(beyond, sprintf("`%s` (%d row%s outside %s to %s)", m$name, out,
                                  if (out == 1) "" else "s", format(m$min, digits = 4),
                                  format(m$max, digits = 4)))
    }
  }
  if (!length(beyond)) return(invisible())
  message <- sprintf(paste0("`newdata` has values of continuous modifiers outside the training ",
                            "range: %s. The coefficient functions are flat beyond it (each ",
                            "stays at its value at the nearest edge), so these predictions ",
                            "extrapolate nothing."), paste(beyond, collapse = ", "))
  warning(structure(class = c("quorle_outside_range", "warning", "condition"),
                    list(message = message, call = NULL)))
}

# Coefficient draws (original scale) at the complete rows `rows` of the prediction points.
point_draws <- function(object, at, rows) {
  if (object$p == 0) return(array(0, c(n_kept_draws(object), length(rows), 0)))
  if (at$training) return(training_coefficient_draws(object, rows))
  if (!length(rows)) return(array(0, c(n_kept_draws(object), 0, object$p)))
  coefficient_draws(object, subset_codes(at$codes, rows, object$design$modifiers))
}

# Encoded modifiers of some observations; a one-element placeholder (no modifiers of that kind)
# stays as it is.
subset_codes <- function(codes, rows, info) {
  types <- vapply(info, function(m) m$type, "")
  if (any(types == "continuous")) codes$Z_cont <- codes$Z_cont[, rows, drop = FALSE]
  if (any(types == "categorical")) codes$Z_cat <- codes$Z_cat[, rows, drop = FALSE]
  codes
}

coefficient_output <- function(object, beta, draws, level) {
  dimnames(beta) <- list(NULL, NULL, object$coef_names)
  if (draws) return(beta)
  out <- array(0, c(dim(beta)[2], dim(beta)[3], 3),
               dimnames = list(NULL, object$coef_names, c("mean", "lower", "upper")))
  if (!dim(beta)[2]) return(out)
  for (k in seq_len(dim(beta)[3])) {
    summary <- column_summaries(matrix(beta[, , k], dim(beta)[1]), level)
    out[, k, ] <- summary
  }
  out
}

# Per column of a draws x points matrix: mean and the equal-tailed interval of probability
# `level` (R's default quantiles, both limits from one partial sort).
column_summaries <- function(draws, level) {
  if (!ncol(draws)) return(matrix(0, 0, 3))
  limits <- column_limits(draws, level)
  cbind(colMeans(draws), limits[1, ], limits[2, ])
}

response_output <- function(object, at, beta, rows, interval, w, cond, draws, level,
                            type = "response") {
  response <- mean_response(beta, at$X[rows, , drop = FALSE], at$offset[rows]) +
    constant_response(object, at$X_const, rows)
  w <- w[rows]
  seen <- NULL
  if (!is.null(cond)) {
    hit <- match(rows, cond$seen)
    seen <- which(!is.na(hit))
    hit <- hit[seen]
    response[, seen] <- response[, seen] +
      sweep(cond$shift[, hit, drop = FALSE], 2, sqrt(w[seen]), "/")
  }
  extra_var <- NULL
  if (!is.null(at$random)) {
    part <- random_part(object, at$random$W, at$random$codes, rows)
    response <- response + part$shift
    extra_var <- part$extra_var
  }
  if (type == "response") {
    var_factor <- if (length(seen)) {
      list(rows = seen, factor = cond$var_factor[, hit, drop = FALSE])
    }
    response <- fit_family_record(object)$latent_mean(response, var_factor, extra_var)
  }
  # `fit` is the posterior mean of the (conditional) mean response under either interval; the
  # predictive draws below only set the bounds, and their Monte Carlo mean would add noise.
  fit <- colMeans(response)
  predictive <- fit_family_record(object)$predictive
  if (interval == "prediction" && ncol(response) && !is.null(predictive)) {
    # Posterior-predictive: a new response from each draw's mean (proportions of `w` trials, or
    # counts); its mean is the fit's, so `fit` stays the posterior mean of the mean response.
    response <- predictive(object, response, w)
  } else if (interval == "prediction" && ncol(response)) {
    sd <- matrix(as.vector(object$sigma[object$kept, ]), nrow(response), ncol(response))
    if (length(seen)) sd[, seen] <- sd[, seen] * sqrt(cond$var_factor[, hit, drop = FALSE])
    sd <- sweep(sd, 2, sqrt(w), "/")
    # Rows at the population level also draw a new level's random effects.
    if (!is.null(extra_var)) sd <- sqrt(sd^2 + extra_var)
    response <- response + sd * stats::rnorm(length(sd))
  }
  if (draws) return(response)
  out <- column_summaries(response, level)
  out[, 1] <- fit
  colnames(out) <- c("fit", "lower", "upper")
  out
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

# Coefficient draws at training rows (all by default): the kept draws when the fit has them,
# otherwise evaluated from the trees.
training_coefficient_draws <- function(object, rows = NULL) {
  if (!is.null(object$draws)) {
    if (is.null(rows)) return(object$draws$coefficients)
    return(object$draws$coefficients[, rows, , drop = FALSE])
  }
  if (is.null(object$trees)) {
    stop(paste0("This fit kept neither its trees nor its draws (keep_trees = FALSE and ",
                "keep_draws = FALSE in quorle_control()), so its posterior draws at the ",
                "training data are gone: fitted(), coef() and their standard deviations ",
                "(fit$fitted_sd, fit$coefficient_sd) remain. Refit with keep_trees = TRUE for ",
                "intervals."), call. = FALSE)
  }
  columns <- object$design$modifier_data
  if (!is.null(rows)) columns <- columns[rows, , drop = FALSE]
  coefficient_draws(object, encode_modifiers(object$design$modifiers, columns))
}

# Coefficient draws (original scale) at encoded modifiers, from the stored trees of the chosen
# draws (all by default).
coefficient_draws <- function(object, codes, which_draws = NULL) {
  require_trees(object, "Coefficient draws are")
  check_fit_layout(object)
  if (anyNA(codes$Z_cat) && !is_tree_table(object$trees)) {
    stop(paste0("This fit was made by an earlier version of QUORLE, whose stored trees cannot ",
                "average over levels it never saw: use new_levels = \"error\" and recode ",
                "those rows, or refit."), call. = FALSE)
  }
  beta <- if (is_tree_table(object$trees)) {
    table_coefficient_draws(object, codes, which_draws)
  } else {
    text_coefficient_draws(object, codes, which_draws)
  }
  sc <- object$scaling
  out <- native_rescale_draws(beta, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
  if (!is.null(object$constant)) {
    out[, , 1] <- out[, , 1] - constant_intercept_shift(object, which_draws)
  }
  # Finite trees and scaling give finite coefficients unless values were put in that no chain
  # gives (leaves near the largest double, scalings that multiply them past it).
  if (!all(is.finite(out))) {
    stop(paste0("This fit cannot be used: its trees and scaling give coefficients that are not ",
                "finite (was the fit object changed after it was made?). Refit the model."),
         call. = FALSE)
  }
  dimnames(out) <- list(NULL, NULL, object$coef_names)
  out
}

table_coefficient_draws <- function(object, codes, which_draws) {
  types <- vapply(object$design$modifiers, function(m) m$type, "")
  alike <- distinct_points(object, codes)
  if (!is.null(alike) && length(alike$first) < length(alike$map)) {
    # Rows with the same levels of every modifier get the same coefficients: each distinct
    # combination is routed through the trees once.
    beta <- table_coefficient_draws(object, alike$codes, which_draws)
    return(beta[, alike$map, , drop = FALSE])
  }
  n <- if (any(types == "continuous")) ncol(codes$Z_cont) else ncol(codes$Z_cat)
  Z_cont <- if (any(types == "continuous")) codes$Z_cont else matrix(0, 0, n)
  Z_cat <- if (any(types == "categorical")) codes$Z_cat else matrix(0L, 0, n)
  draws <- if (is.null(which_draws)) seq_len(object$trees$n_draws) else which_draws
  if (!anyNA(Z_cat)) return(native_predict_table(object$trees, Z_cont, Z_cat, as.integer(draws)))
  # Levels the fit never saw (coded NA) are averaged over with the training observations'
  # counts at each split, so the training modifiers are routed through the same trees.
  train <- encode_modifiers(object$design$modifiers, object$design$modifier_data)
  n_train <- nrow(object$design$modifier_data)
  train_cont <- if (any(types == "continuous")) train$Z_cont else matrix(0, 0, n_train)
  train_cat <- if (any(types == "categorical")) train$Z_cat else matrix(0L, 0, n_train)
  native_predict_table_unseen(object$trees, Z_cont, Z_cat, as.integer(draws), train_cont,
                              train_cat)
}

# For a fit whose modifiers are all categorical, the distinct level combinations among the
# columns of `codes`: `first` their first columns, `codes` those columns, and `map` the position
# of each column's combination among them. NULL when the fit has a continuous modifier (whose
# values seldom repeat) or a column holds a level the fit never saw.
distinct_points <- function(object, codes) {
  types <- vapply(object$design$modifiers, function(m) m$type, "")
  Z <- codes$Z_cat
  if (any(types == "continuous") || !length(types) || anyNA(Z)) return(NULL)
  key <- if (nrow(Z) == 1) Z[1, ] else {
    do.call(paste, c(lapply(seq_len(nrow(Z)), function(r) Z[r, ]), sep = "."))
  }
  first <- which(!duplicated(key))
  list(first = first, map = match(key, key[first]),
       codes = list(Z_cont = matrix(0, 1, length(first)),
                    Z_cat = Z[, first, drop = FALSE]))
}

# Fits made by earlier versions kept their trees as text, which the registered prediction
# routine reads; it takes a one-element matrix for "no such modifiers", so a single observation
# is passed twice.
text_coefficient_draws <- function(object, codes, which_draws) {
  trees <- if (is.null(which_draws)) object$trees else object$trees[which_draws]
  single <- max(ncol(codes$Z_cont), ncol(codes$Z_cat)) == 1
  if (single) codes <- duplicate_single(codes, object$design$modifiers)
  beta <- native_predict(trees, object$p, object$control$n_trees, codes$Z_cont, codes$Z_cat)
  if (single) beta <- beta[, 1, , drop = FALSE]
  beta
}

# For new rows of training subjects under compound symmetry: per draw, the mean of the new
# (weight-scaled) error given the subject's training residuals, and the factor by which its
# variance falls below sigma^2 (see the help page for the formula). Only the training rows of
# those subjects are evaluated.
subject_conditionals <- function(object, subject) {
  if (object$errors != "compound_symmetry") {
    warning("`subject` has no effect with independent errors.", call. = FALSE)
    return(NULL)
  }
  code <- match(as.character(subject), object$subject_levels)
  seen <- which(!is.na(code))
  if (!length(seen)) return(NULL)
  if (!is.null(object$latent_subject_sum)) {
    # A binary outcome: the chain kept each subject's sum of latent errors per draw.
    sums <- object$latent_subject_sum[, sort(unique(code[seen])), drop = FALSE]
    subjects <- sort(unique(code[seen]))
  } else {
    rows <- which((object$subject + 1L) %in% code[seen])
    residuals <- training_residual_draws(object, rows)
    sums <- t(rowsum(t(residuals), object$subject[rows], reorder = TRUE))
    subjects <- sort(unique(object$subject[rows])) + 1L
  }
  m <- tabulate(object$subject + 1L, nbins = length(object$subject_levels))[code[seen]]
  rho <- as.vector(object$rho[object$kept, ])
  denom <- 1 + outer(rho, m - 1)
  var_factor <- 1 - outer(rho^2, m) / denom
  # The factor is (1 - rho)(1 + m rho) / (1 + (m - 1) rho): a subject of m training rows can take
  # one more row only while rho >= -1/m. Draws of a negative rho may lie below that bound (they
  # need only rho > -1/(m - 1)), and leave the new row no law at all.
  invalid <- var_factor <= 0
  if (any(invalid)) {
    bad <- unique(m[col(invalid)[invalid]])
    stop(sprintf(paste0("New rows of training subjects cannot be predicted from this fit: in %d ",
                        "of its %d draws rho (down to %.3f) is below -1/m for subjects of m = %s ",
                        "training rows, where one more row would give the subject no valid ",
                        "correlation. Predict these rows as rows of new subjects (without ",
                        "`subject`), or fit with rho kept positive (negative_rho = FALSE)."),
                 sum(rowSums(invalid) > 0), length(rho), min(rho),
                 paste(sort(bad), collapse = ", ")),
         call. = FALSE)
  }
  list(seen = seen, shift = rho * sums[, match(code[seen], subjects), drop = FALSE] / denom,
       var_factor = var_factor)
}

# Draws x rows matrix of the training residuals at `rows`, times sqrt(w) for a weighted fit:
# the errors whose correlation is rho.
training_residual_draws <- function(object, rows) {
  fitted <- if (!is.null(object$draws)) {
    object$draws$fitted[, rows, drop = FALSE]
  } else {
    mean_response(training_coefficient_draws(object, rows), object$X[rows, , drop = FALSE],
                  object$offset[rows]) + constant_response(object, object$X_const, rows)
  }
  residuals <- sweep(-fitted, 2, object$y[rows], "+")
  if (!is.null(object$weights)) {
    residuals <- sweep(residuals, 2, sqrt(object$weights[rows]), "*")
  }
  residuals
}

# lme4's `re.form` as `random`: NA or ~ 0 the population level, NULL every random term.
random_from_re_form <- function(re.form, random, random_given) {
  population <- identical(re.form, NA) ||
    (inherits(re.form, "formula") && length(re.form) == 2 && identical(re.form[[2]], 0))
  if (!population && !is.null(re.form)) {
    stop(paste0("`re.form` may be NA (or ~ 0: the population level, as `random = NA`) or NULL ",
                "(every random term, as `random = NULL`); predictions with some of the random ",
                "terms only are not offered."), call. = FALSE)
  }
  value <- if (population) NA else NULL
  if (random_given && !identical(random, value)) {
    stop("`re.form` and `random` disagree: give one of them.", call. = FALSE)
  }
  value
}

# The trials of new binomial responses (a logistic family's prediction intervals): `weights` at
# new data, else one trial per row; at the training data the fit's own trials unless given.
prediction_trials <- function(object, weights, at) {
  n <- length(at$ok)
  if (!is.null(weights)) return(validate_trials(weights, n))
  if (isTRUE(at$training) && !is.null(object$trials)) return(object$trials)
  rep(1, n)
}
