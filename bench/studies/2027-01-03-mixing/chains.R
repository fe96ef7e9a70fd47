# Split R-hat over 4 chains and bulk ESS per CPU second, for QUORLE (before: main's settings;
# after: the new moves and warm start) and for dbarts (and stochtree) on the same data, one
# result line per (data set, method, seed), appended to bench/studies/2027-01-03-mixing/chains.txt; a rerun skips
# the lines already there (resumable). The chains run one after another in this process (one
# core), and time is this process's CPU time (user + system), because the machine is shared.
#
#   R_LIBS=.lib:/work/main/.lib Rscript bench/studies/2027-01-03-mixing/chains.R SEEDS DATASETS METHODS
#
# SEEDS e.g. 1:5 or 1,2; DATASETS and METHODS comma-separated names (default: all), see
# chain_datasets() and chain_methods() below. Quantities: sigma, each coefficient's average over
# the data (QUORLE only) and the fitted values at QUORLE's five monitored rows (the same rows
# for the peers). Table: Rscript bench/studies/2027-01-03-mixing/chains_summary.R.
suppressPackageStartupMessages({
  library(QUORLE)
  library(posterior)
})
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
out_file <- file.path(here, "chains.txt")
n_draws <- 1000
n_burn <- 1000
n_chains <- 4

chain_datasets <- function() {
  boston <- MASS::Boston
  rownames(boston) <- NULL
  set.seed(2026)
  n <- 2000
  fx <- as.data.frame(matrix(runif(n * 10), n, 10))
  names(fx) <- paste0("x", 1:10)
  fx$y <- 10 * sin(pi * fx$x1 * fx$x2) + 20 * (fx$x3 - 0.5)^2 + 10 * fx$x4 + 5 * fx$x5 + rnorm(n)
  n <- 20000
  fx20 <- as.data.frame(matrix(runif(n * 10), n, 10))
  names(fx20) <- paste0("x", 1:10)
  fx20$y <- 10 * sin(pi * fx20$x1 * fx20$x2) + 20 * (fx20$x3 - 0.5)^2 + 10 * fx20$x4 +
    5 * fx20$x5 + rnorm(n)
  air <- stats::na.omit(datasets::airquality)
  all13 <- setdiff(names(boston), "medv")
  list(
    boston_quickstart = list(formula = medv ~ rm | lstat + crim + dis + age, data = boston,
                             peer_x = c("rm", "lstat", "crim", "dis", "age"), y = "medv"),
    boston_bart = list(formula = stats::as.formula(paste("medv ~ 1 |", paste(all13, collapse = " + "))),
                       data = boston, peer_x = all13, y = "medv"),
    friedman_2000 = list(formula = stats::as.formula(paste("y ~ 1 |", paste0("x", 1:10, collapse = " + "))),
                         data = fx, peer_x = paste0("x", 1:10), y = "y"),
    friedman_20000 = list(formula = stats::as.formula(paste("y ~ 1 |", paste0("x", 1:10, collapse = " + "))),
                          data = fx20, peer_x = paste0("x", 1:10), y = "y"),
    airquality = list(formula = Ozone ~ 1 | Solar.R + Wind + Temp + Month + Day, data = air,
                      peer_x = c("Solar.R", "Wind", "Temp", "Month", "Day"), y = "Ozone"))
}

quorle_method <- function(moves, warm_start, prior = quorle_prior(),
                          scale_moves = c("shares", "interweave"), n_trees = 50) {
  force(moves)
  force(warm_start)
  force(prior)
  force(scale_moves)
  force(n_trees)
  function(case, rows) {
    ctl <- quorle_control(n_draws = n_draws, n_burn = n_burn, progress = FALSE,
                          convergence_warning = FALSE, moves = moves, warm_start = warm_start,
                          scale_moves = scale_moves, n_trees = n_trees)
    time <- system.time(fit <- quorle(case$formula, data = case$data, control = ctl,
                                      chains = n_chains, prior = prior))
    cv <- summary(fit)$convergence
    # The learnt scales are not monitored targets; their worst R-hat and ESS go into the line's
    # detail field.
    scales <- cv[grepl("^coef_sd", cv$parameter), ]
    cv <- cv[!grepl("^coef_sd", cv$parameter), ]
    list(time = sum(time[c("user.self", "sys.self")]), table = cv, scales = scales)
  }
}

