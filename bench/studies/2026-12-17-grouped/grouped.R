# Grouped designs of the accuracy study: varying coefficients plus a random intercept and a
# random slope per group. QUORLE (`random = ~ 1 + x1 | g`) against mgcv (`s(z, by = x)` smooths
# plus `s(g, bs = "re")` and `s(g, x1, bs = "re")` terms, REML) and lme4 (coefficients linear in
# the modifiers, `(1 + x1 | g)`). Scores: coefficient-function RMSE at test points drawn from
# the same population (new rows, the coefficient functions alone), pointwise 95% coverage of the
# true coefficients, and recovery of the random-effect standard deviations and correlation
# (estimate, and for QUORLE and mgcv whether the 95% interval covers the truth).
#
#   Rscript bench/studies/2026-12-17-grouped/grouped.R [replicates] [designs]
#
# One line per (design, replicate, method) is appended to bench/studies/2026-12-17-grouped/grouped.csv; a rerun
# skips what is there.
suppressMessages({
  library(QUORLE)
  library(mgcv)
  library(lme4)
})
args <- commandArgs(TRUE)
reps <- if (length(args) > 0) eval(parse(text = args[1])) else 1:10
designs <- data.frame(design = c("grouped_N500_G20", "grouped_N2000_G100", "grouped_N10000_G500"),
                      N = c(500, 2000, 10000), G = c(20, 100, 500))
if (length(args) > 1) designs <- designs[designs$design %in% strsplit(args[2], ",")[[1]], ]
out <- "bench/studies/2026-12-17-grouped/grouped.csv"
done <- if (file.exists(out)) utils::read.csv(out) else NULL
truth_sd <- c(0.5, 0.3)
truth_cor <- 0.3

coefficients_at <- function(z1, z2) {
  cbind(2 * sin(pi * z1), 1 + z1 + 2 * (z2 - 0.5)^2, 2 * (z1 > 0.5) - 1)
}

simulate <- function(N, G, seed) {
  set.seed(seed)
  make <- function(n, g) {
    data.frame(z1 = runif(n), z2 = runif(n), x1 = rnorm(n), x2 = rnorm(n), g = g)
  }
  g <- factor(sample(rep_len(seq_len(G), N)), levels = seq_len(G))
  train <- make(N, g)
  test <- make(1000, factor(rep_len(1, 1000), levels = seq_len(G)))
  S <- diag(truth_sd) %*% matrix(c(1, truth_cor, truth_cor, 1), 2) %*% diag(truth_sd)
  b <- matrix(rnorm(2 * G), G, 2) %*% chol(S)
  beta <- coefficients_at(train$z1, train$z2)
  train$y <- beta[, 1] + beta[, 2] * train$x1 + beta[, 3] * train$x2 +
    b[g, 1] + b[g, 2] * train$x1 + rnorm(N)
  list(train = train, test = test, beta = coefficients_at(test$z1, test$z2))
}

score <- function(beta, lower, upper, truth) {
  c(rmse = sqrt(mean((beta - truth)^2)),
    rmse_b0 = sqrt(mean((beta[, 1] - truth[, 1])^2)),
    rmse_b1 = sqrt(mean((beta[, 2] - truth[, 2])^2)),
    rmse_b2 = sqrt(mean((beta[, 3] - truth[, 3])^2)),
    cover = if (is.null(lower)) NA else mean(truth >= lower & truth <= upper))
}

components <- function(est, lower = c(NA, NA, NA), upper = c(NA, NA, NA)) {
  truth <- c(truth_sd, truth_cor)
  est <- unname(est); lower <- unname(lower); upper <- unname(upper)
  c(sd0 = est[1], sd1 = est[2], cor = est[3],
    cover_sd0 = lower[1] <= truth[1] & truth[1] <= upper[1],
    cover_sd1 = lower[2] <= truth[2] & truth[2] <= upper[2],
    cover_cor = lower[3] <= truth[3] & truth[3] <= upper[3])
}

quorle_grouped <- function(d, prior = quorle_prior()) {
  fit <- quorle(y ~ x1 + x2 | z1 + z2, data = d$train, random = ~ 1 + x1 | g, prior = prior,
                control = quorle_control(convergence_warning = FALSE))
  co <- predict(fit, d$test, type = "coefficients")
  beta <- co[, , "mean"]
  lower <- co[, , "lower"]
  upper <- co[, , "upper"]
  vc <- posterior::as_draws_matrix(fit)
  cols <- c("sd[g:(Intercept)]", "sd[g:x1]", "cor[g:(Intercept),x1]")
  q <- apply(unclass(vc)[, cols], 2, stats::quantile, c(0.5, 0.025, 0.975))
  c(score(beta, lower, upper, d$beta), components(q[1, ], q[2, ], q[3, ]))
}

