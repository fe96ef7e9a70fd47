# Cost per iteration of the informed level proposal at 1,000 levels (6,000 rows, one factor,
# y ~ x | g, 50 trees per coefficient): the same chain length with each proposal, best of
# three runs, one core. Usage: Rscript cost.R (from the repository root).
lib <- Sys.getenv("QUORLE_STUDY_LIB", ".lib")
suppressMessages(library(QUORLE, lib.loc = lib))
set.seed(1)
L <- 1000
n <- 6 * L
g <- factor(sample(seq_len(L), n, replace = TRUE), levels = seq_len(L))
b <- seq(-1, 1, length.out = 3)[sample(rep_len(1:3, L))]
x <- rnorm(n)
d <- data.frame(y = b[g] * x + rnorm(n), x, g)
iterations <- 600
time_fit <- function(proposal) {
  min(replicate(3, {
    t0 <- proc.time()[["elapsed"]]
    quorle(y ~ x | g, data = d, control = quorle_control(
      level_proposal = proposal, n_draws = iterations / 2, n_burn = iterations / 2,
      progress = FALSE, convergence_warning = FALSE))
    proc.time()[["elapsed"]] - t0
  }))
}
random <- time_fit("random")
informed <- time_fit("informed")
cat(sprintf("1,000 levels, 6,000 rows, %d iterations: random %.2f s (%.1f ms per iteration), informed %.2f s (%.1f ms), ratio %.2f\n",
            iterations, random, 1000 * random / iterations, informed,
            1000 * informed / iterations, informed / random))
