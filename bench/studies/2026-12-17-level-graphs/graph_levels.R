# Categorical modifiers with many levels and a level graph: how long a fit takes, and whether
# two builds give the same chains on graph fits. The package is taken from R_LIBS, so the same
# script measures any installed build:
#   R_LIBS=<lib> Rscript bench/studies/2026-12-17-level-graphs/graph_levels.R time [K] [N]      timings, one line per graph
#   R_LIBS=<lib> Rscript bench/studies/2026-12-17-level-graphs/graph_levels.R save <file.rds>   seeded graph fits
#   Rscript bench/studies/2026-12-17-level-graphs/graph_levels.R compare <a.rds> <b.rds>        identical draws and trees?
#   R_LIBS=<lib> Rscript bench/studies/2026-12-17-level-graphs/graph_levels.R weights           weak edges against equal ones
# Timing problem: N = 5,000 observations (default), one covariate, one categorical modifier
# with K = 1,000 levels (default) that is either free (no graph), a path 1 - 2 - ... - K, or a
# 25 x 40 grid (any K: the grid has floor(sqrt(K)) rows); 20 trees, 40 iterations (20 warm-up,
# 20 kept).
args <- commandArgs(TRUE)
mode <- if (length(args)) args[1] else "time"
suppressPackageStartupMessages(library(QUORLE))

path_graph <- function(levels) {
  data.frame(from = levels[-length(levels)], to = levels[-1])
}

grid_graph <- function(levels) {
  rows <- floor(sqrt(length(levels)))
  cols <- ceiling(length(levels) / rows)
  at <- function(r, c) (r - 1) * cols + c
  edges <- NULL
  for (r in seq_len(rows)) for (c in seq_len(cols)) {
    k <- at(r, c)
    if (k > length(levels)) next
    if (c < cols && at(r, c + 1) <= length(levels)) edges <- rbind(edges, c(k, at(r, c + 1)))
    if (r < rows && at(r + 1, c) <= length(levels)) edges <- rbind(edges, c(k, at(r + 1, c)))
  }
  data.frame(from = levels[edges[, 1]], to = levels[edges[, 2]])
}

# A coefficient of x that varies smoothly along the level order, so that graph splits pay off.
simulate <- function(N, K, seed) {
  set.seed(seed)
  levels <- sprintf("L%04d", seq_len(K))
  code <- sample.int(K, N, replace = TRUE)
  x <- rnorm(N)
  y <- 1 + sin(2 * pi * code / K) * x + rnorm(N, sd = 0.5)
  list(df = data.frame(y = y, x = x, g = factor(levels[code], levels = levels)),
       levels = levels)
}

fit_once <- function(d, graph, n_trees, n_draws, n_burn, seed) {
  set.seed(seed)
  quorle(y ~ x | g, data = d$df, graphs = if (!is.null(graph)) list(g = graph),
         control = quorle_control(n_trees = n_trees, n_draws = n_draws, n_burn = n_burn))
}

if (mode == "time") {
  K <- if (length(args) >= 2) as.integer(args[2]) else 1000L
  N <- if (length(args) >= 3) as.integer(args[3]) else 5000L
  d <- simulate(N, K, 1)
  graphs <- list(none = NULL, grid = grid_graph(d$levels), path = path_graph(d$levels))
  for (name in names(graphs)) {
    time <- system.time(fit_once(d, graphs[[name]], 20, 20, 20, 2))
    cat(sprintf("graph=%s K=%d N=%d trees=20 iterations=40 seconds=%.2f cpu_seconds=%.2f\n",
                name, K, N, time[["elapsed"]], time[["user.self"]] + time[["sys.self"]]))
  }
} else if (mode == "save") {
  # Graphs small enough for the old walk, large enough to erase many loops; one with unequal
  # weights (walk steps in proportion to them) and one with several components.
  d <- simulate(1500, 120, 3)
  lv <- d$levels
  weighted <- path_graph(lv)
  weighted$w <- 0.5 + (seq_len(nrow(weighted)) %% 7) / 3
  pieces <- path_graph(lv)[-c(40, 80), ]
  graphs <- list(path = path_graph(lv), grid = grid_graph(lv), weighted = weighted,
                 pieces = pieces)
  fits <- lapply(graphs, function(g) {
    fit <- fit_once(d, g, 20, 60, 60, 4)
    list(draws = fit$draws, sigma = fit$sigma, acceptance = fit$acceptance,
         split_counts = fit$split_counts, trees = fit$trees)
  })
  saveRDS(fits, args[2])
} else if (mode == "compare") {
  a <- readRDS(args[2])
  b <- readRDS(args[3])
  for (name in names(a)) {
    cat(sprintf("%-9s identical draws and trees: %s\n", name, identical(a[[name]], b[[name]])))
  }
} else if (mode == "weights") {
  # Five levels a - e, N = 200, 20 trees, 400 iterations (200 warm-up, 200 kept), as in the
  # report of weak edges: a path whose middle edge b - c has weight w (a bridge: every spanning
  # tree holds it), and a 5-cycle whose edges b - c and d - e have weight w (together a cut, on
  # cycles: the walks must cross it). Weights on cycles further apart than the accepted ratio
  # are refused, and the line says so.
  d <- simulate(200, 5, 1)
  lv <- d$levels
  graphs <- list(
    path = function(w) data.frame(from = lv[1:4], to = lv[2:5], w = c(1, w, 1, 1)),
    cycle = function(w) data.frame(from = lv, to = lv[c(2:5, 1)], w = c(1, w, 1, w, 1)))
  for (name in names(graphs)) {
    base <- NA
    for (w in 10^-(0:8)) {
      # CPU time of the R process: steadier than wall-clock time on a shared machine.
      time <- tryCatch({
        t <- system.time(fit_once(d, graphs[[name]](w), 20, 200, 200, 2))
        t[["user.self"]] + t[["sys.self"]]
      }, error = function(e) conditionMessage(e))
      if (is.character(time)) {
        cat(sprintf("graph=%s weak_weight=%g refused: %s\n", name, w, substr(time, 1, 90)))
        next
      }
      if (is.na(base)) base <- time
      cat(sprintf("graph=%s weak_weight=%g cpu_seconds=%.2f ratio_to_equal=%.2f\n", name, w,
                  time, time / base))
    }
  }
} else {
  stop("mode must be time, save, compare or weights")
}
