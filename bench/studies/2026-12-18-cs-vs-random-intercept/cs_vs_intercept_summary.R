# Summary of bench/studies/2026-12-18-cs-vs-random-intercept/cs_vs_intercept.csv: per form, CPU seconds and bulk ESS per CPU
# second (4 chains of 1,000 kept draws); per seed, the random intercept's ESS per CPU second over
# compound symmetry's, with the mean and its standard error over seeds; and the largest
# difference between the two forms' posterior means of the standard deviations.
d <- read.csv("bench/studies/2026-12-18-cs-vs-random-intercept/cs_vs_intercept.csv")
q <- c("within", "between", "intercept", "x")
for (k in q) d[[paste0("eps_", k)]] <- d[[paste0("ess_", k)]] / d$cpu
cat(sprintf("%d seeds; N = %s (subjects of 5), p = 2, M = 50, 4 chains x (1,000 + 1,000)\n\n",
            length(unique(d$seed)), paste(unique(d$N), collapse = ", ")))
for (f in unique(d$form)) {
  g <- d[d$form == f, ]
  cat(sprintf("%-18s CPU s %.1f (%.1f-%.1f); ESS per CPU s: %s; worst R-hat %.3f\n", f,
              mean(g$cpu), min(g$cpu), max(g$cpu),
              paste(sprintf("%s %.0f", q, colMeans(g[paste0("eps_", q)])), collapse = ", "),
              max(g$rhat_max)))
}
cs <- d[d$form == "compound_symmetry", ]
ri <- d[d$form == "random_intercept", ]
both <- merge(cs, ri, by = "seed", suffixes = c(".cs", ".ri"))
cat("\nrandom intercept / compound symmetry, mean +- se over seeds:\n")
ratio <- function(v) sprintf("%.2f +- %.2f", mean(v), sd(v) / sqrt(length(v)))
cat(sprintf("  CPU time %s\n", ratio(both$cpu.ri / both$cpu.cs)))
for (k in q)
  cat(sprintf("  ESS %-9s %s;  ESS per CPU s %s\n", k,
              ratio(both[[paste0("ess_", k, ".ri")]] / both[[paste0("ess_", k, ".cs")]]),
              ratio(both[[paste0("eps_", k, ".ri")]] / both[[paste0("eps_", k, ".cs")]])))
cat(sprintf("\nlargest difference of posterior means: within-subject sd %.4f, between %.4f\n",
            max(abs(both$within.ri - both$within.cs)), max(abs(both$between.ri - both$between.cs))))
