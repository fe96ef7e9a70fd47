#' QUORLE: Bayesian varying-coefficient models with regression tree ensembles
#'
#' The response is modelled as linear in a set of covariates, and every
#' coefficient, the intercept included, is an unknown function of effect
#' modifiers represented by its own ensemble of Bayesian regression trees.
#'
#' @keywords internal
#' @useDynLib QUORLE, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
