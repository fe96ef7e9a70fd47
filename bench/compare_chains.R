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
# holds fits through quorle() of every kind of model (independent and compound-symmetry errors,
# binary outcomes, random effects, fixed and learnt scales, offsets and weights, the tree moves
# beyond grow and prune, two chains, the error-redrawing test hook), whose whole fit objects are
# compared, environments aside. Both options may be given, in either order.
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

# Small fits through the R interface, each seeded; intercept-only fits through the matrix
# interface as bench/run_one.R makes them.
api_set <- function() {
  set.seed(31)
  n <- 300
  d <- data.frame(x1 = rnorm(n), z1 = runif(n), z2 = runif(n),
                  g = factor(sample(letters[1:4], n, replace = TRUE)),
                  id = rep(seq_len(n / 5), each = 5), w = runif(n, 0.5, 2), o = rnorm(n, sd = 0.1))
  d$y <- sin(3 * d$z1) + d$x1 * d$z2 + rep(rnorm(n / 5, sd = 0.5), each = 5) + rnorm(n, sd = 0.5)
  d$b <- as.numeric(d$y > stats::median(d$y))
  Z <- as.matrix(d[c("z1", "z2")])
  control <- function(...) {
    quorle_control(n_trees = 10, n_draws = 40, n_burn = 30, keep_draws = TRUE, progress = FALSE,
                   convergence_warning = FALSE, ...)
  }
  ctl <- control()
  fixed <- quorle_prior(learn_coef_sd = FALSE)
  cs <- "compound_symmetry"
  probit <- binomial(link = "probit")
  fits <- list()
  set.seed(1); fits$api_intercept <- quorle(NULL, d$y, Z, newdata = list(modifiers = Z[1:7, ]),
                                            control = ctl)
  set.seed(2); fits$api_intercept_fixed <- quorle(NULL, d$y, Z, prior = fixed, control = ctl)
  set.seed(3); fits$api_intercept_weights <- quorle(NULL, d$y, Z, weights = d$w, control = ctl)
  set.seed(4); fits$api_intercept_offset <- quorle(NULL, d$y, Z, offset = d$o, control = ctl,
                                                   newdata = list(modifiers = Z[1:3, ],
                                                                  offset = d$o[1:3]))
  set.seed(5); fits$api_ind <- quorle(y ~ x1 | z1 + z2 + g, data = d, newdata = d[1:9, ],
                                      control = ctl)
  set.seed(6); fits$api_ind_fixed <- quorle(y ~ x1 | z1 + z2 + g, data = d, prior = fixed,
                                            control = ctl)
  set.seed(7); fits$api_offset_weights <- quorle(y ~ x1 | z1 + z2, data = d, offset = o,
                                                 weights = w, control = ctl)
  set.seed(8); fits$api_cs <- quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                     newdata = d[1:4, ], control = ctl)
  set.seed(9); fits$api_cs_fixed <- quorle(y ~ 1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                           prior = fixed, control = control(rho_update = "conditional"))
  set.seed(10); fits$api_probit <- quorle(b ~ x1 | z1 + z2, data = d, family = probit,
                                          newdata = d[1:5, ], control = ctl)
  set.seed(11); fits$api_probit_intercept <- quorle(NULL, d$b, Z, family = probit, offset = d$o,
                                                    control = ctl)
  set.seed(12); fits$api_probit_cs <- quorle(b ~ 1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                             family = probit, control = ctl)
  set.seed(13); fits$api_random <- quorle(y ~ x1 | z1 + z2, data = d, random = ~ 1 + x1 | g,
                                          control = ctl)
  set.seed(14); fits$api_random_intercept <- quorle(y ~ 1 | z1 + z2, data = d, random = ~ 1 | g,
                                                    prior = fixed, control = ctl)
  set.seed(15); fits$api_moves <- quorle(NULL, d$y, Z, control = control(
    moves = c(grow = 0.3, prune = 0.3, change = 0.2, swap = 0.2), warm_start = 2,
    ensemble_every = 5))
  set.seed(16); fits$api_subject_ignored <- suppressWarnings(
    quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, control = ctl))
  set.seed(17); fits$api_two_chains <- quorle(NULL, d$y, Z, chains = 2, control = ctl)
  # The joint-distribution test hook, through the entry's wrapper.
  native <- function(...) {
    QUORLE:::native_fit(Y = d$y - mean(d$y), X = rbind(1, d$x1), Z_cont = t(2 * Z - 1),
                        Z_cat = matrix(0L, 1, 1), X_test = matrix(0, 1, 1),
                        Z_cont_test = matrix(0, 1, 1), Z_cat_test = matrix(0L, 1, 1),
                        unif_cuts = c(TRUE, TRUE), cutpoints_list = NULL,
                        cat_levels_list = NULL, edge_mat_list = NULL, graph_split = logical(0),
                        rc_split = FALSE, prob_rc = 0, sparse = FALSE, a_u = 0.5, b_u = 1,
                        mu0 = c(0, 0), tau = c(0.3, 0.3), lambda = 0.1, nu = 3, M = 10L,
                        nd = 40L, burn = 30L, thin = 1L, save_samples = TRUE,
                        save_trees = TRUE, verbose = FALSE, print_every = 100L,
                        redraw_errors = TRUE, ...)
  }
  set.seed(18); fits$api_redraw_ind <- native(errors = "independent", rho_init = 0,
                                              subj_id = seq_len(n) - 1L, ni = rep(1L, n))
  set.seed(19); fits$api_redraw_cs <- native(errors = cs, rho_init = 0.3,
                                             subj_id = d$id - 1L, ni = rep(5L, n / 5))
  fits
}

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
