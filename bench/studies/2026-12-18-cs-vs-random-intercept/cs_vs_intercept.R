# Compound-symmetry errors against the same correlation fitted as a random intercept by subject
# with independent errors (for rho >= 0 the two are one model up to the priors of the variance
# parameters): CPU time, and bulk ESS per CPU second of the within- and between-subject standard
# deviations and of each coefficient's average, 4 chains per fit, seeds alternating the forms.
# One line per seed and form is appended to bench/studies/2026-12-18-cs-vs-random-intercept/cs_vs_intercept.csv; a rerun skips the
# lines already there.
#   Rscript bench/studies/2026-12-18-cs-vs-random-intercept/cs_vs_intercept.R [seeds]      (default 1:3)
suppressPackageStartupMessages({library(QUORLE); library(posterior)})
args <- commandArgs(TRUE)
seeds <- if (length(args)) eval(parse(text = args[1])) else 1:3
out <- "bench/studies/2026-12-18-cs-vs-random-intercept/cs_vs_intercept.csv"
done <- if (file.exists(out)) read.csv(out) else NULL

simulate <- function(seed, n = 1000, m = 5) {
  set.seed(seed)
  N <- n * m
  subj <- rep(seq_len(n), each = m)
  z1 <- runif(N); z2 <- runif(N); x <- rnorm(N)
  # Between-subject sd 0.7 and within-subject sd 0.7: rho = 0.5.
  y <- sin(2 * pi * z1) + x * (z2 - 0.5) * 2 + rep(rnorm(n, sd = 0.7), each = m) +
    rnorm(N, sd = 0.7)
  data.frame(y, x, z1, z2, subj = factor(subj))
}

one <- function(seed, form) {
  d <- simulate(seed)
  control <- quorle_control(n_trees = 50, n_draws = 1000, n_burn = 1000,
                            convergence_warning = FALSE)
  set.seed(seed)
  t0 <- proc.time()
  fit <- if (form == "compound_symmetry") {
    quorle(y ~ x | z1 + z2, data = d, subject = ~ subj, errors = "compound_symmetry",
           chains = 4, control = control)
  } else {
    quorle(y ~ x | z1 + z2, data = d, random = ~ 1 | subj, chains = 4,
           control = control)
  }
  cpu <- sum((proc.time() - t0)[c(1, 2)])
  dr <- as_draws_df(fit)
  if (form == "compound_symmetry") {
    within <- dr$sigma * sqrt(1 - dr$rho)
    between <- dr$sigma * sqrt(dr$rho)
  } else {
    within <- dr$sigma
    between <- dr[["sd[subj:(Intercept)]"]]
  }
  chains <- function(v) sapply(split(v, dr$.chain), identity)  # draws by chain
  ess <- function(v) ess_bulk(chains(v))
  data.frame(seed = seed, form = form, N = nrow(d), cpu = cpu,
             within = mean(within), between = mean(between),
             ess_within = ess(within), ess_between = ess(between),
             ess_intercept = ess(dr[["coef_avg[(Intercept)]"]]),
             ess_x = ess(dr[["coef_avg[x]"]]),
             rhat_max = max(rhat(chains(within)), rhat(chains(between)),
                            rhat(chains(dr[["coef_avg[(Intercept)]"]])),
                            rhat(chains(dr[["coef_avg[x]"]]))))
}

for (seed in seeds) {
  forms <- if (seed %% 2) c("compound_symmetry", "random_intercept") else
    c("random_intercept", "compound_symmetry")
  for (form in forms) {
    if (!is.null(done) && any(done$seed == seed & done$form == form)) next
    row <- one(seed, form)
    write.table(row, out, sep = ",", row.names = FALSE, append = file.exists(out),
                col.names = !file.exists(out))
    print(row)
  }
}
