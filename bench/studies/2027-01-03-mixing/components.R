# Which blocks slow the chain: one seed, 4 chains, bulk ESS (over 4,000 draws) and split R-hat of
# every monitored quantity, with the learnt coefficient scales and the sparsity prior on or off,
# and with the joint ensemble redraw (`ensemble_every`) on or off. CPU seconds of the whole fit.
#
#   R_LIBS=.lib Rscript bench/studies/2027-01-03-mixing/components.R [seed]
#
# The figures quoted in RESULTS.md ("What is slow") came from this script with seed 1.
suppressPackageStartupMessages(library(QUORLE))
seed <- if (length(commandArgs(TRUE))) as.integer(commandArgs(TRUE)[1]) else 1L
cases <- list(boston = list(f = medv ~ rm | lstat + crim + dis + age, d = MASS::Boston),
              airquality = list(f = Ozone ~ 1 | Solar.R + Wind + Temp + Month + Day,
                                d = stats::na.omit(datasets::airquality)))
runs <- list(default = list(learn = TRUE, sparse = TRUE, every = 0),
             fixed_scales = list(learn = FALSE, sparse = TRUE, every = 0),
             no_sparsity = list(learn = TRUE, sparse = FALSE, every = 0),
             both_off = list(learn = FALSE, sparse = FALSE, every = 0),
             ensemble_every_1 = list(learn = TRUE, sparse = TRUE, every = 1))
for (nm in names(cases)) for (run in names(runs)) {
  r <- runs[[run]]
  set.seed(seed)
  ctl <- quorle_control(progress = FALSE, convergence_warning = FALSE, ensemble_every = r$every)
  prior <- quorle_prior(learn_coef_sd = r$learn, sparse = r$sparse)
  tm <- system.time(fit <- quorle(cases[[nm]]$f, data = cases[[nm]]$d, control = ctl,
                                  chains = 4, prior = prior))
  cv <- summary(fit)$convergence
  cat(sprintf("%s %s seed %d cpu %.1f | %s\n", nm, run, seed, sum(tm[c("user.self", "sys.self")]),
              paste(sprintf("%s %.2f/%.0f", cv$parameter, cv$rhat, cv$ess_bulk), collapse = "; ")))
}