# Scales from a pilot: one chain with learnt scales (1,000 warm-up, 500 draws), each scale's
# posterior median then held fixed in the 4 chains.
pilot_method <- function(n_trees = 50, pilot_draws = 500, pilot_burn = 1000) {
  function(case, rows) {
    time <- system.time({
      pilot <- quorle(case$formula, data = case$data, chains = 1,
                      control = quorle_control(n_draws = pilot_draws, n_burn = pilot_burn,
                                               n_trees = n_trees, progress = FALSE,
                                               convergence_warning = FALSE, keep_trees = FALSE))
      cs <- apply(pilot$coef_scale[pilot$kept, , 1, drop = FALSE], 2, stats::median)
      names(cs) <- dimnames(pilot$coef_scale)[[2]]
      fit <- quorle(case$formula, data = case$data, chains = n_chains,
                    prior = quorle_prior(coef_sd = cs, learn_coef_sd = FALSE),
                    control = quorle_control(n_draws = n_draws, n_burn = n_burn, n_trees = n_trees,
                                             progress = FALSE, convergence_warning = FALSE))
    })
    cv <- summary(fit)$convergence
    list(time = sum(time[c("user.self", "sys.self")]), table = cv)
  }
}

# Draws (iterations x chains) of sigma and the fitted values at `rows`.
peer_table <- function(sigma, fitted, rows) {
  q <- c(list(sigma = sigma), lapply(seq_along(rows), function(k) fitted[[k]]))
  names(q) <- c("sigma", sprintf("fitted[%d]", rows))
  data.frame(parameter = names(q),
             rhat = vapply(q, posterior::rhat, numeric(1)),
             ess_bulk = vapply(q, posterior::ess_bulk, numeric(1)), row.names = NULL)
}

dbarts_method <- function(case, rows) {
  x <- as.matrix(case$data[, case$peer_x])
  y <- case$data[[case$y]]
  time <- system.time(fit <- dbarts::bart(x, y, ndpost = n_draws, nskip = n_burn,
                                          nchain = n_chains, nthread = 1, verbose = FALSE,
                                          combinechains = FALSE, keeptrees = FALSE))
  # sigma: chains x draws; yhat.train: chains x draws x observations
  fitted <- lapply(rows, function(i) t(fit$yhat.train[, , i]))
  list(time = sum(time[c("user.self", "sys.self")]),
       table = peer_table(t(fit$sigma), fitted, rows))
}

# stochtree: its recommended grow-from-root warm start (10 sweeps) then MCMC, one warm start
# per chain; plain BART on the same variables (no leaf basis).
stochtree_method <- function(case, rows) {
  x <- as.matrix(case$data[, case$peer_x])
  y <- case$data[[case$y]]
  sig <- list()
  fitted <- lapply(rows, function(i) matrix(NA, n_draws, n_chains))
  time <- system.time(for (ch in seq_len(n_chains)) {
    fit <- stochtree::bart(X_train = x, y_train = y, num_gfr = 10, num_burnin = 0,
                           num_mcmc = n_draws,
                           general_params = list(random_seed = sample.int(1e6, 1), verbose = FALSE))
    sig[[ch]] <- fit$sigma2_global_samples
    for (k in seq_along(rows)) fitted[[k]][, ch] <- fit$y_hat_train[rows[k], ]
  })
  list(time = sum(time[c("user.self", "sys.self")]),
       table = peer_table(sqrt(do.call(cbind, sig)), fitted, rows))
}

