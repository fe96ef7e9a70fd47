# Evidence for optimisations that may change rounding but must not change the chain:
#   Rscript bench/compare_chains.R save before.rds [bench]    (with the old build installed)
#   Rscript bench/compare_chains.R save after.rds [bench]     (with the new build installed)
#   Rscript bench/compare_chains.R compare before.rds after.rds
# Runs a set of seeded fits of both error models (the characterization fits and larger ones)
# and reports the largest absolute differences of all draws, and whether every accept/reject
# decision (acceptance counts, split counts and tree shapes) is the same. With "bench", the
# set also holds the benchmark problems of bench/run_one.R (plain BART problems at N = 10,000
# and 100,000 with M = 200, p = 2, and compound symmetry at N = 10,000 and 40,000), through the
# registered routines with the data prepared as the R interface prepares it. With "api", it also
# holds the seeded fits through quorle() of every kind of model that make test pins by hash
# (tests/testthat/helper-interface-chains.R), whose whole fit objects are compared,
# environments aside. Both options may be given, in either order.
args <- commandArgs(TRUE)
here <- getwd()
suppressPackageStartupMessages(library(QUORLE))
source(file.path(here, "tests/testthat/helper-fit.R"))
source(file.path(here, "tests/testthat/helper-characterization.R"))
source(file.path(here, "tests/testthat/helper-interface-chains.R"))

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
  # Subjects out of order: sigma's update sums the subjects' sums of squares.
  set.seed(14)
  args$subj_id <- sample(subj)
  fits$ind_unsorted <- call_ind_fit(args)
  args$subj_id <- sample(0:399)
  args$ni <- rep(1L, 400)
  fits$ind_unsorted_single <- call_ind_fit(args)
  fits
}

# One benchmark problem of bench/run_one.R: Friedman's function of the first five of ten uniform
# modifiers, p - 1 further covariates, independent or compound-symmetry errors (subjects of 5);
# response and covariates standardised and modifiers mapped to [-1, 1] as quorle() does.
bench_fit <- function(N, M, iterations, p = 1, errors = "independent") {
  set.seed(1)
  R <- 10
  Z <- matrix(runif(N * R), N, R)
  X <- matrix(rnorm(N * (p - 1)), N, p - 1)
  f <- 10 * sin(pi * Z[, 1] * Z[, 2]) + 20 * (Z[, 3] - 0.5)^2 + 10 * Z[, 4] + 5 * Z[, 5]
  if (p > 1) for (k in seq_len(p - 1)) f <- f + X[, k] * (2 * Z[, k %% R + 1] - 1)
  subject <- rep(seq_len(ceiling(N / 5)), each = 5)[seq_len(N)] - 1L
  noise <- if (errors == "compound_symmetry") {
    rep(rnorm(ceiling(N / 5), sd = sqrt(0.5)), each = 5)[seq_len(N)] + rnorm(N, sd = sqrt(0.5))
  } else rnorm(N)
  y <- f + noise
  Xs <- cbind(1, scale(X))
  Zs <- apply(Z, 2, function(z) 2 * (z - min(z)) / (max(z) - min(z)) - 1)
  burn <- iterations %/% 2
  args <- fit_args((y - mean(y)) / sd(y), Xs, Zs,
                   subj = if (errors == "compound_symmetry") subject,
                   M = as.integer(M), nd = as.integer(iterations - burn), burn = as.integer(burn),
                   tau = rep(3 / (2 * sqrt(M)), p), lambda = 0.1, nu = 3, save_samples = FALSE)
  set.seed(2)
  if (errors == "compound_symmetry") call_cs_fit(args, rho_init = 0.3) else call_ind_fit(args)
}

bench_set <- function() {
  list(bench_1e4 = bench_fit(1e4, 200, 1000),
       bench_1e5 = bench_fit(1e5, 200, 200),
       bench_p2 = bench_fit(1e4, 50, 200, p = 2),
       bench_cs_1e4 = bench_fit(1e4, 50, 200, p = 2, errors = "compound_symmetry"),
       bench_cs_4e4 = bench_fit(4e4, 50, 200, p = 2, errors = "compound_symmetry"))
}

# The seeded fits through quorle() that test-interface-chains.R pins (one definition, in
# tests/testthat/helper-interface-chains.R).
api_set <- function() interface_chain_fits()

# A fit object without its environments (formulas, terms, the call's), which differ between
# processes however equal the fits are.
without_environments <- function(x) {
  if (is.environment(x) || is.function(x)) return(NULL)
  a <- attributes(x)
  a[[".Environment"]] <- NULL
  if (is.list(x)) x <- lapply(x, without_environments)
  if (!is.null(a)) attributes(x) <- lapply(a, without_environments)
  x
}

# Tree shapes without leaf values: the id, line type and rule of every line.
shapes <- function(trees) {
  rapply(trees, function(s) gsub("m [^ ]+ ", "m ", s), how = "list")
}

if (args[1] == "save") {
  fits <- run_set()
  if ("bench" %in% args[-(1:2)]) fits <- c(fits, bench_set())
  if ("api" %in% args[-(1:2)]) fits <- c(fits, lapply(api_set(), without_environments))
  saveRDS(fits, args[2])
} else {
  a <- readRDS(args[2]); b <- readRDS(args[3])
  for (name in intersect(names(a), names(b))) {
    x <- a[[name]]; y <- b[[name]]
    if (inherits(x, "quorle")) {
      cat(sprintf("%-22s fit objects identical: %s\n", name, identical(x, y)))
      next
    }
    numeric <- setdiff(intersect(names(x), names(y)), c("trees", "total_accept", "var_count"))
    diffs <- vapply(numeric, function(k) max(abs(x[[k]] - y[[k]])), 0)
    same_decisions <- identical(x$total_accept, y$total_accept) &&
      identical(x$var_count, y$var_count) && identical(shapes(x$trees), shapes(y$trees))
    cat(sprintf("%-10s largest difference %.3g (%s); decisions identical: %s; bit for bit: %s\n",
                name, max(diffs), names(diffs)[which.max(diffs)], same_decisions,
                identical(x, y)))
  }
}
