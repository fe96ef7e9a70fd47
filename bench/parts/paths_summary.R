# The table of paths_cost.csv (in BENCH_OUT, default bench/results): median marginal CPU per iteration of each path, and its
# ratio to the Gaussian independent-error fit with the defaults (compound-symmetry paths also to
# the Gaussian compound-symmetry fit), with the range of the per-repeat ratios.
cost <- utils::read.csv(file.path(Sys.getenv("BENCH_OUT", "bench/results"), "paths_cost.csv"))
w <- reshape(cost[, c("path", "rep", "marginal_per_iteration")], idvar = "rep",
             timevar = "path", direction = "wide")
names(w) <- sub("marginal_per_iteration.", "", names(w), fixed = TRUE)
ratio <- function(a, b) {
  if (!all(c(a, b) %in% names(w))) return(c(NA, NA, NA))
  v <- w[[a]] / w[[b]]
  c(stats::median(v), range(v))
}
tab <- do.call(rbind, lapply(setdiff(names(w), "rep"), function(p) {
  base <- if (grepl("_cs$", p) && p != "gaussian_cs") "gaussian_cs" else "gaussian"
  r <- ratio(p, base)
  data.frame(path = p, ms_per_iteration = round(1000 * stats::median(w[[p]]), 3),
             against = base, ratio = round(r[1], 2),
             per_repeat = sprintf("%.2f-%.2f", r[2], r[3]))
}))
cat(sprintf("%d repeats; load %.1f-%.1f\n", max(cost$rep), min(cost$load), max(cost$load)))
print(tab, row.names = FALSE)
