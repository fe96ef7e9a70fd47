# Marginal CPU per iteration (the longer fit against the shorter) of bench/parts/cs_terms.sh's
# fits, median over repeats, and each compound-symmetry kernel's ratio to independent errors.
#   Rscript bench/parts/cs_terms.R [file]
args <- commandArgs(TRUE)
file <- if (length(args)) args[1] else "bench/results/cs_terms.txt"
field <- function(lines, key) sub(paste0(".*\\b", key, "=([^ ]+).*"), "\\1", lines)
lines <- readLines(file)
d <- data.frame(rep = as.integer(field(lines, "rep")), kernel = field(lines, "kernel"),
                N = as.numeric(field(lines, "N")), size = as.numeric(field(lines, "subject_size")),
                its = as.numeric(field(lines, "iterations")),
                cpu = as.numeric(field(lines, "cpu_seconds")))
marg <- do.call(rbind, lapply(split(d, list(d$rep, d$kernel, d$N, d$size), drop = TRUE), function(g) {
  if (nrow(g) != 2) return(NULL)
  g <- g[order(g$its), ]
  data.frame(rep = g$rep[1], kernel = g$kernel[1], N = g$N[1], size = g$size[1],
             per_iter = diff(g$cpu) / diff(g$its))
}))
ratio <- do.call(rbind, lapply(split(marg, list(marg$rep, marg$N, marg$size), drop = TRUE), function(g) {
  ind <- g$per_iter[g$kernel == "independent"]
  if (!all(c("independent", "terms", "integrated") %in% g$kernel)) return(NULL)
  data.frame(rep = g$rep[1], N = g$N[1], size = g$size[1],
             ind_ms = 1000 * ind,
             terms = g$per_iter[g$kernel == "terms"] / ind,
             integrated = g$per_iter[g$kernel == "integrated"] / ind)
}))
cat("| N | subjects of | repeats | independent ms/iteration | subject terms / independent | integrated / independent |\n")
cat("|---|---|---|---|---|---|\n")
for (g in split(ratio, list(ratio$N, ratio$size), drop = TRUE)) {
  rng <- function(x) sprintf("%.2f (%.2f-%.2f)", stats::median(x), min(x), max(x))
  cat(sprintf("| %d | %d | %d | %.2f | %s | %s |\n", g$N[1], g$size[1], nrow(g),
              stats::median(g$ind_ms), rng(g$terms), rng(g$integrated)))
}
