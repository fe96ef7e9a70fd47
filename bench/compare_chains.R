# Evidence for optimisations that may change rounding but must not change the chain:
#   Rscript bench/compare_chains.R save before.rds     (with the old build installed)
#   Rscript bench/compare_chains.R save after.rds      (with the new build installed)
#   Rscript bench/compare_chains.R compare before.rds after.rds
# Runs a set of seeded fits of both error models (the characterization fits and larger ones)
# and reports the largest absolute differences of all draws, and whether every accept/reject
# decision (acceptance counts, split counts and tree shapes) is the same.
args <- commandArgs(TRUE)
here <- getwd()
suppressPackageStartupMessages(library(QUORLE))
source(file.path(here, "tests/testthat/helper-fit.R"))
source(file.path(here, "tests/testthat/helper-characterization.R"))

run_set <- function() {
  fits <- list(ind_small = characterization_fit("independent"),
               cs_small = characterization_fit("compound_symmetry"))
  set.seed(11)
  d <- simulate_vc(400)
  subj <- rep(0:99, each = 4)
  args <- fit_args(d$Y, d$X, d$Zc, d$Zk, subj = subj, M = 30L, nd = 150L, burn = 100L,
                   tau = rep(0.2, 3), sparse = TRUE)
  set.seed(12); fits$ind_large <- call_ind_fit(args)
  set.seed(13); fits$cs_large <- call_cs_fit(args, rho_init = 0.3)
  fits
}

# Tree shapes without leaf values: the id, line type and rule of every line.
shapes <- function(trees) {
  rapply(trees, function(s) gsub("m [^ ]+ ", "m ", s), how = "list")
}

if (args[1] == "save") {
  saveRDS(run_set(), args[2])
} else {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  for (name in names(a)) {
    x <- a[[name]]; y <- b[[name]]
    numeric <- setdiff(intersect(names(x), names(y)), c("trees", "total_accept", "var_count"))
    diffs <- vapply(numeric, function(k) max(abs(x[[k]] - y[[k]])), 0)
    same_decisions <- identical(x$total_accept, y$total_accept) &&
      identical(x$var_count, y$var_count) && identical(shapes(x$trees), shapes(y$trees))
    cat(sprintf("%-10s largest difference %.3g (%s); decisions identical: %s\n", name,
                max(diffs), names(diffs)[which.max(diffs)], same_decisions))
  }
}
