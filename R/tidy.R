# tidy(), glance() and augment() as broom and broom.mixed define them, through the generics
# package (registered when it is installed, so neither broom nor generics is needed to install).

#' Tidy summaries of a QUORLE fit
#'
#' `tidy()` gives one row per reported quantity: each varying coefficient's average over the
#' training data (`effect = "average"`; the average of \eqn{\beta_k(z_i)} over the rows, the
#' counterpart of an `lm()` coefficient), each constant coefficient (`effect = "constant"`,
#' `constant =` in [quorle()]), the variance components of random effects (`effect = "ran_pars"`,
#' standard deviations `sd__<column>` and correlations `cor__<column1>.<column2>` per grouping
#' factor, as broom.mixed names them) and the error parameters (`effect = "error"`, `sigma`
#' and, under compound symmetry, `rho`; `group = "Residual"`), with posterior means
#' (`estimate`), posterior standard deviations (`std.error`) and, with `conf.int = TRUE`,
#' equal-tailed credible limits. `glance()` gives one row describing the fit; `augment()` adds
#' the fitted values (posterior means of the expected response) and, at the training data,
#' the residuals, to the data, with credible or prediction limits on request.
#'
#' @param x A fit from [quorle()].
#' @param effects Which rows `tidy()` gives: any of `"average"`, `"constant"`, `"ran_pars"`,
#'   `"error"`.
#' @param conf.int Add credible limits `conf.low` and `conf.high`.
#' @param conf.level Their probability.
#' @param data For `augment()`: the data the fit was made from (default: found from the call,
#'   else the model frame).
#' @param newdata For `augment()`: new rows, to which fitted values (no residuals) are added.
#' @param interval For `augment()`: `"none"`, `"confidence"` (credible limits of the expected
#'   response) or `"prediction"` (of a new response, Gaussian only).
#' @param ... Not used.
#' @return A data frame (a tibble when the tibble package is installed).
#' @examples
#' if (requireNamespace("generics", quietly = TRUE)) {
#'   orth <- as.data.frame(nlme::Orthodont)
#'   fit <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 | Subject,
#'                 control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#'   generics::tidy(fit, conf.int = TRUE)
#'   generics::glance(fit)
#'   head(generics::augment(fit))
#' }
#' @name quorle-tidy
NULL

#' @rdname quorle-tidy
#' @exportS3Method generics::tidy
tidy.quorle <- function(x, effects = c("average", "constant", "ran_pars", "error"),
                        conf.int = FALSE,
                        conf.level = 0.95, ...) {
  check_fit_object(x)
  check_unused_arguments(..., .method = "tidy")
  kinds <- c("average", "constant", "ran_pars", "error")
  if (!is.character(effects) || !length(effects) || !all(effects %in% kinds)) {
    stop(sprintf("`effects` must be one or more of %s.", paste0('"', kinds, '"', collapse = ", ")),
         call. = FALSE)
  }
  validate_flag(conf.int, "conf.int")
  validate_number(conf.level, "conf.level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  pieces <- list()
  if ("average" %in% effects && x$p > 0) {
    average <- coefficient_averages(x)
    pieces$average <- tidy_rows("average", NA_character_, x$coef_names,
                                lapply(seq_len(ncol(average)), function(k) average[, k]))
  }
  if ("constant" %in% effects && !is.null(x$constant)) {
    pieces$constant <- tidy_rows("constant", NA_character_, colnames(x$constant),
                                 lapply(seq_len(ncol(x$constant)), function(k) x$constant[, k]))
  }
  if ("ran_pars" %in% effects && !is.null(x$random)) {
    draws <- random_component_draws(x)
    parts <- regmatches(names(draws), regexec("^(sd|cor)\\[([^:]+):(.*)\\]$", names(draws)))
    group <- vapply(parts, `[`, "", 3)
    term <- vapply(parts, function(p) {
      paste0(p[2], "__", gsub(",", ".", p[4], fixed = TRUE))
    }, "")
    pieces$ran_pars <- tidy_rows("ran_pars", group, term, lapply(draws, as.vector))
  }
  if ("error" %in% effects) {
    params <- error_parameters(x)
    if (length(params)) {
      pieces$error <- tidy_rows("error", "Residual", names(params),
                                lapply(params, function(p) as.vector(p[x$kept, ])))
    }
  }
  out <- do.call(rbind, lapply(unname(pieces), `[[`, "frame"))
  if (conf.int) {
    draws <- do.call(c, lapply(unname(pieces), `[[`, "draws"))
    limits <- vapply(draws, interval_limits, numeric(2), level = conf.level)
    out$conf.low <- limits[1, ]
    out$conf.high <- limits[2, ]
  }
  rownames(out) <- NULL
  as_tidy_frame(out)
}

# Rows of tidy() from a list of draw vectors, and the draws for the credible limits.
tidy_rows <- function(effect, group, term, draws) {
  frame <- data.frame(effect = effect, group = group, term = term,
                      estimate = vapply(draws, mean, 0),
                      std.error = vapply(draws, stats::sd, 0), stringsAsFactors = FALSE)
  list(frame = frame, draws = unname(draws))
}

as_tidy_frame <- function(out) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(out) else out
}

