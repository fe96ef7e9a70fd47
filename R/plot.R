#' Plot a QUORLE fit
#'
#' `which = "coefficient"` plots one coefficient function against one modifier: its partial
#' dependence (the coefficient averaged over the other modifiers' observed values) with a
#' pointwise credible band and a dotted line at zero, computed from a subset of the posterior
#' draws and of the training rows. With two modifiers (`modifier = c("z1", "z2")`) it shows the
#' posterior mean of the partial dependence over both: an image with contours and a colour key
#' when both are continuous, where a dot marks the grid points at which the credible interval
#' of probability `level` excludes zero; one line per level when one is categorical, with its
#' credible band as dashed lines. `which = "trace"` plots the traces of sigma (and rho) for
#' every chain, warm-up included (the dashed line marks its end); with `coef`, or for a binary
#' outcome with independent errors (which has neither), the traces of the coefficients'
#' averages over the data over the kept draws of every chain. `modifier`, `level`, `n_grid`,
#' `max_draws` and `max_rows` apply to `which = "coefficient"` and are refused with traces.
#' `which = "importance"` shows [modifier_importance()]: per coefficient (all, or those in
#' `coef`), each modifier's posterior mean index with its credible interval of probability
#' `level`, largest first; `max_draws` and `max_rows`, when given, are passed on (otherwise
#' that function's defaults apply), and `modifier` and `n_grid` are refused.
#'
#' @param x A fit from [quorle()].
#' @param which `"coefficient"`, `"trace"` or `"importance"`.
#' @param coef The coefficient: a name from `x$coef_names` or a position (default: the first
#'   covariate's coefficient, or the intercept when there is none). For `which = "importance"`,
#'   one or more coefficients (default: all).
#' @param modifier The modifier to plot against (default: the first), or two modifiers.
#' @param level Probability of the credible band.
#' @param n_grid Number of grid values for a continuous modifier.
#' @param max_draws,max_rows Upper bounds on the posterior draws and the training rows used.
#' @param band For `which = "coefficient"` along one modifier: the `"pointwise"` credible band,
#'   the `"simultaneous"` band that holds the whole curve with probability `level`, or `"both"`
#'   (the simultaneous band drawn lighter, under the pointwise one); see
#'   [coefficient_curve()], which returns them.
#' @param ... Graphical parameters such as `main`, `xlab`, `ylab`, `ylim`, `col` (the curve's
#'   colour; the band is a transparent version of it), `lwd`; they override the defaults and
#'   are passed to [graphics::plot()] (to [graphics::image()] for two continuous modifiers, to
#'   [graphics::matplot()] for traces). A name that is neither a graphical parameter (see
#'   [graphics::par()]) nor an argument of [graphics::plot.default()] or [graphics::image()] is
#'   an error, so that a misspelt argument (`coefs =`) is not silently dropped.
#' @return Invisibly, for `"coefficient"`, a data frame with the grid and the curve (`mean`,
#'   `lower`, `upper`, with `band` other than `"pointwise"` also `sim_lower` and `sim_upper`;
#'   for two modifiers, both grid columns first); for `"trace"`, the
#'   traces; for `"importance"`, the data frame of [modifier_importance()].
#' @examples
#' set.seed(4)
#' df <- data.frame(x = rnorm(150), z = runif(150), w = runif(150))
#' df$y <- sin(3 * df$z) * df$x + df$w + rnorm(150, sd = 0.2)
#' # Short chains keep the example quick; they do not converge, and the fit warns so.
#' fit <- quorle(y ~ x | z + w, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' op <- par(mfrow = c(1, 2))
#' plot(fit, coef = "x", modifier = "z")
#' plot(fit, coef = "x", modifier = "z", main = "Slope of x", col = "darkred", ylim = c(-2, 2))
#' par(op)
#' plot(fit, coef = "(Intercept)", modifier = c("z", "w"), n_grid = 10)
#' plot(fit, which = "trace")
#' plot(fit, which = "importance")
#' @export
plot.quorle <- function(x, which = c("coefficient", "trace", "importance"), coef = NULL,
                        modifier = NULL, level = 0.95, n_grid = 25, max_draws = 200,
                        max_rows = 100, ..., band = c("pointwise", "simultaneous", "both")) {
  check_fit_object(x)
  which <- validate_choice(which, c("coefficient", "trace", "importance"), "which")
  if (which != "trace") require_varying(x, sprintf("plot(which = \"%s\")", which))
  check_graphical_arguments(...)
  band_given <- !missing(band)
  band <- validate_choice(band, c("pointwise", "simultaneous", "both"), "band")
  if (which == "importance") {
    given <- c(modifier = !missing(modifier), n_grid = !missing(n_grid), band = band_given)
    if (any(given)) {
      stop(sprintf("%s do not apply to which = \"importance\", which shows every modifier.",
                   paste(sprintf("`%s`", names(given)[given]), collapse = ", ")), call. = FALSE)
    }
    # Unless given, the subsample is modifier_importance()'s, so the plot shows its numbers.
    sizes <- list(max_draws = if (!missing(max_draws)) max_draws,
                  max_rows = if (!missing(max_rows)) max_rows)
    return(invisible(plot_importance(x, coef, level, Filter(Negate(is.null), sizes), ...)))
  }
  if (which == "trace") {
    given <- c(modifier = !missing(modifier), level = !missing(level), n_grid = !missing(n_grid),
               max_draws = !missing(max_draws), max_rows = !missing(max_rows),
               band = band_given)
    if (any(given)) {
      stop(sprintf("%s apply to which = \"coefficient\", not to traces.",
                   paste(sprintf("`%s`", names(given)[given]), collapse = ", ")), call. = FALSE)
    }
    if (!is.null(coef)) coef <- pick_name(coef, x$coef_names, "coef")
    return(invisible(plot_traces(x, coef, ...)))
  }
  require_trees(x, "Coefficient curves are", "plot the traces (which = \"trace\")")
  coef <- pick_name(if (is.null(coef)) min(2, x$p) else coef, x$coef_names, "coef")
  if (is.null(modifier)) modifier <- 1
  if (!length(modifier) || length(modifier) > 2) {
    stop("`modifier` must name one or two modifiers.", call. = FALSE)
  }
  modifier <- vapply(seq_along(modifier), function(i) {
    pick_name(modifier[[i]], names(x$design$modifiers), "modifier")
  }, "")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  n_grid <- validate_count(n_grid, "n_grid", min = 2)
  if (length(modifier) == 2) {
    if (band_given) {
      stop("`band` applies to curves along one modifier, not to surfaces over two.",
           call. = FALSE)
    }
    return(invisible(plot_surface(x, coef, modifier, level, n_grid, max_draws, max_rows,
                                    list(...))))
  }
  curve <- partial_dependence(x, coef, modifier, level, n_grid, max_draws, max_rows,
                              simultaneous = band != "pointwise")
  info <- x$design$modifiers[[modifier]]
  shown <- switch(band, pointwise = list(c("lower", "upper")),
                  simultaneous = list(c("sim_lower", "sim_upper")),
                  both = list(c("sim_lower", "sim_upper"), c("lower", "upper")))
  args <- utils::modifyList(list(xlab = modifier, ylab = coefficient_label(coef),
                                 main = sprintf("%s by %s", coef, modifier),
                                 ylim = range(curve[unlist(shown)]), col = "steelblue4"),
                            list(...))
  col <- args$col
  if (info$type == "continuous") {
    do.call(graphics::plot, c(list(curve$value, curve$mean, type = "n"),
                              args[names(args) != "col"]))
    # The simultaneous band, the wider, lies under the pointwise one when both are drawn.
    for (k in seq_along(shown)) {
      limits <- shown[[k]]
      graphics::polygon(c(curve$value, rev(curve$value)),
                        c(curve[[limits[1]]], rev(curve[[limits[2]]])),
                        col = grDevices::adjustcolor(col, if (k == 1) 0.3 else 0.35),
                        border = NA)
    }
    graphics::lines(curve$value, curve$mean, lwd = if (is.null(args$lwd)) 2 else args$lwd,
                    col = col)
    graphics::rug(x$design$modifier_data[[modifier]])
  } else {
    at <- seq_len(nrow(curve))
    do.call(graphics::plot, c(list(at, curve$mean, xaxt = "n", pch = 19), args))
    graphics::axis(1, at = at, labels = curve$value)
    for (k in seq_along(shown)) {
      limits <- shown[[k]]
      graphics::arrows(at, curve[[limits[1]]], at, curve[[limits[2]]], angle = 90, code = 3,
                       length = if (k == 1) 0.05 else 0.03, col = col, lwd = if (k == 1) 1 else 2)
    }
  }
  graphics::abline(h = 0, lty = 3, col = "grey40")
  invisible(curve)
}

