# What the model paths added in this round cost per iteration against the Gaussian
# independent-error fit with the defaults on the same data (N = 10^4, 50 trees per coefficient,
# y ~ x | z1 + ... + z5): the marginal CPU time of an iteration, (CPU of a fit of 500 iterations
# - CPU of one of 100) / 400, so that what a fit pays once does not count. Each repeat runs
# every path once, in turn, so that a busy moment of the machine hits them alike.
#
#   Rscript bench/parts/paths_cost.R [repeats]
#
# One line per (path, repeat) is appended to paths_cost.csv in BENCH_OUT (default
# bench/results); a rerun skips what is there. BENCH_QUICK=1: N = 2,000 and short fits. (Earlier
# builds' runs are in git: bench/paths/cost_before_*.csv and cost_previous.csv at commit b4a503e.)
# The table: Rscript bench/parts/paths_summary.R
suppressMessages(library(QUORLE))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "lib", "measure.R"))
source(file.path(here, "..", "lib", "tables.R"))
args <- commandArgs(TRUE)
repeats <- if (length(args)) as.integer(args[1]) else 3L
out <- file.path(Sys.getenv("BENCH_OUT", "bench/results"), "paths_cost.csv")
done <- read_results(out)
quick <- Sys.getenv("BENCH_QUICK") == "1"
short <- if (quick) 20L else 100L
long <- if (quick) 60L else 500L
set.seed(2026)
N <- if (quick) 2000 else 1e4
Z <- matrix(runif(5 * N), N, 5, dimnames = list(NULL, paste0("z", 1:5)))
x <- rnorm(N)
subject <- rep(seq_len(N / 5), each = 5)
g <- factor(sample.int(100, N, replace = TRUE))
eta <- sin(2 * pi * Z[, 1]) + (1 + Z[, 2]) * x
u <- rnorm(N / 5, sd = 0.7)[subject]  # a subject effect, for the compound-symmetry paths
d <- data.frame(Z, x, subject, g,
                y = eta + u + rnorm(N),
                yb = as.integer(eta + u + rnorm(N) > 0))
f_gauss <- y ~ x | z1 + z2 + z3 + z4 + z5
f_bin <- yb ~ x | z1 + z2 + z3 + z4 + z5
paths <- list(
  gaussian = list(formula = f_gauss),
  fixed_scales = list(formula = f_gauss, prior = quorle_prior(learn_coef_sd = FALSE)),
  change_swap = list(formula = f_gauss,
                     control = list(moves = c(grow = 0.25, prune = 0.25, change = 0.4, swap = 0.1))),
  warm_start = list(formula = f_gauss, control = list(warm_start = 5)),
  ensemble_every_10 = list(formula = f_gauss, control = list(ensemble_every = 10)),
  random_intercept = list(formula = f_gauss, random = ~ 1 | g),
  probit = list(formula = f_bin, family = binomial(link = "probit")),
  gaussian_cs = list(formula = f_gauss, errors = "compound_symmetry"),
  probit_cs = list(formula = f_bin, family = binomial(link = "probit"),
                   errors = "compound_symmetry"))
cpu_of <- function(path, iterations) {
  control <- do.call(quorle_control, c(list(n_draws = iterations / 2, n_burn = iterations / 2,
                                            convergence_warning = FALSE), path$control))
  call_args <- list(path$formula, data = d, control = control,
                    family = if (is.null(path$family)) gaussian() else path$family)
  if (!is.null(path$prior)) call_args$prior <- path$prior
  if (!is.null(path$random)) call_args$random <- path$random
  if (!is.null(path$errors)) {
    call_args$errors <- path$errors
    call_args$subject <- d$subject
  }
  fit <- NULL
  cpu <- cpu_time(fit <- suppressWarnings(do.call(quorle, call_args)))
  rm(fit)
  gc()
  cpu
}
for (r in seq_len(repeats)) {
  for (name in names(paths)) {
    if (!is.null(done) && any(done$path == name & done$rep == r)) next
    a <- cpu_of(paths[[name]], short)
    b <- cpu_of(paths[[name]], long)
    row <- data.frame(path = name, rep = r, cpu_short = round(a, 3), cpu_long = round(b, 3),
                      marginal_per_iteration = signif((b - a) / (long - short), 4),
                      load = load_average())
    append_results(row, out)
    cat(name, r, row$marginal_per_iteration, "\n")
  }
}