# "quorle" holds the fits of the build that first ran the study; "quorle_learnt" (the defaults)
# and "quorle_fixed" (fixed coefficient scales) are the pair that chose the defaults, run on one
# later build. GROUPED_METHODS (comma-separated) picks methods; by default quorle, mgcv, lme4.
methods <- list(
  quorle = function(d) quorle_grouped(d),
  quorle_learnt = function(d) quorle_grouped(d),
  quorle_fixed = function(d) quorle_grouped(d, quorle_prior(learn_coef_sd = FALSE)),
  mgcv = function(d) {
    # gam() took over 15 minutes for one fit at N = 10,000 with 500 groups; there bam()'s fast
    # REML with discretised covariates is used, as in the main study's large designs.
    form <- y ~ s(z1) + s(z2) + s(z1, by = x1) + s(z2, by = x1) + s(z1, by = x2) +
      s(z2, by = x2) + x1 + x2 + s(g, bs = "re") + s(g, x1, bs = "re")
    fit <- if (nrow(d$train) >= 10000) {
      bam(form, data = d$train, method = "fREML", discrete = TRUE)
    } else {
      gam(form, data = d$train, method = "REML")
    }
    # The random-effect terms' labels ("s(g,x1)" from gam(), "s(x1,g)" from bam()), the
    # intercept's first.
    re <- Filter(function(sm) inherits(sm, "random.effect"), fit$smooth)
    re_labels <- vapply(re, function(sm) sm$label, "")
    re_labels <- re_labels[order(vapply(re, function(sm) length(sm$term), 1L))]
    coef_at <- function(k) {
      base <- d$test
      base$x1 <- 0
      base$x2 <- 0
      at <- base
      if (k > 0) at[[c("x1", "x2")[k]]] <- 1
      Xa <- predict(fit, at, type = "lpmatrix", exclude = re_labels)
      Xb <- predict(fit, base, type = "lpmatrix", exclude = re_labels)
      D <- if (k > 0) Xa - Xb else Xa
      est <- drop(D %*% coef(fit))
      se <- sqrt(rowSums((D %*% fit$Vp) * D))
      cbind(est, est - 1.96 * se, est + 1.96 * se)
    }
    parts <- lapply(0:2, coef_at)
    beta <- sapply(parts, function(p) p[, 1])
    vc <- gam.vcomp(fit, rescale = FALSE)
    rows <- re_labels
    v <- if (is.list(vc)) vc$all else vc
    sd_est <- v[rows, 1]
    lo <- v[rows, 2]
    hi <- v[rows, 3]
    c(score(beta, sapply(parts, function(p) p[, 2]), sapply(parts, function(p) p[, 3]), d$beta),
      components(c(sd_est, NA), c(lo, NA), c(hi, NA)))
  },
  lme4 = function(d) {
    fit <- lmer(y ~ (x1 + x2) * (z1 + z2) + (1 + x1 | g), data = d$train)
    X <- model.matrix(~ (x1 + x2) * (z1 + z2), transform(d$test, x1 = 0, x2 = 0))
    b <- fixef(fit)
    beta <- cbind(drop(X %*% b),
                  b["x1"] + b["x1:z1"] * d$test$z1 + b["x1:z2"] * d$test$z2,
                  b["x2"] + b["x2:z1"] * d$test$z1 + b["x2:z2"] * d$test$z2)
    vc <- as.data.frame(VarCorr(fit))
    c(score(unname(beta), NULL, NULL, d$beta),
      components(c(vc$sdcor[1], vc$sdcor[2], vc$sdcor[3])))
  })

method_names <- if (nzchar(Sys.getenv("GROUPED_METHODS"))) {
  strsplit(Sys.getenv("GROUPED_METHODS"), ",")[[1]]
} else {
  c("quorle", "mgcv", "lme4")
}
for (k in seq_len(nrow(designs))) {
  for (rep in reps) {
    d <- NULL
    for (m in method_names) {
      if (!is.null(done) && any(done$design == designs$design[k] & done$rep == rep &
                                done$method == m)) next
      if (is.null(d)) d <- simulate(designs$N[k], designs$G[k], 1000 * k + rep)
      set.seed(rep)
      t0 <- proc.time()
      res <- tryCatch(methods[[m]](d), error = function(e) {
        message(m, " failed: ", conditionMessage(e))
        NULL
      })
      cpu <- sum((proc.time() - t0)[c(1, 2)])
      if (is.null(res)) next
      row <- data.frame(design = designs$design[k], rep = rep, method = m,
                        cpu_seconds = round(cpu, 2), t(signif(res, 5)))
      utils::write.table(row, out, sep = ",", append = file.exists(out),
                         col.names = !file.exists(out), row.names = FALSE)
      cat(designs$design[k], rep, m, round(cpu, 1), "\n")
    }
  }
}
