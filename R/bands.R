# Reading a coefficient function along one modifier: its curve with pointwise and simultaneous
# credible bands, and the difference between its values at two levels or values of the modifier.

#' A coefficient function along a modifier, with simultaneous bands
#'
#' `coefficient_curve()` gives the partial dependence of a coefficient on one modifier (the
#' coefficient averaged over the other modifiers' observed values, as [plot.quorle()] draws it)
#' on a grid, with its pointwise credible band and a simultaneous band that holds the whole
#' curve with posterior probability `level`. `coefficient_difference()` gives the posterior of
#' the difference between the curve's values at two levels of a categorical modifier, or at two
#' values of a continuous one.
#'
#' @section Simultaneous bands:
#' A pointwise band of probability 0.95 holds the curve at each grid point in 95% of the
#' posterior, but the whole curve lies inside all of them together less often. The simultaneous
#' band widens each point's band by a common factor: with \eqn{\hat f} and \eqn{s} the
#' posterior mean and sd of the curve at each grid point, it is \eqn{\hat f \pm c\, s} where
#' \eqn{c} is the `level` quantile, over the draws, of the largest standardised deviation along
#' the grid, \eqn{\max_g |f_g - \hat f_g| / s_g} (the construction of Ruppert, Wand and Carroll,
#' 2003, Semiparametric Regression, section 6.5, computed from the posterior draws rather than
#' from a normal approximation). A fraction `level` of the draws then lies inside the band at
#' every grid point. Grid points at which the curve does not vary over the draws are left out
#' of the maximum. `critical` (the factor \eqn{c}) is returned as an attribute; it exceeds the
#' normal quantile of the pointwise band by more the more the curve can wiggle. The band is a
#' statement about the curve on the grid: a finer grid gives a slightly wider band.
#'
#' @param object A fit from [quorle()] that kept its trees.
#' @param coef The coefficient: a name from `object$coef_names` or a position (default: the
#'   first covariate's, or the intercept when there is none).
#' @param modifier The modifier (default: the first).
#' @param level Probability of the bands or interval.
#' @param n_grid Number of grid values for a continuous modifier.
#' @param max_draws,max_rows Upper bounds on the posterior draws and on the training rows over
#'   which the other modifiers are averaged (drawn at random: call [set.seed()] first to
#'   reproduce the rows).
#' @param from,to For `coefficient_difference()`: two levels of a categorical modifier, or two
#'   values of a continuous one; the difference is the curve at `to` minus the curve at `from`.
#' @return `coefficient_curve()`: a data frame with the grid (`value`) and the curve (`mean`,
#'   `lower` and `upper` of the pointwise band, `sim_lower` and `sim_upper` of the simultaneous
#'   band), with attributes `critical` and `level`. `coefficient_difference()`: a one-row data
#'   frame with `coefficient`, `modifier`, `from`, `to`, the posterior mean `estimate`, `sd`,
#'   credible limits `lower` and `upper` and `prob_positive`, the posterior probability that
#'   the difference is positive.
#' @examples
#' set.seed(4)
#' df <- data.frame(x = rnorm(200), z = runif(200), g = factor(sample(c("a", "b"), 200, TRUE)))
#' df$y <- sin(3 * df$z) * df$x + (df$g == "b") * df$x + rnorm(200, sd = 0.3)
#' fit <- quorle(y ~ x | z + g, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#' curve <- coefficient_curve(fit, coef = "x", modifier = "z")
#' attr(curve, "critical")
#' coefficient_difference(fit, coef = "x", modifier = "g", from = "a", to = "b")
#' coefficient_difference(fit, coef = "x", modifier = "z", from = 0.2, to = 0.8)
#' @export
coefficient_curve <- function(object, coef = NULL, modifier = NULL, level = 0.95, n_grid = 25,
                              max_draws = 1000, max_rows = 100) {
  check_fit_object(object)
  picked <- pick_curve(object, coef, modifier, "Coefficient curves are", "coefficient_curve()")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  n_grid <- validate_count(n_grid, "n_grid", min = 2)
  validate_subset_sizes(max_draws, max_rows)
  info <- object$design$modifiers[[picked$modifier]]
  grid <- stats::setNames(data.frame(modifier_grid(info, n_grid), stringsAsFactors = FALSE),
                          picked$modifier)
  draws <- partial_dependence_draws(object, picked$coef, grid,
                                    plot_subsets(object, max_draws, max_rows))
  curve_bands(grid[[1]], draws, level)
}

