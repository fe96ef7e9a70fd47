# Slopes in M from bench/studies/2026-12-18-slope-in-M/scaling_alternate.txt: per build and repeat, the CPU seconds per
# additional iteration at each M (1,000 against 200 iterations), and the log-log slope over M.
#   Rscript bench/studies/2026-12-18-slope-in-M/scaling_alternate.R [file]
args <- commandArgs(TRUE)
file <- if (length(args)) args[1] else "bench/studies/2026-12-18-slope-in-M/scaling_alternate.txt"
field <- function(lines, key) sub(paste0(".*\\b", key, "=([^ ]+).*"), "\\1", lines)
lines <- readLines(file)
d <- data.frame(build = field(lines, "build"), rep = as.integer(field(lines, "rep")),
                M = as.numeric(field(lines, "M")), its = as.numeric(field(lines, "iterations")),
                cpu = as.numeric(field(lines, "cpu_seconds")))
marg <- do.call(rbind, lapply(split(d, list(d$build, d$rep, d$M), drop = TRUE), function(g) {
  if (nrow(g) != 2) return(NULL)
  g <- g[order(g$its), ]
  data.frame(build = g$build[1], rep = g$rep[1], M = g$M[1],
             per_iter = diff(g$cpu) / diff(g$its))
}))
for (b in unique(marg$build)) {
  m <- marg[marg$build == b, ]
  med <- tapply(m$per_iter, m$M, median)
  slopes <- sapply(split(m, m$rep), function(g)
    if (nrow(g) >= 3) unname(coef(lm(log(per_iter) ~ log(M), g))[2]) else NA)
  cat(sprintf("%s: ms per extra iteration by M (median over repeats): %s\n", b,
              paste(sprintf("M=%s %.3f", names(med), 1000 * med), collapse = ", ")))
  cat(sprintf("%s: slope of the medians %.3f; per repeat %s\n", b,
              coef(lm(log(med) ~ log(as.numeric(names(med)))))[2],
              paste(sprintf("%.3f", slopes), collapse = " ")))
  fitline <- lm(per_iter ~ M, m)
  cat(sprintf("%s: line through the points: %.1f us per tree, %.0f us per iteration besides\n",
              b, 1e6 * coef(fitline)[2], 1e6 * coef(fitline)[1]))
}
