# One benchmark fit in a fresh R process, so that its peak memory is its own. Prints one line
# of key=value pairs. Usage:
#   Rscript bench/run_one.R <package> <N> <M> <iterations> [p] [R] [errors] [seed] [family]
#                           [subject_size]
# package: quorle, dbarts, stochtree (its MCMC sampler: num_gfr = 0) or BART. Data: Friedman's
# function of the first five of R modifiers (the rest are noise) for the intercept, and with
# p > 1 further covariates whose coefficients are simple functions of the modifiers. Half the
# iterations are warm-up; every package runs with its default priors. family "probit" (QUORLE
# only) turns the response into the binary outcome 1{standardised mean + error > 0}.
# subject_size (default 5): observations per subject of compound-symmetry data, consecutive.
# QUORLE_SUBJECT_TERMS=0 or 1 sets quorle_control(subject_terms) (unset: the default).
args <- commandArgs(TRUE)
pkg <- args[1]
N <- as.integer(args[2]); M <- as.integer(args[3]); iters <- as.integer(args[4])
p <- if (length(args) >= 5) as.integer(args[5]) else 1L
R <- if (length(args) >= 6) as.integer(args[6]) else 10L
errors <- if (length(args) >= 7) args[7] else "independent"
seed <- if (length(args) >= 8) as.integer(args[8]) else 1L
family <- if (length(args) >= 9) args[9] else "gaussian"
size <- if (length(args) >= 10) as.integer(args[10]) else 5L
burn <- iters %/% 2; nd <- iters - burn
n_test <- 1000L
subject_terms <- switch(Sys.getenv("QUORLE_SUBJECT_TERMS"), "0" = FALSE, "1" = TRUE, NULL)

here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "lib", "data.R"))
source(file.path(here, "lib", "measure.R"))
simulate <- function(n) friedman_data(n, R, p)
set.seed(seed)
train <- simulate(N)
subject <- rep(seq_len(ceiling(N / size)), each = size)[seq_len(N)]
noise <- if (errors == "compound_symmetry") {
  rep(rnorm(ceiling(N / size), sd = sqrt(0.5)), each = size)[seq_len(N)] + rnorm(N, sd = sqrt(0.5))
} else rnorm(N)
y <- train$f + noise
if (family == "probit") y <- as.numeric((train$f - mean(train$f)) / stats::sd(train$f) + noise > 0)
test <- simulate(n_test)
colnames(train$Z) <- colnames(test$Z) <- paste0("z", seq_len(R))
data_mb <- (N * (R + p + 1) * 8) / 2^20

# Packages load before the clock starts, so only the fit is timed.
suppressPackageStartupMessages(switch(pkg, quorle = library(QUORLE), dbarts = library(dbarts),
                                      stochtree = library(stochtree), BART = library(BART),
                                      stop("unknown package ", pkg)))
invisible(gc(reset = TRUE))
rss_before <- proc_mb("VmRSS")
t0 <- proc.time()
if (pkg == "quorle") {
  x <- if (p > 1) train$X else NULL
  fit <- quorle(x, y, modifiers = train$Z, subject = if (errors == "compound_symmetry") subject,
                errors = errors, family = family,
                newdata = list(x = if (p > 1) test$X, modifiers = test$Z),
                control = quorle_control(n_trees = M, n_draws = nd, n_burn = burn,
                                         keep_draws = FALSE, keep_trees = FALSE,
                                         subject_terms = subject_terms))
  pred <- fit$test$fitted
} else if (pkg == "dbarts") {
  fit <- dbarts::bart(train$Z, y, test$Z, ntree = M, ndpost = nd, nskip = burn,
                      verbose = FALSE, keeptrees = FALSE)
  pred <- colMeans(fit$yhat.test)
} else if (pkg == "stochtree") {
  fit <- stochtree::bart(X_train = train$Z, y_train = y, X_test = test$Z, num_gfr = 0,
                         num_burnin = burn, num_mcmc = nd,
                         mean_forest_params = list(num_trees = M))
  pred <- rowMeans(fit$y_hat_test)
} else if (pkg == "BART") {
  invisible(capture.output(
    fit <- BART::wbart(train$Z, y, test$Z, ntree = M, ndpost = nd, nskip = burn,
                       printevery = 1e9)))
  pred <- fit$yhat.test.mean
} else stop("unknown package ", pkg)
spent <- proc.time() - t0
seconds <- spent[["elapsed"]]
cpu <- spent[["user.self"]] + spent[["sys.self"]]
peak <- proc_mb("VmHWM")
rmse <- if (family == "probit") {
  sqrt(mean((pred - stats::pnorm((test$f - mean(train$f)) / stats::sd(train$f)))^2))
} else sqrt(mean((pred - test$f)^2))
cat(sprintf(paste0("package=%s N=%d M=%d iterations=%d p=%d R=%d errors=%s seconds=%.3f ",
                   "cpu_seconds=%.3f sec_per_iter=%.5f ns_per_obs_tree=%.2f peak_mb=%.1f ",
                   "fit_mb=%.1f data_mb=%.2f rmse=%.4f seed=%d family=%s subject_size=%d load=%s ",
                   "subject_terms=%s\n"),
            pkg, N, M, iters, p, R, errors, seconds, cpu, seconds / iters,
            1e9 * seconds / (as.numeric(iters) * M * N * p), peak, peak - rss_before, data_mb,
            rmse, seed, family, size, format(load_average()),
            if (is.null(subject_terms)) "default" else subject_terms))
