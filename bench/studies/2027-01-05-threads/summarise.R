# The table of results.txt: per N, form and threads, the median over replicates of the wall and
# CPU seconds per iteration, the wall speed-up against one thread of the same replicate, the
# load beside the figure, and whether every thread count gave the same draws (one hash).
here <- local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "."
})
r <- utils::read.table(file.path(here, "results.txt"),
                       col.names = c("N", "form", "threads", "rep", "wall", "cpu", "load", "hash"))
one <- r[r$threads == 1, c("N", "form", "rep", "wall")]
names(one)[4] <- "wall1"
r <- merge(r, one)
r$speedup <- r$wall1 / r$wall
key <- interaction(r$N, r$form, r$threads, drop = TRUE)
rows <- lapply(split(r, key), function(g) {
  data.frame(N = g$N[1], form = g$form[1], threads = g$threads[1], reps = nrow(g),
             wall_ms = 1e3 * stats::median(g$wall), cpu_ms = 1e3 * stats::median(g$cpu),
             speedup = stats::median(g$speedup),
             load = paste(range(round(g$load)), collapse = "-"))
})
out <- do.call(rbind, rows)
out <- out[order(out$form, out$N, out$threads), ]
same <- tapply(r$hash, interaction(r$N, r$form, drop = TRUE), function(h) length(unique(h)) == 1)
cat("| form | N | threads | wall ms / iter | CPU ms / iter | wall speed-up | load (1 min) |\n")
cat("| --- | --- | --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(out))) {
  with(out[i, ], cat(sprintf("| %s | %.0e | %d | %.3g | %.3g | %.2f | %s |\n", form, N, threads,
                             wall_ms, cpu_ms, speedup, load)))
}
cat(sprintf("\nSame draws for every thread count: %d of %d (N, form) pairs\n", sum(same),
            length(same)))
