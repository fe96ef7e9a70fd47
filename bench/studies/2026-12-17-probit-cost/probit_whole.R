# One whole-fit CPU time of the probit fit and of the Gaussian fit on the same data (N = 10^4,
# y ~ x | z1 + ... + z5, 50 trees, 1,000 warm-up iterations and 1,000 draws), printed as one
# line: rep, gaussian, probit, ratio. bench/studies/2026-12-17-probit-cost/probit_alternate.sh runs it several times,
# alternating two builds of the package, so that both see the same load.
suppressMessages(library(QUORLE))
set.seed(2026)
N <- 1e4
Z <- matrix(runif(5 * N), N, 5, dimnames = list(NULL, paste0("z", 1:5)))
x <- rnorm(N)
eta <- sin(2 * pi * Z[, 1]) + (1 + Z[, 2]) * x
d <- data.frame(Z, x, y = eta + rnorm(N), yb = as.integer(eta + rnorm(N) > 0))
ctl <- quorle_control(n_draws = 1000, n_burn = 1000, convergence_warning = FALSE, progress = FALSE)
cpu <- function(expr) { t0 <- proc.time(); force(expr); sum((proc.time() - t0)[c(1, 2, 4, 5)], na.rm = TRUE) }
res <- NULL
for (r in 1) {  # one pair per process: the driver alternates builds
  g <- cpu(quorle(y ~ x | z1 + z2 + z3 + z4 + z5, data = d, control = ctl))
  p <- cpu(quorle(yb ~ x | z1 + z2 + z3 + z4 + z5, data = d, control = ctl, family = binomial(link = "probit")))
  res <- rbind(res, data.frame(rep = r, gaussian = g, probit = p, ratio = p / g))
  print(tail(res, 1)); flush.console()
}
cat("median ratio", median(res$ratio), "\n")
