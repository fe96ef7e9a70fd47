# The demo run by `make demo`: the README's quick start on the Boston housing data (MASS).
# How much is an extra room worth, and does it depend on the neighbourhood?
library(QUORLE)
set.seed(2026)
fit <- quorle(medv ~ rm | lstat + crim + dis + age, data = MASS::Boston,
              control = quorle_control(n_trees = 50, n_draws = 1000, n_burn = 1000))
print(summary(fit))

dir.create("demo-output", showWarnings = FALSE)
png("demo-output/rm-by-lstat.png", width = 800, height = 550)
curve <- plot(fit, coef = "rm", modifier = "lstat")
invisible(dev.off())
cat("\nValue of one more room (in $1000s) by the share of lower-status residents:\n")
print(round(curve[c(1, 7, 13, 19, 25), ], 2), row.names = FALSE)
cat("\nSaved the plot to demo-output/rm-by-lstat.png\n")
