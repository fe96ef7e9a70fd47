# Informed level proposal study: per-level slope RMSE, 95% coverage and CPU of quorle with the
# random and the informed level proposal against lme4 random slopes and mgcv "re" terms, on
# y = a_g + b_g x + e with L levels of about 6 rows each, the levels' (a, b) shared within C
# clusters (C = 0: independent level effects, lme4's own model). One line per (design,
# replicate, method) is appended to results.csv; a rerun skips the lines already there.
# Usage: Rscript levels_study.R <worker> <workers> [replicates]   (from the repository root)
args <- commandArgs(trailingOnly = TRUE)
worker <- as.integer(args[1]); workers <- as.integer(args[2])
replicates <- if (length(args) > 2) as.integer(args[3]) else 10L
lib <- Sys.getenv("QUORLE_STUDY_LIB", ".lib")
suppressMessages({library(QUORLE, lib.loc = lib); library(lme4); library(mgcv)})
out_file <- "bench/studies/2027-01-05-informed-levels/results.csv"

simulate <- function(L, C, seed) {
  set.seed(seed)
  n <- 6 * L
  g <- factor(sample(seq_len(L), n, replace = TRUE), levels = seq_len(L))
  if (C > 0) {
    cluster <- sample(rep_len(seq_len(C), L))
    b <- seq(-1, 1, length.out = C)[cluster]
    a <- 0.5 * seq(1, -1, length.out = C)[cluster]
  } else {
    b <- rnorm(L, sd = 0.6)
    a <- rnorm(L, sd = 0.3)
  }
  x <- rnorm(n)
  y <- a[g] + b[g] * x + rnorm(n)
  list(d = data.frame(y, x, g), b = b, L = L)
}

metrics <- function(b, est, lo, hi) {
  c(rmse = sqrt(mean((est - b)^2)), cover95 = mean(lo <= b & b <= hi))
}

run_quorle <- function(s, proposal, mix) {
  nd <- data.frame(g = factor(seq_len(s$L), levels = seq_len(s$L)))
  t0 <- proc.time()[["elapsed"]]
  f <- quorle(y ~ x | g, data = s$d,
              control = quorle_control(level_proposal = proposal, level_mix = mix,
                                       progress = FALSE, convergence_warning = FALSE))
  cpu <- proc.time()[["elapsed"]] - t0
  co <- predict(f, nd, type = "coefficients")
  c(metrics(s$b, co[, "x", "mean"], co[, "x", "lower"], co[, "x", "upper"]), cpu = cpu)
}

run_lmer <- function(s) {
  t0 <- proc.time()[["elapsed"]]
  f <- lmer(y ~ x + (x | g), data = s$d)
  cpu <- proc.time()[["elapsed"]] - t0
  re <- ranef(f, condVar = TRUE)$g
  pv <- attr(re, "postVar")[2, 2, ]
  # lmer drops levels without rows (about one in 400 at 6 rows a level): those are matched by
  # name and get the fixed slope with the slopes' variance added.
  at <- match(as.character(seq_len(s$L)), rownames(re))
  est <- fixef(f)[["x"]] + ifelse(is.na(at), 0, re[at, "x"])
  slope_var <- VarCorr(f)$g["x", "x"]
  se <- sqrt(ifelse(is.na(at), slope_var, pv[at]) + vcov(f)[2, 2])
  c(metrics(s$b, est, est - 1.96 * se, est + 1.96 * se), cpu = cpu)
}

run_gam <- function(s) {
  t0 <- proc.time()[["elapsed"]]
  f <- gam(y ~ x + s(g, bs = "re") + s(g, by = x, bs = "re"), data = s$d, method = "REML")
  cpu <- proc.time()[["elapsed"]] - t0
  lv <- factor(seq_len(s$L), levels = seq_len(s$L))
  p1 <- predict(f, data.frame(g = lv, x = 1), se.fit = TRUE, type = "lpmatrix")
  p0 <- predict(f, data.frame(g = lv, x = 0), type = "lpmatrix")
  D <- p1 - p0  # the slope of each level as a linear function of the coefficients
  est <- as.numeric(D %*% coef(f))
  se <- sqrt(rowSums((D %*% vcov(f)) * D))
  c(metrics(s$b, est, est - 1.96 * se, est + 1.96 * se), cpu = cpu)
}

designs <- expand.grid(C = c(3, 10, 0), rep = seq_len(replicates), L = c(200, 1000))
methods <- c("random", "informed_0.5", "informed_0.2", "lmer", "gam")
# mgcv's REML fit with 2,000 random-effect coefficients ran for over six minutes without
# finishing at 1,000 levels, so gam is run at 200 levels only.
gam_levels <- 200
done <- if (file.exists(out_file)) read.csv(out_file) else NULL
for (k in seq_len(nrow(designs))) {
  if ((k - 1) %% workers != worker - 1) next
  ds <- designs[k, ]
  seed <- 1000 * ds$L + 100 * ds$C + ds$rep
  s <- NULL
  for (m in methods) {
    if (m == "gam" && ds$L > gam_levels) next
    if (!is.null(done) && any(done$L == ds$L & done$C == ds$C & done$rep == ds$rep &
                              done$method == m)) next
    if (is.null(s)) s <- simulate(ds$L, ds$C, seed)
    set.seed(seed + 7)
    r <- switch(m, random = run_quorle(s, "random", 0.5),
                informed_0.5 = run_quorle(s, "informed", 0.5),
                informed_0.2 = run_quorle(s, "informed", 0.2),
                lmer = run_lmer(s), gam = run_gam(s))
    line <- data.frame(L = ds$L, C = ds$C, rep = ds$rep, method = m, rmse = r[["rmse"]],
                       cover95 = r[["cover95"]], cpu = r[["cpu"]])
    write.table(line, out_file, sep = ",", append = file.exists(out_file),
                col.names = !file.exists(out_file), row.names = FALSE)
  }
}