chain_methods <- function() {
  list(quorle_before = quorle_method(c(0.5, 0.5, 0, 0), 0, scale_moves = NULL),
       # The learnt scales drawn given their leaves only (main's chain before the scale moves),
       # with the interweaving draw, with the shares integrated out, and with both (the
       # default), run side by side.
       quorle_centred = quorle_method(c(0.5, 0.5, 0, 0), 0, scale_moves = NULL),
       quorle_interweave = quorle_method(c(0.5, 0.5, 0, 0), 0, scale_moves = "interweave"),
       quorle_interweave_dense = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(sparse = FALSE),
                                               scale_moves = "interweave"),
       quorle_shares = quorle_method(c(0.5, 0.5, 0, 0), 0, scale_moves = "shares"),
       quorle_scale_moves = quorle_method(c(0.5, 0.5, 0, 0), 0),
       quorle_200 = quorle_method(c(0.5, 0.5, 0, 0), 0, n_trees = 200),
       quorle_200_dense = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(sparse = FALSE), n_trees = 200),
       quorle_200_fixed = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(learn_coef_sd = FALSE), n_trees = 200),
       quorle_100_bart = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(sparse = FALSE, learn_coef_sd = FALSE), n_trees = 100),
       quorle_50_bart = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(sparse = FALSE, learn_coef_sd = FALSE), n_trees = 50),
       quorle_100_fixed = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(learn_coef_sd = FALSE), n_trees = 100),
       quorle_pilot = pilot_method(),
       quorle_pilot_200 = pilot_method(200),
       quorle_bart = quorle_method(c(0.5, 0.5, 0, 0), 0, quorle_prior(sparse = FALSE, learn_coef_sd = FALSE), n_trees = 200),
       quorle_after = quorle_method(quorle_control()$moves, quorle_control()$warm_start),
       quorle_moves = quorle_method(c(0.3, 0.3, 0.3, 0.1), 0, scale_moves = NULL),
       quorle_warm = quorle_method(c(0.5, 0.5, 0, 0), 5, scale_moves = NULL),
       quorle_moves_warm = quorle_method(c(0.3, 0.3, 0.3, 0.1), 5, scale_moves = NULL),
       # Diagnostic: main's chain with the coefficient scales fixed (learn_coef_sd = FALSE).
       quorle_fixed_scales = quorle_method(c(0.5, 0.5, 0, 0), 0,
                                           quorle_prior(learn_coef_sd = FALSE)),
       dbarts = dbarts_method,
       stochtree = stochtree_method)
}

# QUORLE's monitored rows for a data set (fixed by the data, not by the chain).
monitored_rows <- function(case) {
  ctl <- quorle_control(n_trees = 2, n_draws = 10, n_burn = 0, progress = FALSE,
                        convergence_warning = FALSE)
  cv <- summary(quorle(case$formula, data = case$data, control = ctl))$convergence
  as.integer(sub("^fitted\\[(.*)\\]$", "\\1", grep("^fitted", cv$parameter, value = TRUE)))
}

args <- commandArgs(TRUE)
seeds <- if (length(args) >= 1) eval(parse(text = paste0("c(", args[1], ")"))) else 1:5
datasets <- chain_datasets()
methods <- chain_methods()
if (length(args) >= 2 && args[2] != "all") datasets <- datasets[strsplit(args[2], ",")[[1]]]
if (length(args) >= 3 && args[3] != "all") methods <- methods[strsplit(args[3], ",")[[1]]]
done <- if (file.exists(out_file) && file.size(out_file) > 0) {
  d <- utils::read.table(out_file, sep = "\t", header = FALSE, comment.char = "#",
                         stringsAsFactors = FALSE)
  paste(d[[1]], d[[2]], d[[3]])
} else character()

cpu <- sub("model name\t: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])
for (dname in names(datasets)) {
  case <- datasets[[dname]]
  rows <- monitored_rows(case)
  for (seed in seeds) {
    # Alternating methods within a seed, so that load on the shared machine hits all alike.
    for (mname in names(methods)) {
      if (paste(dname, mname, seed) %in% done) next
      set.seed(seed)
      res <- methods[[mname]](case, rows)
      tab <- res$table
      is_fit <- grepl("^fitted", tab$parameter)
      is_coef <- grepl("^coef_avg", tab$parameter)
      sig <- tab$parameter == "sigma"
      pass <- all(tab$rhat <= 1.01) && all(tab$ess_bulk >= 100 * n_chains)
      detail <- paste(sprintf("%s:%.3f:%.0f", tab$parameter, tab$rhat, tab$ess_bulk),
                      collapse = ";")
      if (NROW(res$scales)) {
        detail <- paste0(detail, ";", paste(sprintf("%s:%.3f:%.0f", res$scales$parameter,
                                                    res$scales$rhat, res$scales$ess_bulk),
                                            collapse = ";"))
      }
      line <- sprintf(
        "%s\t%s\t%d\t%.2f\t%.3f\t%.0f\t%.3f\t%.0f\t%s\t%s\t%.3f\t%.0f\t%d\t%s\t%s",
        dname, mname, seed, res$time, tab$rhat[sig], tab$ess_bulk[sig],
        max(tab$rhat[is_fit]), min(tab$ess_bulk[is_fit]),
        if (any(is_coef)) sprintf("%.3f", max(tab$rhat[is_coef])) else "NA",
        if (any(is_coef)) sprintf("%.0f", min(tab$ess_bulk[is_coef])) else "NA",
        max(tab$rhat), min(tab$ess_bulk), pass, detail, cpu)
      cat(line, "\n", sep = "")
      cat(line, "\n", sep = "", file = out_file, append = TRUE)
    }
  }
}
