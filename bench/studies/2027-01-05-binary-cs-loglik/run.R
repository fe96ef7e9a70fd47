# log_lik() of binary and Gaussian compound-symmetry fits at N = 3,200 (800 subjects of 4), side
# by side: each timed three times, alternating, on one process. Also the earlier quadrature (a
# trapezoid grid over [-10, 10] shared by all subjects, kept here as it was) on the same binary
# fit, with the largest difference between the two and between their loo() estimates.
# Rscript bench/studies/2027-01-05-binary-cs-loglik/run.R  (from the repository root, after
# make install); prints one line per timing and the comparison.
library(QUORLE, lib.loc = ".lib")
set.seed(3200)
n_subj <- 800
per <- 4
d <- data.frame(id = rep(seq_len(n_subj), each = per), x = rnorm(n_subj * per),
                z = runif(n_subj * per))
b <- rnorm(n_subj, sd = 0.8)
d$yb <- as.integer(0.2 + 0.7 * d$x + b[d$id] + rnorm(nrow(d)) > 0)
d$yg <- 0.2 + 0.7 * d$x + b[d$id] + rnorm(nrow(d))
control <- quorle_control(n_trees = 20, n_draws = 1000, n_burn = 200, convergence_warning = FALSE)
fit_b <- quorle(yb ~ x | z, data = d, family = binomial(link = "probit"), subject = ~ id,
                errors = "compound_symmetry", chains = 1, control = control)
fit_g <- quorle(yg ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry", chains = 1,
                control = control)
cat(sprintf("rho: binary median %.3f max %.3f; Gaussian median %.3f\n",
            median(fit_b$rho), max(fit_b$rho), median(fit_g$rho)))

grid_log_lik <- function(object) {
  eta <- QUORLE:::mean_draws(object, NULL, "link", NULL)
  y <- object$y
  rho <- QUORLE:::draw_values(object$rho, object)
  top_rho <- max(rho)
  step <- 0.25 * if (top_rho > 0.5) sqrt((1 - top_rho) / top_rho) else 1
  nodes <- seq(-10, 10, length.out = 2 * ceiling(10 / step) + 1)
  log_weight <- stats::dnorm(nodes, log = TRUE) + log(nodes[2] - nodes[1])
  group <- object$subject + 1L
  sign <- ifelse(y == 1, 1, -1)
  scale <- 1 / sqrt(1 - rho)
  own <- t(eta) * outer(sign, scale)
  along <- outer(sign, sqrt(rho) * scale)
  top <- NULL
  for (k in seq_along(nodes)) {
    term <- rowsum(stats::pnorm(own + nodes[k] * along, log.p = TRUE), group, reorder = TRUE) +
      log_weight[k]
    if (is.null(top)) {
      top <- term
      total <- array(1, dim(term))
    } else {
      higher <- pmax(top, term)
      total <- total * exp(top - higher) + exp(term - higher)
      top <- higher
    }
  }
  t(top + log(total))
}

timed <- function(expr) {
  gc()
  t0 <- proc.time()
  value <- force(expr)
  t1 <- proc.time() - t0
  list(value = value, cpu = t1[["user.self"]] + t1[["sys.self"]], elapsed = t1[["elapsed"]])
}
ratios <- numeric(0)
for (r in 1:3) {
  g <- timed(log_lik(fit_g))
  bb <- timed(log_lik(fit_b))
  ratios <- c(ratios, bb$cpu / g$cpu)
  cat(sprintf("round %d: Gaussian CS log_lik cpu %.2f s (elapsed %.2f); binary CS cpu %.2f s (elapsed %.2f); ratio %.2f\n",
              r, g$cpu, g$elapsed, bb$cpu, bb$elapsed, bb$cpu / g$cpu))
}
old <- timed(grid_log_lik(fit_b))
cat(sprintf("earlier grid rule on the binary fit: cpu %.2f s (elapsed %.2f)\n", old$cpu, old$elapsed))
new <- log_lik(fit_b)
cat(sprintf("largest |new - grid| over %d draws x %d subjects: %.2e\n", nrow(new), ncol(new),
            max(abs(unname(new) - unname(old$value)))))
if (requireNamespace("loo", quietly = TRUE)) {
  r_eff <- loo::relative_eff(exp(new), chain_id = rep(1, nrow(new)))
  l_new <- loo::loo(new, r_eff = r_eff)$estimates
  l_old <- loo::loo(unname(old$value), r_eff = r_eff)$estimates
  cat("loo estimates (new):\n"); print(l_new)
  cat(sprintf("largest |difference| in loo estimates: %.2e\n", max(abs(l_new - l_old))))
}
cat(sprintf("median cpu ratio binary / Gaussian: %.2f\n", median(ratios)))
