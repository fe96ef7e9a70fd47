# The methods marginaleffects asks of a model class it does not know: predictions with their
# posterior draws (from which it forms every estimate and interval), no covariance matrix (a
# Bayesian fit's uncertainty is in its draws), and coefficients for hypotheses() on the fit.

#' marginaleffects for QUORLE fits
#'
#' With the marginaleffects package installed, `predictions()`, `avg_predictions()`,
#' `slopes()`, `avg_slopes()`, `comparisons()`, `avg_comparisons()` and `hypotheses()` work on a
#' fit, with estimates and intervals from the posterior draws (medians and equal-tailed
#' intervals by default, as for brms; see marginaleffects' `posterior_draws()`/`get_draws()`
#' for the draws themselves). Predictions are [posterior_epred.quorle()] (`type = "response"`,
#' for a binary outcome the probability of a 1) or [posterior_linpred.quorle()]
#' (`type = "link"`) at the rows marginaleffects builds; with random effects they are
#' conditional on the levels seen in training, as `predict()` gives them.
#'
#' In a varying-coefficient model the slope of the expected response in a covariate \eqn{x_k}
#' that is not also a modifier is the coefficient itself, \eqn{\partial E(y) / \partial x_k =
#' \beta_k(z)}, so `avg_slopes(fit, variables = "x")` is the posterior of the coefficient's
#' average over the data, the one `summary()` reports (up to the median instead of the mean).
#' A slope in a modifier is a difference quotient of step functions: use
#' `comparisons()` between two values (or [coefficient_difference()]) instead.
#' Tests and contrasts with intervals from the draws are asked of these functions through their
#' `hypothesis` argument (`avg_slopes(fit, hypothesis = "b1 = 1")`,
#' `avg_comparisons(fit, variables = "g", hypothesis = "b1 = b2")`). `hypotheses(fit, "b2 = 1")`
#' on the fit itself evaluates the expression at the posterior medians of the coefficients'
#' averages over the data (named `b1`, `b2`, ... in `fit$coef_names` order) without an interval:
#' marginaleffects takes no posterior draws there, and `hypotheses()` refuses to post-process
#' results made from draws.
#'
#' @param model A fit from [quorle()].
#' @param newdata Rows to predict at (marginaleffects supplies them).
#' @param type `"response"` or `"link"`.
#' @param coefs Ignored: the coefficients of a fit are functions, which cannot be set.
#' @param ... Not used.
#' @return `get_predict()`: a data frame with `rowid` and `estimate` and the draws (rows x
#'   draws) as attribute `"posterior_draws"`; `get_vcov()`: `NULL` (the uncertainty is in the
#'   draws); `get_coef()`: the posterior medians of the coefficients' averages over the data
#'   (and of the constant coefficients);
#'   `set_coef()`: the fit.
#' @examples
#' if (requireNamespace("marginaleffects", quietly = TRUE)) {
#'   set.seed(4)
#'   df <- data.frame(x = rnorm(150), z = runif(150))
#'   df$y <- 1 + 2 * df$z * df$x + rnorm(150, sd = 0.3)
#'   fit <- quorle(y ~ x | z, data = df,
#'                 control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#'   marginaleffects::avg_slopes(fit, variables = "x")
#'   marginaleffects::avg_comparisons(fit, variables = list(z = c(0.2, 0.8)))
#' }
#' @name quorle-marginaleffects
NULL

#' @rdname quorle-marginaleffects
#' @exportS3Method marginaleffects::get_predict
get_predict.quorle <- function(model, newdata = NULL, type = "response", ...) {
  type <- validate_choice(type, c("response", "link"), "type")
  if (is.null(newdata)) newdata <- refit_data(model)$data
  draws <- mean_draws(model, newdata, type, NULL)
  rowid <- if (!is.null(newdata$rowid)) newdata$rowid else seq_len(nrow(newdata))
  out <- data.frame(rowid = rowid, estimate = apply(draws, 2, stats::median))
  attr(out, "posterior_draws") <- t(unname(draws))
  out
}

#' @rdname quorle-marginaleffects
#' @exportS3Method marginaleffects::get_vcov
get_vcov.quorle <- function(model, ...) NULL

#' @rdname quorle-marginaleffects
#' @exportS3Method marginaleffects::get_coef
get_coef.quorle <- function(model, ...) {
  out <- if (model$p > 0) apply(coefficient_averages(model), 2, stats::median)
  if (length(out)) names(out) <- model$coef_names
  if (!is.null(model$constant)) out <- c(out, apply(model$constant, 2, stats::median))
  out
}

#' @rdname quorle-marginaleffects
#' @exportS3Method marginaleffects::set_coef
set_coef.quorle <- function(model, coefs, ...) model

# marginaleffects learns which columns a model uses (and so which to keep in the rows it builds)
# from the insight package: the covariates and modifiers as one formula, and the random-effect
# terms, whose grouping factors predictions need, or the subjects of compound symmetry.
#' @exportS3Method insight::find_formula
find_formula.quorle <- function(x, verbose = TRUE, ...) {
  out <- list()
  out$conditional <- stats::reformulate(attr(x$terms, "term.labels"),
                                        response = x$terms[[2]])
  grouping <- x$call$random
  if (is.null(grouping) && x$errors == "compound_symmetry") grouping <- x$call$subject
  if (!is.null(grouping)) {
    value <- tryCatch(eval(grouping, x$design$env), error = function(e) NULL)
    if (inherits(value, "formula")) out$random <- value
  }
  structure(out, class = c("insight_formula", "list"))
}

# The data the fit was made from, found through the call's own environment (insight would look
# in the caller's), so that marginaleffects' rows carry every column the fit uses.
#' @exportS3Method insight::get_data
get_data.quorle <- function(x, ...) {
  tryCatch(refit_data(x)$data, error = function(e) as.data.frame(x$model))
}

# marginaleffects refuses classes it does not list unless they are named in this option, which it
# documents for classes that bring their own methods. The name is added, never the option
# replaced, so that other packages' classes stay.
.onLoad <- function(libname, pkgname) {
  classes <- getOption("marginaleffects_model_classes")
  if (!"quorle" %in% classes) options(marginaleffects_model_classes = c(classes, "quorle"))
  invisible()
}
