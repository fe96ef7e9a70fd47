# Summary of bench/studies/2026-12-17-grouped/grouped.csv: per design and method, mean coefficient RMSE with its
# standard error over replicates, QUORLE's paired difference to each peer, coverage of the true
# coefficients, and the variance components' estimates and interval coverage.
options(width = 160)
d <- utils::read.csv("bench/studies/2026-12-17-grouped/grouped.csv")
se <- function(x) stats::sd(x) / sqrt(length(x))
for (des in unique(d$design)) {
  x <- d[d$design == des, ]
  cat("\n", des, "\n", sep = "")
  tab <- do.call(rbind, lapply(split(x, x$method), function(m) {
    data.frame(method = m$method[1], reps = nrow(m), rmse = mean(m$rmse), rmse_se = se(m$rmse),
               cover = mean(m$cover), sd0 = mean(m$sd0), sd1 = mean(m$sd1), cor = mean(m$cor),
               cover_sd0 = mean(m$cover_sd0), cover_sd1 = mean(m$cover_sd1),
               cover_cor = mean(m$cover_cor), cpu = mean(m$cpu_seconds))
  }))
  print(format(tab, digits = 3), row.names = FALSE)
  # "quorle" is the build that first ran the study; "quorle_learnt" and "quorle_fixed" a later
  # build's defaults and its fixed-scale variant (see grouped.R).
  for (ref in intersect(c("quorle", "quorle_learnt"), unique(x$method))) {
    q <- x[x$method == ref, c("rep", "rmse")]
    for (peer in setdiff(unique(x$method), c(ref, "quorle"))) {
      p <- merge(q, x[x$method == peer, c("rep", "rmse")], by = "rep")
      diff <- p$rmse.x - p$rmse.y
      cat(sprintf("  %s - %s: %.4f (se %.4f, %d pairs)\n", ref, peer, mean(diff), se(diff),
                  nrow(p)))
    }
  }
}
for (m in intersect(c("quorle", "quorle_learnt", "quorle_fixed"), unique(d$method))) {
  q <- d[d$method == m, ]
  cat(sprintf("\n%s: coverage of the true variance components over all designs: %.3f (%d intervals)",
              m, mean(c(q$cover_sd0, q$cover_sd1, q$cover_cor)), 3 * nrow(q)))
}
cat("\n")
