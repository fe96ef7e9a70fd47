# Tables of the cutpoints study (cutpoints.csv): per design, the mean of each score under
# uniform and quantile cutpoints, and the paired difference quantile - uniform with its
# standard error (sd of the differences / sqrt(pairs)); then every simulated pair pooled, and
# the decision rule of CUTPOINTS.md applied to the coefficient RMSE. Usage:
#   Rscript bench/studies/2026-12-17-cutpoints/cutpoints_summary.R [cutpoints.csv]
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
file <- if (length(args) >= 1) args[1] else file.path(here, "cutpoints.csv")
source(file.path(here, "..", "..", "lib", "tables.R"))
res <- read_results(file)

# One row per complete pair: the two settings side by side.
pairs <- merge(res[res$cutpoints == "uniform", ], res[res$cutpoints == "quantile", ],
               by = c("study", "design", "N", "rep"), suffixes = c(".u", ".q"))
design_order <- c("smooth", "step", "interaction", "many_modifiers", "categorical",
                  "mixed_N200", "mixed_N2000", "skewed", "boston", "airquality", "oxboys")
pairs$design <- factor(pairs$design, intersect(design_order, unique(pairs$design)))

scores <- c(`coef RMSE` = "rmse_all", coverage = "cover_all", `pred RMSE` = "pred_rmse",
            `CPU s` = "cpu_seconds")
paired <- function(p, col) {
  u <- p[[paste0(col, ".u")]]
  q <- p[[paste0(col, ".q")]]
  d <- q - u
  c(u = mean(u), q = mean(q), diff = mean(d),
    se = if (length(d) > 1) stats::sd(d) / sqrt(length(d)) else NA)
}
fmt <- function(x, digits) formatC(x, digits = digits, format = "f")
fmt_diff <- function(s, digits) {
  if (is.na(s[["diff"]])) return("-")
  sprintf("%+.*f ± %.*f", digits, s[["diff"]], digits, s[["se"]])
}
digits_of <- c(`coef RMSE` = 3, coverage = 3, `pred RMSE` = 3, `CPU s` = 2)

table_of <- function(groups) {
  header <- c("design", "pairs", unlist(lapply(names(scores), function(s)
    c(paste(s, "uniform"), paste(s, "quantile"), paste(s, "q - u ± se")))))
  cat("| ", paste(header, collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", length(header)), collapse = "|"), "|\n", sep = "")
  for (name in names(groups)) {
    p <- groups[[name]]
    cells <- unlist(lapply(names(scores), function(s) {
      st <- paired(p, scores[[s]])
      if (is.na(st[["u"]])) return(c("-", "-", "-"))
      c(fmt(st[["u"]], digits_of[[s]]), fmt(st[["q"]], digits_of[[s]]),
        fmt_diff(st, digits_of[[s]]))
    }))
    cat("| ", paste(c(name, nrow(p), cells), collapse = " | "), " |\n", sep = "")
  }
  cat("\n")
}

sim <- pairs[pairs$study == "sim", ]
real <- pairs[pairs$study == "real", ]
if (nrow(sim)) {
  cat("Simulated designs (coefficient scores against the truth at 500 test points; pred RMSE",
      "against the true mean):\n\n")
  groups <- split(sim, droplevels(sim$design))
  groups[["all simulated pairs"]] <- sim
  table_of(groups)
}
if (nrow(real)) {
  cat("Real data (pred RMSE of the held-out response per fold; 2 repeats of 5 folds):\n\n")
  table_of(split(real, droplevels(real$design)))
}

# The decision: quantile becomes the default only if its coefficient RMSE is lower over all
# simulated pairs by more than 2 standard errors and no design's is higher by more than 2.
if (nrow(sim)) {
  overall <- paired(sim, "rmse_all")
  per_design <- t(vapply(split(sim, droplevels(sim$design)), paired, numeric(4), "rmse_all"))
  worse <- rownames(per_design)[which(per_design[, "diff"] > 2 * per_design[, "se"])]
  better <- rownames(per_design)[which(per_design[, "diff"] < -2 * per_design[, "se"])]
  cat(sprintf("Coefficient RMSE, all %d simulated pairs: quantile - uniform = %+.4f (se %.4f, %.1f se).\n",
              nrow(sim), overall[["diff"]], overall[["se"]], overall[["diff"]] / overall[["se"]]))
  cat("Designs where quantile is worse by more than 2 se:",
      if (length(worse)) paste(worse, collapse = ", ") else "none", "\n")
  cat("Designs where quantile is better by more than 2 se:",
      if (length(better)) paste(better, collapse = ", ") else "none", "\n")
  change <- overall[["diff"]] < -2 * overall[["se"]] && !length(worse)
  cat("Decision:", if (change) "quantile cutpoints as the default." else
    "keep uniform cutpoints as the default.", "\n")
  cat(sprintf("CPU seconds of all %d fits: %.0f (uniform %.0f, quantile %.0f).\n", nrow(res),
              sum(res$cpu_seconds), sum(res$cpu_seconds[res$cutpoints == "uniform"]),
              sum(res$cpu_seconds[res$cutpoints == "quantile"])))
}