# The curve's posterior mean, its pointwise equal-tailed band, and the simultaneous band from
# the level quantile of the largest standardised deviation along the grid.
curve_bands <- function(value, draws, level) {
  centre <- colMeans(draws)
  spread <- apply(draws, 2, stats::sd)
  limits <- column_limits(draws, level)
  varies <- is.finite(spread) & spread > 1e-12 * pmax(1, abs(centre))
  critical <- if (any(varies) && nrow(draws) > 1) {
    deviation <- abs(sweep(draws[, varies, drop = FALSE], 2, centre[varies])) /
      rep(spread[varies], each = nrow(draws))
    stats::quantile(apply(deviation, 1, max), level, names = FALSE)
  } else 0
  spread[!varies] <- 0
  out <- data.frame(value = value, mean = centre, lower = limits[1, ], upper = limits[2, ],
                    sim_lower = centre - critical * spread,
                    sim_upper = centre + critical * spread)
  attr(out, "critical") <- critical
  attr(out, "level") <- level
  out
}

#' @rdname coefficient_curve
#' @export
coefficient_difference <- function(object, coef = NULL, modifier = NULL, from, to,
                                   level = 0.95, max_draws = 1000, max_rows = 100) {
  check_fit_object(object)
  picked <- pick_curve(object, coef, modifier, "Differences along a modifier are",
                       "coefficient_difference()")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  validate_subset_sizes(max_draws, max_rows)
  if (missing(from) || missing(to)) {
    stop("`from` and `to` must both be given: the two levels or values to compare.",
         call. = FALSE)
  }
  info <- object$design$modifiers[[picked$modifier]]
  values <- list(from = from, to = to)
  for (name in names(values)) {
    v <- values[[name]]
    ok <- length(v) == 1 && !is.na(v) && if (info$type == "continuous") {
      is.numeric(v) && is.finite(v)
    } else {
      as.character(v) %in% info$levels
    }
    if (!ok) {
      stop(sprintf(if (info$type == "continuous") {
        "`%s` must be one number, a value of the continuous modifier `%s`."
      } else {
        paste0("`%s` must be one level of the modifier `%s`: ",
               paste(info$levels, collapse = ", "), ".")
      }, name, picked$modifier), call. = FALSE)
    }
    if (info$type == "continuous" && (v < info$min || v > info$max)) {
      warning(sprintf(paste0("`%s` = %g lies outside the training range of `%s` (%g to %g), ",
                             "where every coefficient function is flat."), name, v,
                      picked$modifier, info$min, info$max), call. = FALSE)
    }
  }
  at <- if (info$type == "continuous") c(from, to) else as.character(c(from, to))
  grid <- stats::setNames(data.frame(at, stringsAsFactors = FALSE), picked$modifier)
  draws <- partial_dependence_draws(object, picked$coef, grid,
                                    plot_subsets(object, max_draws, max_rows))
  difference <- draws[, 2] - draws[, 1]
  limits <- interval_limits(difference, level)
  data.frame(coefficient = picked$coef, modifier = picked$modifier,
             from = as.character(from), to = as.character(to), estimate = mean(difference),
             sd = stats::sd(difference), lower = limits[1], upper = limits[2],
             prob_positive = mean(difference > 0), stringsAsFactors = FALSE)
}

pick_curve <- function(object, coef, modifier, what, call) {
  require_varying(object, call)
  require_trees(object, what)
  coef <- pick_name(if (is.null(coef)) min(2, object$p) else coef, object$coef_names, "coef")
  modifier <- pick_name(if (is.null(modifier)) 1 else modifier, names(object$design$modifiers),
                        "modifier")
  list(coef = coef, modifier = modifier)
}

validate_subset_sizes <- function(max_draws, max_rows) {
  validate_count(max_draws, "max_draws", min = 2)
  validate_count(max_rows, "max_rows")
  invisible()
}
