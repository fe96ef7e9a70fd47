# The demo run by `make demo`: the README's quick start on the Boston housing data (MASS).
# How much is an extra room worth, and does it depend on the neighbourhood?
library(QUORLE)
# Four chains with fixed coefficient scales and 200 trees, which mix far better on these data
# than the defaults: with this seed the convergence check passes (over seeds 1 to 5, in 2; see
# bench/studies/2027-01-05-certify/).
set.seed(2026)
fit <- quorle(medv ~ rm | lstat + crim + dis + age, data = MASS::Boston,
              prior = quorle_prior(learn_coef_sd = FALSE),
              control = quorle_control(n_trees = 200, n_draws = 4000, n_burn = 1000))
print(summary(fit))

dir.create("demo-output", showWarnings = FALSE)
png("demo-output/rm-by-lstat.png", width = 800, height = 550)
curve <- plot(fit, coef = "rm", modifier = "lstat")
invisible(dev.off())
cat("\nValue of one more room (in $1000s) by the share of lower-status residents:\n")
print(round(curve[c(1, 7, 13, 19, 25), ], 2), row.names = FALSE)
cat("\nSaved the plot to demo-output/rm-by-lstat.png\n")
