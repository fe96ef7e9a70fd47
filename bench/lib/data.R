# Data generators of the speed benchmarks (bench/run_one.R and the parts of bench/run.sh).
# The accuracy designs are in designs.R and the real data sets in real_data.R beside this file.

# Friedman's function of the first five columns of Z (uniform on [0, 1]).
friedman <- function(Z) {
  10 * sin(pi * Z[, 1] * Z[, 2]) + 20 * (Z[, 3] - 0.5)^2 + 10 * Z[, 4] + 5 * Z[, 5]
}

# n rows of R modifiers uniform on [0, 1] (Friedman's function of the first five is the
# intercept; the rest are noise) and p - 1 further N(0, 1) covariates, the k-th with coefficient
# 2 z_(k mod R + 1) - 1. Returns the modifiers Z, the covariates X and the true mean f.
friedman_data <- function(n, R = 10, p = 1) {
  Z <- matrix(stats::runif(n * R), n, R)
  X <- matrix(stats::rnorm(n * (p - 1)), n, p - 1)
  f <- friedman(Z)
  if (p > 1) for (k in seq_len(p - 1)) f <- f + X[, k] * (2 * Z[, k %% R + 1] - 1)
  list(Z = Z, X = X, f = f)
}