coefficient_label <- function(coef) {
  if (coef == "(Intercept)") "intercept" else paste("coefficient of", coef)
}

# R's graphical parameters (those ?par lists; calling par() would open a device) and the other
# arguments of plot.default(), image(), matplot() and title() that plot() passes on.
graphical_parameters <- c(
  "adj", "ann", "ask", "bg", "bty", "cex", "cex.axis", "cex.lab", "cex.main", "cex.sub", "col",
  "col.axis", "col.lab", "col.main", "col.sub", "crt", "err", "family", "fg", "fig", "fin",
  "font", "font.axis", "font.lab", "font.main", "font.sub", "lab", "las", "lend", "lheight",
  "ljoin", "lmitre", "lty", "lwd", "mai", "mar", "mex", "mfcol", "mfg", "mfrow", "mgp", "mkh",
  "new", "oma", "omd", "omi", "pch", "pin", "plt", "ps", "pty", "srt", "tck", "tcl", "usr",
  "xaxp", "xaxs", "xaxt", "xlog", "xpd", "yaxp", "yaxs", "yaxt", "ylbias", "ylog",
  "main", "sub", "xlab", "ylab", "xlim", "ylim", "zlim", "log", "asp", "axes", "frame.plot",
  "panel.first", "panel.last", "breaks", "useRaster", "oldstyle", "type")

