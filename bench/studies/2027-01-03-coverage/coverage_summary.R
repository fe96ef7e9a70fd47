# Tables of the coverage study (coverage_study.R): per design and setting, the mean coverage of
# the 95% intervals (all coefficients and each one), their mean width, and the coefficient RMSE
# with its paired difference from the reference setting (mean over the data sets both ran, with
# its standard error: the sd of the differences over sqrt(number of pairs)). Usage:
#   Rscript bench/studies/2027-01-03-coverage/coverage_summary.R <coverage.csv> [reference setting] [markdown]
args <- commandArgs(TRUE)
options(width = 250)
r <- utils::read.csv(args[1], stringsAsFactors = FALSE)
reference <- if (length(args) >= 2) args[2] else "default"
markdown <- length(args) >= 3 && args[3] == "markdown"

rows <- list()
for (des in unique(r$design)) for (config in unique(r$config[r$design == des])) {
  a <- r[r$design == des & r$config == config, ]
  b <- r[r$design == des & r$config == reference, ]
  both <- merge(a, b, by = "rep", suffixes = c("", ".ref"))
  diff <- both$rmse_all - both$rmse_all.ref
  rows[[length(rows) + 1]] <- data.frame(
    design = des, config = config, reps = nrow(a), rmse = mean(a$rmse_all),
    rmse_diff = if (nrow(both)) mean(diff) else NA,
    se = if (nrow(both) > 1) stats::sd(diff) / sqrt(nrow(both)) else NA,
    cover = mean(a$cover_all), cover_min = min(a$cover_all), cover_b0 = mean(a$cover_b0),
    cover_b1 = mean(a$cover_b1), cover_b2 = mean(a$cover_b2), cover_b3 = mean(a$cover_b3),
    width = mean(a$width_all), ratio_b0 = mean(a$ratio_b0), ratio_b1 = mean(a$ratio_b1),
    ratio_b2 = mean(a$ratio_b2), leaves = mean(unlist(a[paste0("leaves_b", 0:3)])),
    cpu = mean(a$cpu_seconds))
}
tab <- do.call(rbind, rows)
tab <- tab[order(tab$design, tab$config), ]
if (markdown) {
  fmt <- function(x, d) formatC(x, format = "f", digits = d)
  cat("| design | setting | reps | coef RMSE | minus reference | se | coverage | min | width |\n")
  cat("|---|---|---|---|---|---|---|---|---|\n")
  for (i in seq_len(nrow(tab))) with(tab[i, ], cat(sprintf(
    "| %s | %s | %d | %s | %s | %s | %s | %s | %s |\n", design, config, reps, fmt(rmse, 4),
    fmt(rmse_diff, 4), fmt(se, 4), fmt(cover, 3), fmt(cover_min, 3), fmt(width, 3))))
} else {
  print(tab, digits = 3, row.names = FALSE)
}

# The verdict per setting: coverage on every design within [0.92, 0.98], and coefficient RMSE
# no worse than the reference's by more than one paired standard error on any design.
verdict <- do.call(rbind, lapply(split(tab, tab$config), function(s) {
  data.frame(config = s$config[1],
             cover = paste(sprintf("%.3f", s$cover), collapse = " "),
             worst_rmse_se = max(ifelse(s$se > 0, s$rmse_diff / s$se, 0)),
             cover_ok = all(s$cover >= 0.92 & s$cover <= 0.98),
             rmse_ok = all(is.na(s$se) | s$rmse_diff <= pmax(s$se, 0)),
             mean_rmse_diff = mean(s$rmse_diff))
}))
cat("\nCoverage per design (", paste(sort(unique(tab$design)), collapse = ", "), ")\n")
print(verdict[order(-verdict$cover_ok, verdict$worst_rmse_se), ], row.names = FALSE, digits = 3)
