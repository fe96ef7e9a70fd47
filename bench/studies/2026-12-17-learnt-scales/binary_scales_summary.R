# The binary designs and real data with QUORLE's learnt coefficient scales (the defaults) against
# fixed scales, both on the current build (bench/studies/2026-12-17-learnt-scales/binary_scales.csv, from run_binary.R
# with QUORLE_SETTINGS="n_trees=50,learn_coef_sd=1;n_trees=50,learn_coef_sd=0" and
# METHODS=quorle), and the learnt scales against the peers' fits of the same replicates and folds
# in bench/accuracy/binary.csv. Differences are paired by replicate (simulations) or by fold and
# seed (real data): mean ± standard error of the difference.
#   Rscript bench/studies/2026-12-17-learnt-scales/binary_scales_summary.R
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "..", "lib", "tables.R"))
new <- read_results(file.path(here, "binary_scales.csv"))
old <- read_results(file.path(here, "..", "..", "accuracy", "binary.csv"))
learnt <- "n_trees=50,learn_coef_sd=1"
fixed <- "n_trees=50,learn_coef_sd=0"
new$method <- ifelse(new$config == learnt, "learnt", ifelse(new$config == fixed, "fixed", NA))
peers <- old[old$method != "quorle", ]
all <- rbind(new[!is.na(new$method), names(peers)], peers)
designs <- c("bin_smooth", "bin_step", "bin_interaction", "bin_smooth_N2000", "bin_step_N2000",
             "bin_interaction_N2000", "pima", "birthwt")
ms <- function(x) {
  x <- x[!is.na(x)]
  if (length(x) < 2) return(if (length(x)) sprintf("%.4f", x) else "-")
  sprintf("%.4f ± %.4f", mean(x), stats::sd(x) / sqrt(length(x)))
}
paired <- function(d, a, b, score) {
  x <- d[d$method == a, c("rep", score)]
  y <- d[d$method == b, c("rep", score)]
  m <- merge(x, y, by = "rep")
  if (!nrow(m)) return(c(n = 0, diff = "-"))
  c(n = nrow(m), diff = ms(m[[2]] - m[[3]]))
}
cat("| design | reps | score | learnt | fixed | learnt - fixed | learnt - mgcv | learnt - dbarts |",
    "learnt - stochtree |\n|---|---|---|---|---|---|---|---|---|\n")
for (des in designs) {
  d <- all[all$design == des, ]
  if (!nrow(d)) next
  scores <- if (des %in% c("pima", "birthwt")) c("logloss", "brier") else
    c("rmse_all", "logloss", "cover_prob", "cover_coef")
  for (sc in scores) {
    cells <- c(ms(d[d$method == "learnt", sc]), ms(d[d$method == "fixed", sc]),
               paired(d, "learnt", "fixed", sc)[["diff"]],
               vapply(c("mgcv", "dbarts", "stochtree"), function(p)
                 paired(d, "learnt", p, sc)[["diff"]], ""))
    cat("|", des, "|", sum(d$method == "learnt"), "|", sc, "|", paste(cells, collapse = " | "),
        "|\n")
  }
}