check_graphical_arguments <- function(...) {
  given <- names(list(...))
  if (is.null(given)) given <- rep("", ...length())
  if (any(given == "")) {
    stop("plot() takes graphical parameters by name only: name every argument in `...`.",
         call. = FALSE)
  }
  unknown <- setdiff(given, graphical_parameters)
  if (!length(unknown)) return(invisible())
  hints <- vapply(unknown, argument_hint, "", method = "plot")
  stop(sprintf(paste0("plot() does not use %s: neither an argument of plot() for a fit nor a ",
                      "graphical parameter.%s"),
               paste(sprintf("`%s`", unknown), collapse = ", "),
               paste(hints[hints != ""], collapse = "")), call. = FALSE)
}

pick_name <- function(value, choices, name) {
  if (is.numeric(value) && length(value) == 1 && value >= 1 && value <= length(choices)) {
    return(choices[value])
  }
  if (is.character(value) && length(value) == 1 && value %in% choices) return(value)
  stop(sprintf("`%s` must be one of: %s.", name, paste(choices, collapse = ", ")), call. = FALSE)
}

modifier_grid <- function(info, n_grid) {
  if (info$type == "continuous") seq(info$min, info$max, length.out = n_grid) else info$levels
}

# Kept draws and training rows that the partial dependence averages over.
plot_subsets <- function(x, max_draws, max_rows) {
  n_rows <- nrow(x$design$modifier_data)
  n_total <- n_kept_draws(x)
  list(rows = if (n_rows > max_rows) sort(sample.int(n_rows, max_rows)) else seq_len(n_rows),
       draws = if (n_total > max_draws) round(seq(1, n_total, length.out = max_draws)) else
         seq_len(n_total))
}

# Draws x grid points matrix: at each point (a row of `grid`, holding values of some modifiers)
# the coefficient averaged over the reference rows, whose other modifiers keep their values.
partial_dependence_draws <- function(x, coef, grid, subsets) {
  data <- x$design$modifier_data
  reference <- data[subsets$rows, , drop = FALSE]
  n_ref <- nrow(reference)
  expanded <- reference[rep(seq_len(n_ref), times = nrow(grid)), , drop = FALSE]
  for (m in names(grid)) {
    values <- rep(grid[[m]], each = n_ref)
    expanded[[m]] <- if (is.factor(data[[m]])) {
      factor(values, levels = x$design$modifiers[[m]]$levels)
    } else values
  }
  codes <- encode_modifiers(x$design$modifiers, expanded)
  group <- rep(seq_len(nrow(grid)), each = n_ref)
  alike <- if (is_tree_table(x$trees)) distinct_points(x, codes)
  if (!is.null(alike)) return(grouped_distinct_means(x, coef, alike, group, nrow(grid), subsets))
  beta <- matrix(coefficient_draws(x, codes, subsets$draws)[, , coef], nrow = length(subsets$draws))
  out <- vapply(seq_len(nrow(grid)), function(g) rowMeans(beta[, group == g, drop = FALSE]),
                numeric(length(subsets$draws)))
  matrix(out, nrow = length(subsets$draws))
}

