# Constant and varying coefficients side by side: y = beta0(z) + x1 beta1(z) + 0.7 x2 - 0.4 x3
# + e, e ~ N(0, 1), z ~ U(0, 1), beta0(z) = sin(2 pi z), beta1(z) = 1 + 2 z^2. Per replicate:
# quorle(y ~ x1 | z, constant = ~ x2 + x3) against lm() with the true form and against
# quorle(y ~ x1 + x2 + x3 | z), which must treat x2 and x3 as varying. One line per replicate is
# appended to results.csv; a rerun skips the replicates already there.
# Usage: Rscript simulation.R N [reps]
args <- commandArgs(TRUE)
N <- as.integer(args[1])
reps <- if (length(args) > 1) as.integer(args[2]) else 10L
suppressMessages(library(QUORLE))
out <- "results.csv"
done <- if (file.exists(out)) utils::read.csv(out) else NULL
ctl <- quorle_control(n_draws = 1000, n_burn = 500, convergence_warning = FALSE)
truth <- c(x2 = 0.7, x3 = -0.4)
for (rep in seq_len(reps)) {
  if (!is.null(done) && any(done$N == N & done$rep == rep)) next
  set.seed(1000 * N + rep)
  d <- data.frame(x1 = rnorm(N), x2 = rnorm(N), x3 = rnorm(N), z = runif(N))
  b0 <- sin(2 * pi * d$z)
  b1 <- 1 + 2 * d$z^2
  d$y <- b0 + d$x1 * b1 + truth[1] * d$x2 + truth[2] * d$x3 + rnorm(N)
  t_const <- system.time(fit <- quorle(y ~ x1 | z, data = d, constant = ~ x2 + x3,
                                       control = ctl))[["elapsed"]]
  t_plain <- system.time(plain <- quorle(y ~ x1 | z, data = d, control = ctl))[["elapsed"]]
  t_all <- system.time(all <- quorle(y ~ x1 + x2 + x3 | z, data = d,
                                     control = ctl))[["elapsed"]]
  peer <- stats::lm(y ~ sin(2 * pi * z) + x1 + x1:I(z^2) + x2 + x3, d)
  ci <- apply(fit$constant, 2, stats::quantile, c(0.025, 0.975))
  peer_ci <- stats::confint(peer)[c("x2", "x3"), ]
  rmse <- function(a, b) sqrt(mean((a - b)^2))
  line <- data.frame(
    N = N, rep = rep,
    q_x2 = mean(fit$constant[, "x2"]), q_x3 = mean(fit$constant[, "x3"]),
    lm_x2 = coef(peer)[["x2"]], lm_x3 = coef(peer)[["x3"]],
    all_x2 = mean(coef(all)[, "x2"]), all_x3 = mean(coef(all)[, "x3"]),
    cover_x2 = ci[1, "x2"] < truth[1] && truth[1] < ci[2, "x2"],
    cover_x3 = ci[1, "x3"] < truth[2] && truth[2] < ci[2, "x3"],
    lm_cover_x2 = peer_ci[1, 1] < truth[1] && truth[1] < peer_ci[1, 2],
    lm_cover_x3 = peer_ci[2, 1] < truth[2] && truth[2] < peer_ci[2, 2],
    # the varying coefficients at the training rows: with x2, x3 constant, and all varying
    b0_const = rmse(coef(fit)[, "(Intercept)"], b0), b1_const = rmse(coef(fit)[, "x1"], b1),
    b0_all = rmse(coef(all)[, "(Intercept)"], b0), b1_all = rmse(coef(all)[, "x1"], b1),
    # seconds per iteration (1,500 iterations) with and without the constant block
    s_const = t_const / 1500, s_plain = t_plain / 1500, s_all = t_all / 1500)
  utils::write.table(line, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
  cat(sprintf("N = %d rep %d done\n", N, rep))
}
