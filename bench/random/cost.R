# Cost of random effects against the same fit without them: CPU seconds per iteration at
# N = 10^4 and 10^5 with 100 and 10,000 levels (a random intercept and slope), fits alternated,
# and the size of what the fit keeps of the random effects.
#
#   Rscript bench/random/cost.R [repeats]
#
# One line per (N, levels, model, repeat) is appended to bench/random/cost.csv; a rerun skips
# what is there.
suppressMessages(library(QUORLE))
args <- commandArgs(TRUE)
repeats <- if (length(args)) as.integer(args[1]) else 3L
out <- "bench/random/cost.csv"
done <- if (file.exists(out)) utils::read.csv(out) else NULL
iterations <- 200L
control <- quorle_control(n_draws = iterations / 2, n_burn = iterations / 2,
                          convergence_warning = FALSE)
cpu_time <- function(expr) {
  t0 <- proc.time()
  force(expr)
  sum((proc.time() - t0)[c(1, 2, 4, 5)], na.rm = TRUE)
}
for (N in c(1e4, 1e5)) {
  for (L in c(100, 10000)) {
    set.seed(N + L)
    g <- factor(sample.int(L, N, replace = TRUE))
    z <- runif(N)
    x <- rnorm(N)
    b <- matrix(rnorm(2 * L, sd = c(0.5, 0.3)), L, 2, byrow = TRUE)
    y <- sin(2 * pi * z) + (1 + z) * x + b[g, 1] + b[g, 2] * x + rnorm(N)
    d <- data.frame(y, x, z, g)
    for (r in seq_len(repeats)) {
      for (model in c("independent", "random")) {
        if (!is.null(done) && any(done$N == N & done$levels == L & done$model == model &
                                  done$rep == r)) next
        fit <- NULL
        cpu <- cpu_time(fit <- if (model == "random") {
          quorle(y ~ x | z, data = d, random = ~ 1 + x | g, control = control)
        } else {
          quorle(y ~ x | z, data = d, control = control)
        })
        kept <- if (model == "random") as.numeric(utils::object.size(fit$random)) else 0
        row <- data.frame(N = N, levels = L, model = model, rep = r,
                          cpu_per_iteration = signif(cpu / iterations, 4),
                          fit_mb = round(as.numeric(utils::object.size(fit)) / 2^20, 2),
                          random_mb = round(kept / 2^20, 2))
        utils::write.table(row, out, sep = ",", append = file.exists(out),
                           col.names = !file.exists(out), row.names = FALSE)
        cat(N, L, model, r, cpu / iterations, "\n")
        rm(fit)
        gc()
      }
    }
  }
}
