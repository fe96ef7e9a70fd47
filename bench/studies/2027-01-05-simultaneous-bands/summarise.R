# Coverage table of results.csv: share of replicates whose band holds the whole true curve,
# with its binomial standard error.
here <- "bench/studies/2027-01-05-simultaneous-bands"
r <- utils::read.csv(file.path(here, "results.csv"))
se <- function(p, n) sqrt(p * (1 - p) / n)
tab <- do.call(rbind, lapply(split(r, r$design), function(d) {
  n <- nrow(d)
  data.frame(design = d$design[1], replicates = n,
             simultaneous = sprintf("%.3f ± %.3f", mean(d$sim_cover), se(mean(d$sim_cover), n)),
             pointwise_whole = sprintf("%.3f", mean(d$pointwise_all)),
             pointwise_mean = sprintf("%.3f", mean(d$pointwise_mean)),
             critical = sprintf("%.2f", mean(d$critical)),
             width_ratio = sprintf("%.2f", mean(d$sim_width / d$pointwise_width)),
             rmse = sprintf("%.3f", mean(d$rmse)), seconds = sprintf("%.1f", mean(d$seconds)))
}))
print(tab, row.names = FALSE)