#' @rdname quorle-tidy
#' @exportS3Method generics::glance
glance.quorle <- function(x, ...) {
  check_fit_object(x)
  check_unused_arguments(..., .method = "glance")
  conv <- fit_convergence(x)
  out <- data.frame(nobs = x$n, family = fit_family(x), errors = x$errors,
                    chains = x$chains, draws = n_kept_draws(x), trees = x$control$n_trees,
                    sigma = if (!is.null(x$sigma)) sigma.quorle(x) else NA_real_,
                    rho = if (!is.null(x$rho)) mean(x$rho[x$kept, ]) else NA_real_,
                    r2 = if (!is.null(x$trees) || !is.null(x$draws)) {
                      mean(bayes_R2.quorle(x, summary = FALSE))
                    } else NA_real_,
                    max_rhat = suppressWarnings(max(conv$rhat, na.rm = TRUE)),
                    min_ess_bulk = suppressWarnings(min(conv$ess_bulk, na.rm = TRUE)),
                    stringsAsFactors = FALSE)
  for (column in c("max_rhat", "min_ess_bulk")) {
    if (!is.finite(out[[column]])) out[[column]] <- NA_real_
  }
  as_tidy_frame(out)
}

#' @rdname quorle-tidy
#' @exportS3Method generics::augment
augment.quorle <- function(x, data = NULL, newdata = NULL,
                           interval = c("none", "confidence", "prediction"),
                           conf.level = 0.95, ...) {
  check_fit_object(x)
  check_unused_arguments(..., .method = "augment")
  interval <- validate_choice(interval, c("none", "confidence", "prediction"), "interval")
  validate_number(conf.level, "conf.level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  mode <- if (interval == "prediction") "prediction" else "credible"
  if (!is.null(newdata)) {
    pred <- predict.quorle(x, newdata, interval = mode, level = conf.level)
    out <- newdata
  } else {
    out <- if (is.null(data)) {
      tryCatch(refit_data(x)$data, error = function(e) as.data.frame(x$model))
    } else data
    if (nrow(out) != x$n) {
      stop(sprintf("`data` must have the %d rows the fit used.", x$n), call. = FALSE)
    }
    pred <- predict.quorle(x, interval = mode, level = conf.level)
    pred <- pred[names(x$fitted.values), , drop = FALSE]
  }
  out$.fitted <- unname(pred[, "fit"])
  if (interval != "none") {
    out$.lower <- unname(pred[, "lower"])
    out$.upper <- unname(pred[, "upper"])
  }
  if (is.null(newdata)) out$.resid <- unname(x$residuals)
  as_tidy_frame(out)
}
