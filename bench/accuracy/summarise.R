# Tables of the accuracy study from its raw results (results.csv): per design, the mean over
# replicates and its standard error (sd / sqrt(replicates)) of each score; the targets,
# QUORLE against the best peer with the standard error of the paired difference; the
# real-data cross-validation; and the settings grid. Usage:
#   Rscript bench/accuracy/summarise.R [results.csv] [quorle settings] [earlier settings]
# QUORLE's rows in the design tables are those of the given settings (default: "default");
# rows of the earlier settings, when given, appear as "quorle (earlier)" for comparison. Every
# QUORLE setting tried on a design enters the settings table.
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "lib", "tables.R"))
file <- if (length(args) >= 1) args[1] else file.path(here, "results.csv")
quorle_config <- if (length(args) >= 2) args[2] else "default"
earlier_config <- if (length(args) >= 3) args[3] else NULL
res <- read_results(file)
grid <- res[res$study == "sim" & res$method == "quorle", ]
if (!is.null(earlier_config)) res$method[res$method == "quorle" & res$config == earlier_config] <-
  "quorle (earlier)"
res <- res[res$method != "quorle" | res$config == quorle_config, ]
sim <- res[res$study == "sim", ]
method_order <- c("quorle", "quorle (earlier)", "mgcv", "grf", "stochtree", "dbarts")
design_order <- c("smooth", "step", "interaction", "many_modifiers", "categorical",
                  "mixed_N200", "mixed_N2000", "mixed_N10000")

fmt <- fmt_mean_se