# partial_dependence_draws() when every modifier is categorical: the trees are evaluated once
# per distinct level combination, and each grid point averages its reference rows' combinations
# weighted by how many rows have each, without a column per row.
grouped_distinct_means <- function(x, coef, alike, group, n_grid, subsets) {
  n_draws <- length(subsets$draws)
  beta <- matrix(coefficient_draws(x, alike$codes, subsets$draws)[, , coef], nrow = n_draws)
  U <- length(alike$first)
  pair <- (group - 1) * U + alike$map
  pairs <- unique(pair)
  share <- tabulate(match(pair, pairs)) / tabulate(group, n_grid)[(pairs - 1) %/% U + 1]
  weighted <- sweep(beta[, (pairs - 1) %% U + 1, drop = FALSE], 2, share, "*")
  out <- t(rowsum(t(weighted), (pairs - 1) %/% U + 1, reorder = TRUE))
  matrix(out, nrow = n_draws)
}

partial_dependence <- function(x, coef, modifier, level, n_grid, max_draws, max_rows,
                               simultaneous = FALSE) {
  grid <- stats::setNames(data.frame(modifier_grid(x$design$modifiers[[modifier]], n_grid),
                                     stringsAsFactors = FALSE), modifier)
  by_grid <- partial_dependence_draws(x, coef, grid, plot_subsets(x, max_draws, max_rows))
  if (simultaneous) return(curve_bands(grid[[1]], by_grid, level))
  limits <- column_limits(by_grid, level)
  data.frame(value = grid[[1]], mean = colMeans(by_grid), lower = limits[1, ],
             upper = limits[2, ])
}

# The posterior mean partial dependence over two modifiers with its credible limits, evaluated
# one value of the first modifier at a time to bound memory.
plot_surface <- function(x, coef, modifiers, level, n_grid, max_draws, max_rows, dots) {
  info <- x$design$modifiers[modifiers]
  grids <- lapply(info, modifier_grid, n_grid = n_grid)
  subsets <- plot_subsets(x, max_draws, max_rows)
  # Per value of the first modifier: mean, lower and upper limit along the second.
  summaries <- lapply(grids[[1]], function(v) {
    grid <- stats::setNames(data.frame(v, grids[[2]], stringsAsFactors = FALSE), modifiers)
    d <- partial_dependence_draws(x, coef, grid, subsets)
    rbind(colMeans(d), column_limits(d, level))
  })
  band <- lapply(1:3, function(r) t(vapply(summaries, function(m) m[r, ],
                                           numeric(length(grids[[2]])))))
  z <- band[[1]]
  types <- vapply(info, function(m) m$type, "")
  main <- sprintf("%s by %s and %s", coef, modifiers[1], modifiers[2])
  if (all(types == "continuous")) {
    old <- graphics::par(mar = pmax(graphics::par("mar"), c(0, 0, 0, 5)))
    on.exit(graphics::par(old))
    args <- utils::modifyList(list(x = grids[[1]], y = grids[[2]], z = z, xlab = modifiers[1],
                                   ylab = modifiers[2], main = main,
                                   col = grDevices::hcl.colors(24, "Blue-Red 3")), dots)
    if (is.null(args$zlim)) args$zlim <- range(z, finite = TRUE)
    do.call(graphics::image, args)
    graphics::contour(grids[[1]], grids[[2]], z, add = TRUE)
    away <- band[[2]] > 0 | band[[3]] < 0
    if (any(away)) {
      cells <- expand.grid(grids[[1]], grids[[2]])[as.vector(away), ]
      graphics::points(cells[[1]], cells[[2]], pch = 20, cex = 0.6)
    }
    colour_key(args$zlim, args$col)
  } else {
    # One line per level of the categorical modifier, along the other.
    along <- if (types[1] == "continuous") 1 else 2
    curves <- if (along == 1) z else t(z)
    x_values <- grids[[along]]
    at <- if (is.numeric(x_values)) x_values else seq_along(x_values)
    limits <- lapply(band[2:3], function(b) if (along == 1) b else t(b))
    args <- utils::modifyList(list(x = at, y = curves, type = "l", lty = 1,
                                   xlab = modifiers[along], ylab = coefficient_label(coef),
                                   main = main, col = seq_len(ncol(curves)),
                                   ylim = range(limits, finite = TRUE)), dots)
    do.call(graphics::matplot, args)
    graphics::matlines(at, limits[[1]], lty = 2, col = args$col)
    graphics::matlines(at, limits[[2]], lty = 2, col = args$col)
    graphics::legend("topright", legend = grids[[3 - along]], col = args$col, lty = 1,
                     bty = "n", title = modifiers[3 - along])
  }
  out <- expand.grid(grids, stringsAsFactors = FALSE)
  out$mean <- as.vector(z)
  out$lower <- as.vector(band[[2]])
  out$upper <- as.vector(band[[3]])
  out
}

