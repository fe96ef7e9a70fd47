# Bulk ESS (per 1,000 kept draws) and ESS per second of sigma, rho and each coefficient's mean
# over the data, with default fit settings, on four data sets.
#
#   Rscript bench/studies/2027-01-03-mixing/ess.R LABEL SEEDS [setting=value ...]
#
# LABEL names the row set in the output, SEEDS is a comma-separated list of seeds (one chain
# per seed; MIXING_TREES overrides the trees per coefficient, MIXING_CASES picks data
# sets), and the optional settings are passed to quorle_control(), for example
# `rho_update=conditional rho_steps=1 rho_step=0.1` for the fixed-argument routine's kernel
# (the "before" rows). Lines go to stdout and are appended to bench/studies/2027-01-03-mixing/results.txt;
# bench/studies/2027-01-03-mixing/summary.R makes the table.
suppressPackageStartupMessages({
  library(QUORLE)
  library(posterior)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "cases.R"))

args <- commandArgs(TRUE)
label <- if (length(args) >= 1) args[1] else "before"
seeds <- if (length(args) >= 2) as.integer(strsplit(args[2], ",")[[1]]) else 1:3
settings <- NULL
if (length(args) > 2) {
  kv <- strsplit(args[-(1:2)], "=")
  settings <- setNames(lapply(kv, function(x) type.convert(x[2], as.is = TRUE)),
                       vapply(kv, `[`, "", 1))
}
only <- Sys.getenv("MIXING_CASES")
cases <- mixing_cases()
if (nzchar(only)) cases <- cases[strsplit(only, ",")[[1]]]

out_file <- file.path(here, "results.txt")
for (name in names(cases)) {
  for (seed in seeds) {
    set.seed(seed)
    # Processor time of this process: the machine is shared, so wall-clock time would charge
    # other jobs' load to the fit.
    trees <- Sys.getenv("MIXING_TREES")
    control <- do.call(quorle_control, c(if (nzchar(trees)) list(n_trees = as.integer(trees)),
                                         settings))
    time <- sum(system.time(fit <- fit_case(cases[[name]], control))[c("user.self", "sys.self")])
    draws <- mixing_draws(fit)
    if (!is.null(fit$rho_tuning)) {
      cat(sprintf("# %s %s seed %d: rho step %.3f, acceptance %.2f\n", label, name, seed,
                  fit$rho_tuning["step", 1], fit$rho_tuning["acceptance", 1]))
    }
    for (q in names(draws)) {
      ess <- ess_bulk(draws[[q]])
      line <- sprintf("%s\t%s\t%d\t%s\t%.1f\t%.1f\t%.2f\t%.4f\t%.4f", label, name, seed, q,
                      ess * 1000 / nrow(draws), ess / time, time, mean(draws[[q]]),
                      sd(draws[[q]]))
      cat(line, "\n", sep = "")
      cat(line, "\n", sep = "", file = out_file, append = TRUE)
    }
  }
}
