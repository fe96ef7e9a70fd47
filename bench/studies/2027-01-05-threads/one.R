# One measurement: a fit of `form` at N rows with `threads` threads, timed at two lengths so that
# the set-up cancels: (long - short) / (extra iterations) is the time per iteration. Prints one
# result line: N form threads rep wall_per_iter cpu_per_iter load1 hash.
args <- commandArgs(TRUE)
n <- as.numeric(args[1]); form <- args[2]; threads <- as.integer(args[3]); rep <- args[4]
suppressPackageStartupMessages(library(QUORLE))
set.seed(20270105)
z <- matrix(runif(n * 2), n)
x <- matrix(rnorm(n * 2), n)
g <- factor(sample(sprintf("g%03d", 1:100), n, replace = TRUE))
d <- data.frame(z1 = z[, 1], z2 = z[, 2], x1 = x[, 1], x2 = x[, 2], g = g)
d$y <- sin(3 * d$z1) + d$x1 * d$z2 - d$x2 * d$z1 + 0.3 * rnorm(100)[as.integer(g)] +
  rnorm(n, sd = 0.5)
# Iterations per timed fit: about the same work at every N.
iters <- max(6, round(2e7 / n))
fit <- function(it) {
  control <- quorle_control(n_trees = if (form == "bart") 200 else 50, n_draws = it,
                            n_burn = it, progress = FALSE, convergence_warning = FALSE,
                            keep_trees = FALSE, threads = threads)
  set.seed(1)
  t0 <- proc.time()
  f <- if (form == "bart") {
    quorle(NULL, d$y, z, chains = 1, control = control)
  } else {
    quorle(y ~ x1 + x2 | z1 + z2, data = d, random = ~ 1 | g, chains = 1,
           control = control)
  }
  t <- proc.time() - t0
  list(wall = t[[3]], cpu = t[[1]] + t[[2]], fit = f)
}
load1 <- tryCatch(scan("/proc/loadavg", n = 1, quiet = TRUE), error = function(e) NA)
short <- fit(1)
long <- fit(iters)
extra <- 2 * iters - 2
tf <- tempfile()
saveRDS(list(long$fit$sigma, long$fit$coefficients), tf, compress = FALSE)
cat(sprintf("%.0f %s %d %s %.6g %.6g %.2f %s\n", n, form, threads, rep,
            (long$wall - short$wall) / extra, (long$cpu - short$cpu) / extra, load1,
            unname(tools::md5sum(tf))))
