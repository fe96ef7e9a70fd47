#' Plot a QUORLE fit
#'
#' `which = "coefficient"` plots one coefficient function against one modifier: its partial
#' dependence (the coefficient averaged over the other modifiers' observed values) with a
#' pointwise credible band, computed from a subset of the posterior draws and of the training
#' rows. `which = "trace"` plots the traces of sigma (and rho) for every chain, warm-up
#' included (the dashed line marks its end).
#'
#' @param x A fit from [quorle()].
#' @param which `"coefficient"` or `"trace"`.
#' @param coef The coefficient: a name from `x$coef_names` or a position (default: the first
#'   covariate's coefficient, or the intercept when there is none).
#' @param modifier The modifier to plot against (default: the first).
#' @param level Probability of the credible band.
#' @param n_grid Number of grid values for a continuous modifier.
#' @param max_draws,max_rows Upper bounds on the posterior draws and the training rows used.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return Invisibly, for `"coefficient"`, a data frame with the grid and the curve (`mean`,
#'   `lower`, `upper`).
#' @examples
#' set.seed(4)
#' df <- data.frame(x = rnorm(150), z = runif(150))
#' df$y <- sin(3 * df$z) * df$x + rnorm(150, sd = 0.2)
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' plot(fit, coef = "x", modifier = "z")
#' plot(fit, which = "trace")
#' @export
plot.quorle <- function(x, which = c("coefficient", "trace"), coef = NULL, modifier = NULL,
                        level = 0.95, n_grid = 25, max_draws = 200, max_rows = 100, ...) {
  which <- validate_choice(which, c("coefficient", "trace"), "which")
  if (which == "trace") return(invisible(plot_traces(x, ...)))
  coef <- pick_name(if (is.null(coef)) min(2, x$p) else coef, x$coef_names, "coef")
  modifier <- pick_name(if (is.null(modifier)) 1 else modifier, names(x$design$modifiers),
                        "modifier")
  curve <- partial_dependence(x, coef, modifier, level, n_grid, max_draws, max_rows)
  info <- x$design$modifiers[[modifier]]
  ylab <- if (coef == "(Intercept)") "intercept" else paste("coefficient of", coef)
  main <- sprintf("%s by %s (partial dependence, %g%% band)", ylab, modifier, 100 * level)
  if (info$type == "continuous") {
    graphics::plot(curve$value, curve$mean, type = "n", ylim = range(curve$lower, curve$upper),
                   xlab = modifier, ylab = ylab, main = main, ...)
    graphics::polygon(c(curve$value, rev(curve$value)), c(curve$lower, rev(curve$upper)),
                      col = grDevices::adjustcolor("steelblue", 0.3), border = NA)
    graphics::lines(curve$value, curve$mean, lwd = 2, col = "steelblue4")
    graphics::rug(x$design$modifier_data[[modifier]])
  } else {
    at <- seq_len(nrow(curve))
    graphics::plot(at, curve$mean, ylim = range(curve$lower, curve$upper), xaxt = "n",
                   xlab = modifier, ylab = ylab, main = main, pch = 19, col = "steelblue4", ...)
    graphics::axis(1, at = at, labels = curve$value)
    graphics::arrows(at, curve$lower, at, curve$upper, angle = 90, code = 3, length = 0.05,
                     col = "steelblue4")
  }
  invisible(curve)
}

pick_name <- function(value, choices, name) {
  if (is.numeric(value) && length(value) == 1 && value >= 1 && value <= length(choices)) {
    return(choices[value])
  }
  if (is.character(value) && length(value) == 1 && value %in% choices) return(value)
  stop(sprintf("`%s` must be one of: %s.", name, paste(choices, collapse = ", ")), call. = FALSE)
}

partial_dependence <- function(x, coef, modifier, level, n_grid, max_draws, max_rows) {
  info <- x$design$modifiers[[modifier]]
  data <- x$design$modifier_data
  grid <- if (info$type == "continuous") {
    seq(info$min, info$max, length.out = n_grid)
  } else {
    info$levels
  }
  rows <- if (nrow(data) > max_rows) sort(sample.int(nrow(data), max_rows)) else seq_len(nrow(data))
  n_total <- length(x$trees)
  draws <- if (n_total > max_draws) round(seq(1, n_total, length.out = max_draws)) else seq_len(n_total)
  reference <- data[rows, , drop = FALSE]
  expanded <- reference[rep(seq_len(nrow(reference)), times = length(grid)), , drop = FALSE]
  values <- rep(grid, each = nrow(reference))
  expanded[[modifier]] <- if (info$type == "continuous") values else
    if (is.factor(data[[modifier]])) factor(values, levels = info$levels) else values
  codes <- encode_modifiers(x$design$modifiers, expanded)
  beta <- coefficient_draws(x, codes, draws)[, , coef]
  beta <- matrix(beta, nrow = length(draws))
  group <- rep(seq_along(grid), each = nrow(reference))
  by_grid <- vapply(seq_along(grid), function(g) rowMeans(beta[, group == g, drop = FALSE]),
                    numeric(length(draws)))
  by_grid <- matrix(by_grid, nrow = length(draws))
  a <- (1 - level) / 2
  data.frame(value = grid, mean = colMeans(by_grid),
             lower = apply(by_grid, 2, stats::quantile, a),
             upper = apply(by_grid, 2, stats::quantile, 1 - a))
}

plot_traces <- function(x, ...) {
  params <- list(sigma = x$sigma)
  if (!is.null(x$rho)) params$rho <- x$rho
  old <- graphics::par(mfrow = c(length(params), 1), mar = c(4, 4, 1, 1))
  on.exit(graphics::par(old))
  for (name in names(params)) {
    graphics::matplot(params[[name]], type = "l", lty = 1, xlab = "iteration", ylab = name, ...)
    graphics::abline(v = x$control$n_burn + 0.5, lty = 2)
  }
  invisible(params)
}
