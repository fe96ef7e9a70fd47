# One setting of the coverage study against the defaults, design by design, as a markdown table:
# coverage of the 95% intervals (all coefficients; in brackets the interaction-type coefficient
# x2 where it is the one a setting under-fits), coefficient RMSE and the paired difference in
# RMSE (mean over data sets ± its standard error), and CPU time relative to the defaults. Usage:
#   Rscript bench/studies/2027-01-03-coverage/coverage_pair.R "<setting>" <csv> [<csv> ...]
args <- commandArgs(TRUE)
setting <- args[1]
r <- do.call(rbind, lapply(args[-1], utils::read.csv, stringsAsFactors = FALSE))
fmt <- function(x, d) formatC(x, format = "f", digits = d)
cat(sprintf("`%s` against the defaults\n\n", setting))
cat("| design | pairs | coverage default | coverage setting | x2 coverage default / setting |",
    "RMSE default | RMSE setting | difference ± se | CPU ratio |\n")
cat("|---|---|---|---|---|---|---|---|---|\n")
all_diff <- numeric()
for (des in unique(r$design)) {
  a <- r[r$design == des & r$config == setting, ]
  b <- r[r$design == des & r$config == "default", ]
  m <- merge(a, b, by = "rep", suffixes = c("", ".def"))
  d <- m$rmse_all - m$rmse_all.def
  all_diff <- c(all_diff, d)
  cat(sprintf("| %s | %d | %s | %s | %s / %s | %s | %s | %+.4f ± %.4f | %.2f |\n", des, nrow(m),
              fmt(mean(m$cover_all.def), 3), fmt(mean(m$cover_all), 3),
              fmt(mean(m$cover_b2.def), 3), fmt(mean(m$cover_b2), 3),
              fmt(mean(m$rmse_all.def), 4), fmt(mean(m$rmse_all), 4), mean(d),
              stats::sd(d) / sqrt(length(d)), mean(m$cpu_seconds) / mean(m$cpu_seconds.def)))
}
cat(sprintf("\nAll %d pairs: RMSE difference %+.4f ± %.4f\n", length(all_diff), mean(all_diff),
            stats::sd(all_diff) / sqrt(length(all_diff))))
