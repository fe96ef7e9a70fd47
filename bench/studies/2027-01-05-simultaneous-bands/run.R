# Coverage of the simultaneous 95% bands of coefficient_curve() over the whole true curve.
# One line per (design, replicate) in results.csv; a rerun skips the lines already there.
#   Rscript bench/studies/2027-01-05-simultaneous-bands/run.R [replicates] [cores]
# Run from the repository root after `make install`.
.libPaths(c(file.path(getwd(), ".lib"), .libPaths()))
suppressPackageStartupMessages(library(QUORLE))
args <- commandArgs(TRUE)
replicates <- if (length(args) >= 1) as.integer(args[1]) else 200L
cores <- if (length(args) >= 2) as.integer(args[2]) else 4L
here <- "bench/studies/2027-01-05-simultaneous-bands"
out <- file.path(here, "results.csv")

# The coefficient of x varies with z1 only (z2 is noise), so the partial dependence along z1
# that the bands describe is the coefficient function itself.
designs <- list(
  smooth = function(z) 1 + sin(2 * pi * z),
  step = function(z) ifelse(z > 0.5, 2, 0.5),
  flat = function(z) rep(1, length(z)))
n <- 300
grid_size <- 25

one <- function(design, rep) {
  seed <- 1000L * match(design, names(designs)) + rep
  set.seed(seed)
  d <- data.frame(x = rnorm(n), z1 = runif(n), z2 = runif(n))
  beta <- designs[[design]]
  d$y <- 0.5 * d$z2 + beta(d$z1) * d$x + rnorm(n, sd = 0.5)
  t0 <- proc.time()[["elapsed"]]
  fit <- quorle(y ~ x | z1 + z2, data = d,
                control = quorle_control(convergence_warning = FALSE))
  curve <- coefficient_curve(fit, coef = "x", modifier = "z1", n_grid = grid_size,
                             max_draws = 1000, max_rows = n)
  seconds <- proc.time()[["elapsed"]] - t0
  truth <- beta(curve$value)
  data.frame(design = design, rep = rep, seed = seed,
             sim_cover = all(truth >= curve$sim_lower & truth <= curve$sim_upper),
             pointwise_all = all(truth >= curve$lower & truth <= curve$upper),
             pointwise_mean = mean(truth >= curve$lower & truth <= curve$upper),
             critical = attr(curve, "critical"),
             sim_width = mean(curve$sim_upper - curve$sim_lower),
             pointwise_width = mean(curve$upper - curve$lower),
             rmse = sqrt(mean((curve$mean - truth)^2)), seconds = seconds)
}

done <- if (file.exists(out)) utils::read.csv(out) else NULL
todo <- expand.grid(rep = seq_len(replicates), design = names(designs),
                    stringsAsFactors = FALSE)
if (!is.null(done)) {
  todo <- todo[!paste(todo$design, todo$rep) %in% paste(done$design, done$rep), ]
}
cat(sprintf("%d fits to run on %d cores\n", nrow(todo), cores))
# Batches of `cores` fits, each batch appended as it ends, so an interrupted run keeps them.
for (start in seq(1, nrow(todo), by = cores * 4)) {
  rows <- todo[start:min(nrow(todo), start + cores * 4 - 1), ]
  lines <- parallel::mclapply(seq_len(nrow(rows)), function(i) one(rows$design[i], rows$rep[i]),
                              mc.cores = cores)
  lines <- do.call(rbind, lines)
  utils::write.table(lines, out, sep = ",", row.names = FALSE, append = file.exists(out),
                     col.names = !file.exists(out))
}
