# Cost of random effects against the same fit without them, per iteration: the marginal CPU
# time of an iteration, (CPU of a fit of 500 iterations - CPU of one of 100) / 400, so that the
# set-up and the summaries after the chain, paid once per fit, do not count (they still count in
# the part that grows with the kept draws). N = 10^4 and 10^5, 100 and 10,000 levels, a random
# intercept (q = 1) and a random intercept and slope (q = 2); the fits of each repeat alternate
# models. Also the size of what the fit keeps of the random effects (1,000 kept draws by
# default, 250 here).
#
#   Rscript bench/parts/random_cost.R [repeats]
#
# One line per (N, levels, q, model, repeat) is appended to random_cost.csv in BENCH_OUT
# (default bench/results); a rerun skips what is there. BENCH_QUICK=1: one small size, short
# fits. (Earlier builds' runs, whole fits of 200 iterations divided by 200 and the build before
# the block's per-row passes were flattened, are in git: bench/studies/2026-12-17-random-effects/cost_whole_fit.csv and
# cost_previous.csv at commit b4a503e.)
suppressMessages(library(QUORLE))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "lib", "measure.R"))
source(file.path(here, "..", "lib", "tables.R"))
args <- commandArgs(TRUE)
repeats <- if (length(args)) as.integer(args[1]) else 3L
out <- file.path(Sys.getenv("BENCH_OUT", "bench/results"), "random_cost.csv")
done <- read_results(out)
quick <- Sys.getenv("BENCH_QUICK") == "1"
short <- if (quick) 20L else 100L
long <- if (quick) 60L else 500L
fit_once <- function(d, model, iterations) {
  control <- quorle_control(n_draws = iterations / 2, n_burn = iterations / 2,
                            convergence_warning = FALSE)
  fit <- NULL
  cpu <- cpu_time(fit <- suppressWarnings(switch(model,
    independent = quorle(y ~ x | z, data = d, control = control),
    intercept = quorle(y ~ x | z, data = d, random = ~ 1 | g, control = control),
    slope = quorle(y ~ x | z, data = d, random = ~ 1 + x | g, control = control))))
  list(cpu = cpu, random_mb = if (model == "independent") 0 else
    as.numeric(utils::object.size(fit$random)) / 2^20)
}
for (N in if (quick) 2000 else c(1e4, 1e5)) {
  for (L in if (quick) c(50, 500) else c(100, 10000)) {
    set.seed(N + L)
    g <- factor(sample.int(L, N, replace = TRUE))
    z <- runif(N)
    x <- rnorm(N)
    b <- matrix(rnorm(2 * L, sd = c(0.5, 0.3)), L, 2, byrow = TRUE)
    y <- sin(2 * pi * z) + (1 + z) * x + b[g, 1] + b[g, 2] * x + rnorm(N)
    d <- data.frame(y, x, z, g)
    for (r in seq_len(repeats)) {
      for (model in c("independent", "intercept", "slope")) {
        if (!is.null(done) && any(done$N == N & done$levels == L & done$model == model &
                                  done$rep == r)) next
        a <- fit_once(d, model, short)
        gc()
        b_long <- fit_once(d, model, long)
        gc()
        row <- data.frame(N = N, levels = L, model = model, rep = r,
                          cpu_short = round(a$cpu, 3), cpu_long = round(b_long$cpu, 3),
                          marginal_per_iteration = signif((b_long$cpu - a$cpu) / (long - short), 4),
                          random_mb_250_draws = round(b_long$random_mb, 2))
        append_results(row, out)
        cat(N, L, model, r, row$marginal_per_iteration, "\n")
      }
    }
  }
}
