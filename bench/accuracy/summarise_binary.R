# Tables of the binary part of the accuracy study from its raw results: per simulated design the
# mean over replicates ± its standard error (sd / sqrt(replicates)) of every score; QUORLE minus
# each peer paired by replicate (mean ± se of the difference) and the targets; the real data,
# with QUORLE minus each peer paired by held-out row; and bacteria's intra-class correlation.
# Usage:
#   Rscript bench/accuracy/summarise_binary.R [binary.csv] [binary_cs.csv]
# The test probabilities of the real-data fits are read from binary_pred.csv beside binary.csv.
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "lib", "tables.R"))
file <- if (length(args) >= 1) args[1] else file.path(here, "binary.csv")
cs_file <- if (length(args) >= 2) args[2] else file.path(here, "binary_cs.csv")
pred_file <- sub("\\.csv$", "_pred.csv", file)
res <- read_results(file)
sim <- res[res$study == "sim", ]
real <- res[res$study == "real", ]
method_order <- c("quorle", "mgcv", "dbarts", "stochtree", "stochtree_vc")
peers <- c("mgcv", "dbarts", "stochtree", "stochtree_vc")
design_order <- c("bin_smooth", "bin_step", "bin_interaction", "bin_smooth_N2000",
                  "bin_step_N2000", "bin_interaction_N2000", "bin_interaction_N10000")

fmt <- fmt_mean_se

design_tables <- function(sim) {
  for (des in intersect(design_order, unique(sim$design))) {
    s <- sim[sim$design == des, ]
    cat(sprintf("### %s (N = %d, %d replicates)\n\n", des, s$N[1], length(unique(s$rep))))
    rows <- lapply(intersect(method_order, unique(s$method)), function(m) {
      x <- s[s$method == m, ]
      data.frame(method = m, fits = nrow(x), `coef RMSE (all)` = cell(x$rmse_all),
                 `coef RMSE (slopes)` = cell(x$rmse_slopes),
                 `coef coverage` = cell(x$cover_coef, 2),
                 `log-loss` = cell(x$logloss), Brier = cell(x$brier),
                 `prob RMSE` = cell(x$prob_rmse), `coverage of p` = cell(x$cover_prob, 3),
                 `width of p` = cell(x$width_prob, 2),
                 `calib slope` = cell(x$calib_slope, 2),
                 `calib gap (true p)` = cell(x$calib_gap_true),
                 `CPU s` = cell(x$cpu_seconds, 1), check.names = FALSE)
    })
    md_table(do.call(rbind, rows))
  }
}

# QUORLE minus a peer, paired by replicate: mean and standard error of the difference.
paired <- function(s, peer, column) {
  q <- s[s$method == "quorle", c("rep", column)]
  o <- s[s$method == peer, c("rep", column)]
  m <- merge(q, o, by = "rep")
  diff <- m[[2]] - m[[3]]
  diff <- diff[!is.na(diff)]
  if (length(diff) < 2) return(c(NA, NA))
  c(mean(diff), stats::sd(diff) / sqrt(length(diff)))
}

paired_table <- function(sim) {
  rows <- list()
  for (des in intersect(design_order, unique(sim$design))) {
    s <- sim[sim$design == des, ]
    for (peer in intersect(peers, unique(s$method))) {
      d <- lapply(c("rmse_all", "logloss", "brier", "prob_rmse", "cover_prob"),
                  function(cl) paired(s, peer, cl))
      rows[[length(rows) + 1]] <- data.frame(
        design = des, peer = peer, pairs = length(intersect(s$rep[s$method == "quorle"],
                                                           s$rep[s$method == peer])),
        `coef RMSE` = fmt(d[[1]][1], d[[1]][2], 4), `log-loss` = fmt(d[[2]][1], d[[2]][2], 4),
        Brier = fmt(d[[3]][1], d[[3]][2], 4), `prob RMSE` = fmt(d[[4]][1], d[[4]][2], 4),
        `coverage of p` = fmt(d[[5]][1], d[[5]][2], 3), check.names = FALSE)
    }
  }
  md_table(do.call(rbind, rows))
}