design_tables <- function(sim) {
  for (des in intersect(design_order, unique(sim$design))) {
    s <- sim[sim$design == des, ]
    cat(sprintf("### %s (N = %d, %d replicates)\n\n", des, s$N[1], length(unique(s$rep))))
    rows <- lapply(intersect(method_order, unique(s$method)), function(m) {
      x <- s[s$method == m, ]
      data.frame(method = m, `coef RMSE (all)` = cell(x$rmse_all),
                 `coef RMSE (slopes)` = cell(x$rmse_slopes),
                 `coverage (all)` = cell(x$cover_all, 2),
                 `coverage (slopes)` = cell(x$cover_slopes, 2),
                 `pred RMSE` = cell(x$pred_rmse), `CPU s` = cell(x$cpu_seconds, 1),
                 check.names = FALSE)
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

target_table <- function(sim) {
  rows <- lapply(intersect(design_order, unique(sim$design)), function(des) {
    s <- sim[sim$design == des, ]
    all_peers <- intersect(c("mgcv", "stochtree"), unique(s$method))
    best_all <- all_peers[which.min(sapply(all_peers, function(m) {
      mean(s$rmse_all[s$method == m], na.rm = TRUE)
    }))]
    d_all <- paired(s, best_all, "rmse_all")
    d_slope <- paired(s, "grf", "rmse_slopes")
    d_pred <- paired(s, "dbarts", "pred_rmse")
    q <- s[s$method == "quorle", ]
    verdict <- function(d) {
      if (is.na(d[1])) return("-")
      if (d[1] <= 0) "met" else if (d[1] <= d[2]) "within 1 se" else "missed"
    }
    cov <- mean(q$cover_all)
    data.frame(design = des, `best peer (all)` = best_all,
               `QUORLE - best (all)` = fmt(d_all[1], d_all[2]), `all` = verdict(d_all),
               `QUORLE - grf (slopes)` = fmt(d_slope[1], d_slope[2]), slopes = verdict(d_slope),
               `coverage` = sprintf("%.3f", cov),
               cov = if (cov >= 0.92 && cov <= 0.98) "met" else "missed",
               `QUORLE - dbarts (pred)` = fmt(d_pred[1], d_pred[2]), pred = verdict(d_pred),
               check.names = FALSE)
  })
  md_table(do.call(rbind, rows))
}

real_table <- function(real) {
  if (!nrow(real)) return(invisible())
  real$repeat_id <- real$rep %/% 10
  rows <- list()
  for (ds in unique(real$design)) for (m in intersect(method_order, unique(real$method))) {
    x <- real[real$design == ds & real$method == m, ]
    if (!nrow(x)) next
    per_repeat <- tapply(seq_len(nrow(x)), x$repeat_id, function(i) {
      sqrt(sum(x$sse[i]) / sum(x$n_test[i]))
    })
    rows[[length(rows) + 1]] <- data.frame(data = ds, method = m,
                                           `CV RMSE` = cell(as.numeric(per_repeat)),
                                           `CPU s per fit` = cell(x$cpu_seconds, 2),
                                           check.names = FALSE)
  }
  md_table(do.call(rbind, rows))
}

# Each setting's RMSE relative to the best setting on the same data set, averaged over the
# data sets (design and replicate) on which it ran, with its coverage and time. Only data sets
# on which at least three settings ran enter, so that "best" is a comparison.
grid_table <- function(grid) {
  key <- paste(grid$design, grid$rep)
  grid <- grid[stats::ave(seq_along(key), key, FUN = length) >= 3, ]
  if (!nrow(grid)) return(invisible())
  key <- paste(grid$design, grid$rep)
  grid$rel <- grid$rmse_all / stats::ave(grid$rmse_all, key, FUN = min)
  grid$rel_pred <- grid$pred_rmse / stats::ave(grid$pred_rmse, key, FUN = min)
  configs <- unique(grid$config)
  rows <- lapply(configs, function(cf) {
    x <- grid[grid$config == cf, ]
    per_design <- tapply(x$rmse_all, x$design, mean)
    data.frame(setting = cf, `data sets` = nrow(x), `RMSE / best` = cell(x$rel), `pred RMSE / best` = cell(x$rel_pred),
               coverage = cell(x$cover_all, 2),
               `RMSE by design` = paste(sprintf("%s %.3f", names(per_design), per_design),
                                        collapse = "; "),
               `CPU s` = cell(x$cpu_seconds, 1), check.names = FALSE)
  })
  md_table(do.call(rbind, rows))
}

# Each setting against the chosen one on the data sets (design and replicate) where both ran:
# the mean paired difference in coefficient RMSE with its standard error, and both coverages.
# Pairing removes the replicate-to-replicate variation that dominates the raw means.
paired_grid_table <- function(grid, chosen) {
  grid$key <- paste(grid$design, grid$rep)
  ref <- grid[grid$config == chosen, ]
  if (!nrow(ref)) return(invisible())
  rows <- lapply(setdiff(unique(grid$config), chosen), function(cf) {
    m <- merge(grid[grid$config == cf, ], ref, by = "key", suffixes = c("", ".ref"))
    if (nrow(m) < 2) return(NULL)
    d <- m$rmse_all - m$rmse_all.ref
    data.frame(setting = cf, `data sets` = nrow(m),
               `RMSE minus chosen` = fmt(mean(d), stats::sd(d) / sqrt(length(d)), 4),
               `RMSE` = sprintf("%.3f", mean(m$rmse_all)),
               `chosen RMSE` = sprintf("%.3f", mean(m$rmse_all.ref)),
               `coverage` = sprintf("%.3f", mean(m$cover_all)),
               `chosen coverage` = sprintf("%.3f", mean(m$cover_all.ref)),
               `CPU s / chosen` = sprintf("%.2f", mean(m$cpu_seconds) / mean(m$cpu_seconds.ref)),
               check.names = FALSE)
  })
  md_table(do.call(rbind, rows))
}

# Diagnostic refits (diagnose.R): per design and variant, the mean over the replicates refitted
# of the coefficient RMSE, overall and per coefficient, and the coverage, beside the first fit.
diagnose_table <- function(diag) {
  diag <- diag[order(match(diag$design, design_order)), ]
  cols <- c("rmse_all", paste0("rmse_b", 0:3), "cover_all", "width_all")
  agg <- stats::aggregate(diag[cols], diag[c("design", "variant")], mean)
  n <- stats::aggregate(list(reps = diag$rep), diag[c("design", "variant")], length)
  agg <- merge(agg, n)
  agg <- agg[order(match(agg$design, design_order),
                   match(agg$variant, c("base", "scale_eb", "scale_oracle", "centred",
                                        "trees200", "long"))), ]
  out <- data.frame(design = agg$design, variant = agg$variant, replicates = agg$reps,
                    check.names = FALSE)
  for (cl in cols) out[[cl]] <- sprintf("%.3f", agg[[cl]])
  md_table(out)
}

diagnose_real_table <- function(diag) {
  diag$repeat_id <- diag$rep %/% 10
  cv <- stats::aggregate(cbind(sse, n_test) ~ data + variant + repeat_id, diag, sum)
  cv$rmse <- sqrt(cv$sse / cv$n_test)
  rows <- lapply(split(cv, paste(cv$data, cv$variant)), function(x) {
    data.frame(data = x$data[1], variant = x$variant[1], `CV RMSE` = cell(x$rmse),
               check.names = FALSE)
  })
  md_table(do.call(rbind, rows))
}

# Time spent fitting, per part of the study and method, over every line of the results file
# (every setting tried included).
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
time_table(read_results(file))
if (nrow(sim)) {
  cat("## Simulated designs\n\n")
  design_tables(sim)
  cat("## Targets\n\n")
  target_table(sim)
}
real <- res[res$study == "real", ]
if (nrow(real)) {
  cat("## Real data (5-fold cross-validation, RMSE of the held-out response)\n\n")
  real_table(real)
}
if (length(unique(grid$config)) > 1) {
  cat("## QUORLE settings\n\n")
  cat("Each setting's coefficient RMSE relative to the best setting run on the same data set,",
      "averaged over the data sets where at least three settings ran:\n\n")
  grid_table(grid)
  if (quorle_config %in% grid$config) {
    cat("Each setting against the chosen one (", quorle_config, "), paired by data set:\n\n",
        sep = "")
    paired_grid_table(grid, quorle_config)
  }
}
diag_file <- file.path(dirname(file), "diagnose.csv")
if (file.exists(diag_file)) {
  cat("## Diagnostic refits\n\n")
  diagnose_table(utils::read.csv(diag_file, stringsAsFactors = FALSE))
}
diag_real_file <- file.path(dirname(file), "diagnose_real.csv")
if (file.exists(diag_real_file)) {
  cat("## Diagnostic refits on real data\n\n")
  diagnose_real_table(utils::read.csv(diag_real_file, stringsAsFactors = FALSE))
}