# A vertical colour key in the right margin of the current plot, for colours `col` spread
# evenly over `zlim`, as image() assigns them.
colour_key <- function(zlim, col) {
  usr <- graphics::par("usr")
  width <- diff(usr[1:2])
  left <- usr[2] + 0.03 * width
  right <- usr[2] + 0.07 * width
  edges <- seq(usr[3], usr[4], length.out = length(col) + 1)
  graphics::rect(left, utils::head(edges, -1), right, edges[-1], col = col, border = NA,
                 xpd = NA)
  ticks <- pretty(zlim)
  ticks <- ticks[ticks >= zlim[1] & ticks <= zlim[2]]
  at <- usr[3] + (ticks - zlim[1]) / diff(zlim) * diff(usr[3:4])
  graphics::text(right, at, format(ticks), pos = 4, cex = 0.8, xpd = NA)
}

# Modifier importance: per coefficient (one panel each), the posterior mean index of every
# modifier with its credible interval, largest at the top.
plot_importance <- function(x, coef, level, sizes, ...) {
  importance <- do.call(modifier_importance, c(list(x, level = level, coef = coef), sizes))
  coefs <- unique(importance$coefficient)
  if (length(coefs) > 1) {
    old <- graphics::par(mfrow = grDevices::n2mfrow(length(coefs)))
    on.exit(graphics::par(old))
  }
  for (k in coefs) {
    rows <- importance[importance$coefficient == k, , drop = FALSE]
    at <- rev(seq_len(nrow(rows)))
    args <- utils::modifyList(
      list(xlim = range(0, rows$lower, rows$upper, .Machine$double.eps),
           ylim = c(0.5, nrow(rows) + 0.5),
           xlab = sprintf("importance (units of the %s)", coefficient_label(k)), ylab = "",
           main = sprintf("%s: modifier importance", k), col = "steelblue4", pch = 19),
      list(...))
    do.call(graphics::plot, c(list(rows$estimate, at, yaxt = "n"), args))
    graphics::axis(2, at = at, labels = rows$modifier, las = 1, cex.axis = 0.8)
    graphics::segments(rows$lower, at, rows$upper, at, col = args$col,
                       lwd = if (is.null(args$lwd)) 2 else args$lwd)
    graphics::abline(v = 0, lty = 3, col = "grey40")
  }
  importance
}

plot_traces <- function(x, coef = NULL, ...) {
  params <- error_parameters(x)
  if (!length(params) || !is.null(coef)) return(plot_average_traces(x, coef, ...))
  old <- graphics::par(mfrow = c(length(params), 1), mar = c(4, 4, 1, 1))
  on.exit(graphics::par(old))
  for (name in names(params)) {
    args <- utils::modifyList(list(x = params[[name]], type = "l", lty = 1, xlab = "iteration",
                                   ylab = name), list(...))
    do.call(graphics::matplot, args)
    graphics::abline(v = x$control$n_burn + 0.5, lty = 2)
  }
  invisible(params)
}

# The traces of each coefficient's average over the data (or of the one named `coef`), over the
# kept draws of every chain: what a binary outcome with independent errors, which has no error
# parameters, shows.
plot_average_traces <- function(x, coef = NULL, ...) {
  average <- coefficient_averages(x)
  shown <- if (is.null(coef)) seq_len(ncol(average)) else match(coef, x$coef_names)
  traces <- lapply(shown, function(k) matrix(average[, k], ncol = x$chains))
  names(traces) <- sprintf("coef_avg[%s]", x$coef_names[shown])
  old <- graphics::par(mfrow = c(length(traces), 1), mar = c(4, 4, 1, 1))
  on.exit(graphics::par(old))
  for (name in names(traces)) {
    args <- utils::modifyList(list(x = traces[[name]], type = "l", lty = 1,
                                   xlab = "kept draw", ylab = name), list(...))
    do.call(graphics::matplot, args)
  }
  invisible(traces)
}