verdict <- function(d, within = FALSE) {
  if (is.na(d[1])) return("-")
  if (d[1] <= 0) "met" else if (d[1] <= d[2]) "within 1 se" else "missed"
}

target_table <- function(sim) {
  rows <- lapply(intersect(design_order, unique(sim$design)), function(des) {
    s <- sim[sim$design == des, ]
    d_coef <- paired(s, "mgcv", "rmse_all")
    have <- intersect(peers, unique(s$method))
    best <- if (length(have)) {
      have[which.min(sapply(have, function(m) mean(s$logloss[s$method == m])))]
    } else "-"
    d_ll <- if (length(have)) paired(s, best, "logloss") else c(NA, NA)
    cov <- mean(s$cover_prob[s$method == "quorle"])
    shape <- sub("^bin_([a-z]+).*", "\\1", des)
    coef_verdict <- if (is.na(d_coef[1])) "-" else if (shape == "smooth") {
      if (d_coef[1] <= d_coef[2]) "met" else "missed"
    } else if (d_coef[1] < 0) "met" else "missed"
    data.frame(design = des, `QUORLE - mgcv (coef RMSE)` = fmt(d_coef[1], d_coef[2], 4),
               `coef target` = coef_verdict, `best peer (log-loss)` = best,
               `QUORLE - best (log-loss)` = fmt(d_ll[1], d_ll[2], 4),
               `log-loss target` = verdict(d_ll), `coverage of p` = sprintf("%.3f", cov),
               `coverage target` = if (is.na(cov)) "-" else if (cov >= 0.92 && cov <= 0.98)
                 "met" else "missed",
               check.names = FALSE)
  })
  md_table(do.call(rbind, rows))
}

# Real data. Pima: one split, the methods run with several seeds; the log-loss and Brier of each
# fit, mean ± se over seeds (0 for mgcv, which has none), and QUORLE minus each peer per test
# row (the row's loss averaged over seeds), mean ± sd / sqrt(rows), which is the standard error
# from the sampling of the 332 test rows. birthwt: per repeat of 5-fold cross-validation the
# losses pooled over the folds, mean ± se over repeats, and QUORLE minus each peer per row
# (averaged over repeats), mean ± sd / sqrt(189).
row_losses <- function(pred) {
  p <- pmin(pmax(pred$prob, 1e-12), 1 - 1e-12)
  pred$logloss <- -(pred$y * log(p) + (1 - pred$y) * log(1 - p))
  pred$brier <- (pred$prob - pred$y)^2
  pred
}

real_tables <- function(real, pred) {
  # Only the folds (or seeds) on which every method ran, so that all rows are comparable.
  key <- paste(real$design, real$rep)
  n_methods <- stats::ave(seq_along(key), real$design, FUN = function(i) {
    length(unique(real$method[i]))
  })
  complete <- tapply(real$method, key, function(m) length(unique(m)))
  real <- real[complete[key] == n_methods, ]
  if (!is.null(pred)) pred <- pred[paste(pred$design, pred$rep) %in% paste(real$design, real$rep), ]
  rows <- list()
  for (ds in unique(real$design)) for (m in intersect(method_order, unique(real$method))) {
    x <- real[real$design == ds & real$method == m, ]
    x$repeat_id <- if (ds == "pima") x$rep else x$rep %/% 10
    pooled <- function(col) {
      as.numeric(tapply(seq_len(nrow(x)), x$repeat_id, function(i) {
        sum(x[[col]][i] * x$n_test[i]) / sum(x$n_test[i])
      }))
    }
    rows[[length(rows) + 1]] <- data.frame(data = ds, method = m, fits = nrow(x),
                                           `log-loss` = cell(pooled("logloss"), 4),
                                           Brier = cell(pooled("brier"), 4),
                                           `calib slope` = cell(x$calib_slope, 2),
                                           `CPU s per fit` = cell(x$cpu_seconds, 2),
                                           check.names = FALSE)
  }
  cat("Per method (mean ± se over seeds for Pima, over cross-validation repeats for",
      "birthwt):\n\n")
  md_table(do.call(rbind, rows))
  if (is.null(pred)) return(invisible())
  pred <- row_losses(pred)
  rows <- list()
  for (ds in unique(pred$design)) {
    p <- pred[pred$design == ds, ]
    per_row <- stats::aggregate(p[c("logloss", "brier")], p[c("method", "row")], mean)
    q <- per_row[per_row$method == "quorle", ]
    for (peer in intersect(peers, unique(per_row$method))) {
      m <- merge(q, per_row[per_row$method == peer, ], by = "row")
      dl <- m$logloss.x - m$logloss.y
      db <- m$brier.x - m$brier.y
      rows[[length(rows) + 1]] <- data.frame(
        data = ds, peer = peer, rows = nrow(m),
        `log-loss` = fmt(mean(dl), stats::sd(dl) / sqrt(length(dl)), 4),
        Brier = fmt(mean(db), stats::sd(db) / sqrt(length(db)), 4), check.names = FALSE)
    }
  }
  cat("QUORLE minus each peer, paired by held-out row (se from the rows):\n\n")
  md_table(do.call(rbind, rows))
}

