# Where the autocorrelation of sigma and rho comes from: one default fit per data set (seed 1)
# and the statistics that tell the causes apart.
#
#   Rscript bench/studies/2027-01-03-mixing/evidence.R [setting=value ...]     (settings of quorle_control())
#
# For compound symmetry: the lag-1 autocorrelations of sigma, rho, the within-subject variance
# sigma^2 (1 - rho) and the between-subject variance sigma^2 rho, and the posterior correlation
# of log sigma^2 with logit rho (a ridge if the within variance is pinned). For every data set:
# the correlation of sigma with the total number of splits in the ensembles, and the lag-1
# autocorrelation of that number (the trees' shapes change slowly).
suppressPackageStartupMessages({
  library(QUORLE)
  library(posterior)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "cases.R"))
args <- commandArgs(TRUE)
settings <- NULL
if (length(args)) {
  kv <- strsplit(args, "=")
  settings <- setNames(lapply(kv, function(x) type.convert(x[2], as.is = TRUE)),
                       vapply(kv, `[`, "", 1))
}
acf1 <- function(x) stats::acf(x, lag.max = 1, plot = FALSE)$acf[2]
ess <- function(x) ess_bulk(x)
cases <- mixing_cases()
only <- Sys.getenv("MIXING_CASES")
if (nzchar(only)) cases <- cases[strsplit(only, ",")[[1]]]
for (name in names(cases)) {
  set.seed(1)
  fit <- fit_case(cases[[name]], do.call(quorle_control, as.list(settings)))
  kept <- fit$kept
  sigma <- fit$sigma[kept, 1]
  splits <- apply(fit$split_counts[kept, , , 1, drop = FALSE], 1, sum)
  cat(sprintf("%s: sigma acf1 %.3f ess %.0f | splits mean %.1f sd %.1f acf1 %.3f ess %.0f | cor(sigma, splits) %.2f\n",
              name, acf1(sigma), ess(sigma), mean(splits), sd(splits), acf1(splits), ess(splits),
              cor(sigma, splits)))
  # Regression of sigma on the split count: the share of sigma's variance the shapes explain.
  cat(sprintf("  share of var(sigma) explained by the split count: %.2f\n", cor(sigma, splits)^2))
  if (!is.null(fit$rho)) {
    rho <- fit$rho[kept, 1]
    within <- sigma^2 * (1 - rho)
    between <- sigma^2 * rho
    cat(sprintf("  rho acf1 %.3f ess %.0f | log within-var acf1 %.3f ess %.0f sd %.3f | log between-var acf1 %.3f ess %.0f sd %.3f\n",
                acf1(rho), ess(rho), acf1(log(within)), ess(log(within)), sd(log(within)),
                acf1(log(between)), ess(log(between)), sd(log(between))))
    cat(sprintf("  cor(log sigma^2, logit rho) %.3f | sd logit rho %.3f | sd log sigma^2 %.3f\n",
                cor(log(sigma^2), qlogis(rho)), sd(qlogis(rho)), sd(log(sigma^2))))
    # Cross-correlations sigma(t) with rho(t + k): the Gibbs zig-zag along the ridge.
    cc <- stats::ccf(sigma, rho, lag.max = 3, plot = FALSE)
    cat("  ccf(sigma, rho) at lags -3..3:", sprintf("%.2f", cc$acf), "\n")
  }
  co <- mixing_draws(fit)
  for (q in grep("^mean_", names(co), value = TRUE)) {
    cat(sprintf("  %s acf1 %.3f ess %.0f cor with sigma %.2f\n", q, acf1(co[[q]]), ess(co[[q]]),
                cor(co[[q]], sigma)))
  }
}
