# Why QUORLE's 95% intervals for the coefficient functions cover more than 95% on some designs,
# and which settings bring them to nominal: QUORLE alone on the simulated designs with each of
# several settings, scored as in run_study.R and, per coefficient, by coverage, mean width, the
# root mean square of the pointwise posterior sd against the RMSE of the posterior mean (a
# calibrated posterior has a ratio near 1 where the error is mostly variance), the posterior
# median of the learnt scale and the mean number of leaves per tree. One line per fit, appended
# to the output, so a stopped run resumes where it stopped. Usage:
#   SETTINGS="default;n_trees=20" REPS=1:3 DESIGNS=smooth,interaction \
#     Rscript --vanilla bench/studies/2027-01-03-coverage/coverage_study.R <out.csv>
# SETTINGS holds settings strings (parse_settings() in methods.R) separated by ";". Replicates
# run in the outer loop and every setting sees the same data sets, so differences are paired.
args <- commandArgs(TRUE)
out <- args[1]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "..", "lib", "designs.R"))
for (f in c("methods.R", "metrics.R")) source(file.path(here, "..", "..", "accuracy", f))
suppressPackageStartupMessages(library(QUORLE))

designs <- study_designs()
if (nzchar(Sys.getenv("DESIGNS"))) {
  designs <- designs[designs$design %in% strsplit(Sys.getenv("DESIGNS"), ",")[[1]], ]
}
reps <- eval(parse(text = Sys.getenv("REPS", "1:3")))
configs <- strsplit(Sys.getenv("SETTINGS", "default"), ";")[[1]]
# As in run_study.R: fewer replicates for the largest designs (the first 5, or 2, of REPS).
max_reps <- function(row) if (row$N >= 10000) 2 else if (row$N >= 2000) 5 else Inf

done_keys <- if (file.exists(out)) {
  old <- utils::read.csv(out, stringsAsFactors = FALSE)
  paste(old$design, old$rep, old$config)
} else character()

# Per-coefficient diagnostics of one fit, beyond score(): posterior sd from the test-point draws,
# learnt scales from the kept iterations, tree sizes from the kept trees (a binary tree of k
# nodes has (k + 1) / 2 leaves; trees are stored in the order draw, coefficient, tree).
coefficient_diagnostics <- function(res, d) {
  fit <- res$fit
  draws <- fit$test$draws$coefficients
  post_sd <- apply(draws, c(2, 3), stats::sd)
  inside <- d$beta >= res$lower & d$beta <= res$upper
  err <- res$beta - d$beta
  tab <- fit$trees
  leaves <- matrix((tab$tree_nodes + 1) / 2, tab$M * tab$p)
  leaves <- colMeans(matrix(rowMeans(leaves), tab$M))
  scale <- if (!is.null(fit$coef_scale)) {
    apply(fit$coef_scale[fit$kept, , , drop = FALSE], 2, stats::median)
  } else {
    rep(NA_real_, ncol(d$beta))
  }
  out <- list()
  for (k in seq_len(ncol(d$beta))) {
    out[[paste0("cover_b", k - 1)]] <- mean(inside[, k])
    out[[paste0("width_b", k - 1)]] <- mean(res$upper[, k] - res$lower[, k])
    out[[paste0("sd_b", k - 1)]] <- sqrt(mean(post_sd[, k]^2))
    out[[paste0("ratio_b", k - 1)]] <- sqrt(mean(post_sd[, k]^2)) / sqrt(mean(err[, k]^2))
    out[[paste0("scale_b", k - 1)]] <- scale[k]
    out[[paste0("leaves_b", k - 1)]] <- leaves[k]
  }
  out$sigma <- mean(fit$sigma[fit$kept, ])
  as.data.frame(out)
}

for (rep in reps) for (i in seq_len(nrow(designs))) {
  row <- designs[i, ]
  if (match(rep, reps) > max_reps(row)) next
  d <- simulate_design(row, rep)
  for (config in configs) {
    if (paste(row$design, rep, config) %in% done_keys) next
    set.seed(rep)
    res <- tryCatch(suppressWarnings(fit_quorle(d, parse_settings(config), keep_fit = TRUE)),
                    error = function(e) {
                      message(sprintf("failed on %s rep %d [%s]: %s", row$design, rep, config,
                                      conditionMessage(e)))
                      NULL
                    })
    if (is.null(res)) next
    line <- data.frame(design = row$design, N = row$N, rep = rep, config = config,
                       score(res, d), coefficient_diagnostics(res, d))
    utils::write.table(line, out, sep = ",", append = file.exists(out),
                       col.names = !file.exists(out), row.names = FALSE)
    cat(sprintf("%s rep %d [%s]: %.1f s, RMSE %.4f, cover %.3f (%s)\n", row$design, rep, config,
                res$cpu_seconds, line$rmse_all, line$cover_all,
                paste(sprintf("%.3f", unlist(line[paste0("cover_b", 0:3)])), collapse = " ")))
  }
}