cs_table <- function(cs) {
  q <- cs[cs$method == "quorle", ]
  rows <- list()
  if (nrow(q)) {
    rows[[1]] <- data.frame(method = "quorle", model = q$model[1],
                            fits = nrow(q),
                            `rho (posterior mean)` = cell(q$rho_mean),
                            `95% interval` = sprintf("%.3f to %.3f", mean(q$rho_lower),
                                                     mean(q$rho_upper)),
                            `seconds per fit` = cell(q$seconds, 1), check.names = FALSE)
  }
  g <- cs[cs$method == "glmer", ]
  for (i in seq_len(nrow(g))) {
    rows[[length(rows) + 1]] <- data.frame(method = "glmer", model = g$model[i], fits = 1,
                                           `rho (posterior mean)` = sprintf("%.3f", g$rho_mean[i]),
                                           `95% interval` = sprintf("%.3f to %.3f", g$rho_lower[i],
                                                                    g$rho_upper[i]),
                                           `seconds per fit` = sprintf("%.1f", g$seconds[i]),
                                           check.names = FALSE)
  }
  names(rows[[1]])[4] <- "rho (QUORLE: posterior mean over seeds ± se; glmer: ICC)"
  for (i in seq_along(rows)) names(rows[[i]]) <- names(rows[[1]])
  md_table(do.call(rbind, rows))
  if (nrow(q)) {
    cat(sprintf("QUORLE per seed: %s (posterior sd about %.3f, effective sample size of rho about %.0f of 1,000 draws).\n\n",
                paste(sprintf("%.3f", q$rho_mean), collapse = ", "), mean(q$rho_sd),
                mean(q$rho_ess)))
  }
}

time_table <- function(all) {
  agg <- stats::aggregate(cbind(fits = 1, cpu = all$cpu_seconds, wall = all$seconds),
                          all[c("study", "method")], sum)
  agg <- agg[order(agg$study, -agg$cpu), ]
  out <- data.frame(part = ifelse(agg$study == "sim", "simulated", "real data"),
                    method = agg$method, fits = agg$fits,
                    `CPU minutes` = sprintf("%.1f", agg$cpu / 60),
                    `wall-clock minutes` = sprintf("%.1f", agg$wall / 60), check.names = FALSE)
  out <- rbind(out, data.frame(part = "all", method = "all", fits = sum(agg$fits),
                               `CPU minutes` = sprintf("%.1f", sum(agg$cpu) / 60),
                               `wall-clock minutes` = sprintf("%.1f", sum(agg$wall) / 60),
                               check.names = FALSE))
  md_table(out)
}

cat("## Time spent fitting\n\n")
time_table(res)
if (nrow(sim)) {
  cat("## Simulated binary designs\n\n")
  design_tables(sim)
  cat("## QUORLE minus each peer, paired by replicate\n\n")
  paired_table(sim)
  cat("## Targets\n\n")
  target_table(sim)
}
if (nrow(real)) {
  cat("## Real binary data (held-out log-loss and Brier score)\n\n")
  real_tables(real, read_results(pred_file))
}
if (file.exists(cs_file)) {
  cat("## Compound symmetry: MASS::bacteria\n\n")
  cs_table(utils::read.csv(cs_file, stringsAsFactors = FALSE))
}
