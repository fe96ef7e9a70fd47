# The smooth design's miss, revisited: x1's coefficient 1 + z1 + 2 (z2 - 0.5)^2 depends on z2
# (true index 0.149), which the default fits at N = 500 with 20 noise modifiers do not find.
# Does QUORLE find it with more data, with the sparsity prior off, with quantile cutpoints,
# without the noise modifiers, with a five times longer chain? Can mgcv detect it at N = 500? One line per (condition, seed) is appended to the output
# file; a rerun skips what is there. Usage:
#   nice -n 10 Rscript --vanilla bench/studies/2026-12-17-importance/smooth.R [smooth.csv]
# Environment: SEEDS (default "1:3"), CONDITIONS (comma-separated names below; default all),
# SUMMARY=1 prints the table of the README from the output file instead of fitting.
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
out <- if (length(args)) args[1] else file.path(here, "smooth.csv")
source(file.path(here, "..", "..", "lib", "designs.R"))
suppressPackageStartupMessages({
  library(QUORLE)
  library(mgcv)
})
seeds <- eval(parse(text = Sys.getenv("SEEDS", "1:3")))

# Per condition: seeds, z2's estimate (median, range), seeds whose 95% interval for z2 excludes
# 0, seeds that separate, the largest noise upper limit (median), mgcv's p-values (median,
# seeds below 0.05), mean CPU seconds.
if (Sys.getenv("SUMMARY") == "1") {
  res <- utils::read.csv(out, stringsAsFactors = FALSE)
  rng <- function(x) if (all(is.na(x))) "-" else
    sprintf("%.3f (%.3f to %.3f)", stats::median(x), min(x), max(x))
  rows <- lapply(split(res, factor(res$condition, unique(res$condition))), function(r) {
    data.frame(condition = r$condition[1], seeds = nrow(r), z2 = rng(r$z2_estimate),
               excludes_0 = if (all(is.na(r$z2_lower))) "-" else sum(r$z2_lower > 0),
               separates = if (all(is.na(r$separates))) "-" else sum(r$separates),
               noise_max_upper = if (all(is.na(r$noise_max_upper))) "-" else
                 sprintf("%.3f", stats::median(r$noise_max_upper)),
               p_value = if (all(is.na(r$p_value))) "-" else
                 sprintf("%.2g (%d < 0.05)", stats::median(r$p_value), sum(r$p_value < 0.05)),
               cpu = sprintf("%.1f", mean(r$cpu)))
  })
  tab <- do.call(rbind, rows)
  cat("| ", paste(names(tab), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(tab)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(tab))) cat("| ", paste(tab[i, ], collapse = " | "), " |\n", sep = "")
  quit(save = "no")
}
n_noise <- 20

# The same noise as run.R: 20 uniform columns drawn from seed 10000 + seed.
add_noise <- function(data, seed) {
  set.seed(10000 + seed)
  for (k in seq_len(n_noise)) data[[paste0("noise", k)]] <- stats::runif(nrow(data))
  data
}

smooth_data <- function(N, seed, noise = TRUE) {
  row <- study_designs()
  row <- row[row$design == "smooth", ]
  row$N <- N
  d <- simulate_design(row, seed)
  if (noise) {
    d$train <- add_noise(d$train, seed)
    d$modifiers <- c(d$modifiers, paste0("noise", seq_len(n_noise)))
  }
  d
}

# QUORLE: modifier_importance() on x1's coefficient. "separates" is run.R's criterion for x1:
# every noise modifier's upper limit below the estimates of both z1 and z2. Without the 20
# added noise modifiers (noise = FALSE) the design's own irrelevant z3..z5 stand in for them.
quorle_condition <- function(N, prior = quorle_prior(), cutpoints = NULL, noise = TRUE,
                             n_burn = 1000, n_draws = 1000) {
  force(prior)
  function(seed) {
    d <- smooth_data(N, seed, noise)
    formula <- stats::as.formula(paste("y ~ x1 + x2 + x3 |", paste(d$modifiers, collapse = " + ")))
    set.seed(seed)
    cpu <- system.time({
      fit <- quorle(formula, data = d$train, prior = prior, cutpoints = cutpoints,
                    control = quorle_control(n_burn = n_burn, n_draws = n_draws,
                                             progress = FALSE, convergence_warning = FALSE))
      imp <- modifier_importance(fit, coef = "x1")
    })[["user.self"]]
    at <- function(m) imp[imp$modifier == m, ]
    noise_rows <- imp[grepl(if (noise) "^noise" else "^z[345]$", imp$modifier), ]
    data.frame(z2_estimate = at("z2")$estimate, z2_lower = at("z2")$lower,
               z2_upper = at("z2")$upper, z2_total = at("z2")$total,
               z2_use_probability = at("z2")$use_probability,
               z1_estimate = at("z1")$estimate, noise_max_upper = max(noise_rows$upper),
               separates = max(noise_rows$upper) < min(at("z1")$estimate, at("z2")$estimate),
               p_value = NA, edf = NA, cpu = cpu)
  }
}

# mgcv: the accuracy study's model on the design's 5 modifiers (an intercept smooth and a
# `by` smooth per covariate for each), without the noise modifiers (with 25 modifiers gam()
# takes over 15 minutes per fit). A numeric-by smooth is not centred, so it would also carry
# the coefficient's constant and its test would not be about z2; each is pinned to 0 at
# z = 0.5 (`pc`), the constant left to the parametric x terms, so that the Wald test of
# s(z2):x1 asks whether x1's coefficient changes with z2.
mgcv_condition <- function(N) {
  function(seed) {
    d <- smooth_data(N, seed)
    z <- paste0("z", 1:5)
    terms <- c(d$covariates, sprintf("s(%s)", z),
               unlist(lapply(z, function(m) sprintf("s(%s, by = %s, pc = 0.5)", m, d$covariates))))
    formula <- stats::as.formula(paste("y ~", paste(terms, collapse = " + ")))
    cpu <- system.time(fit <- gam(formula, data = d$train, method = "REML"))[["user.self"]]
    st <- summary(fit)$s.table
    data.frame(z2_estimate = NA, z2_lower = NA, z2_upper = NA, z2_total = NA,
               z2_use_probability = NA, z1_estimate = NA, noise_max_upper = NA, separates = NA,
               p_value = st["s(z2):x1", "p-value"], edf = st["s(z2):x1", "edf"], cpu = cpu)
  }
}

conditions <- list(
  quorle_N500 = quorle_condition(500),
  quorle_N500_not_sparse = quorle_condition(500, quorle_prior(sparse = FALSE)),
  quorle_N500_quantile = quorle_condition(500, cutpoints = "quantile"),
  quorle_N500_no_noise = quorle_condition(500, noise = FALSE),
  quorle_N500_long = quorle_condition(500, n_burn = 5000, n_draws = 5000),
  quorle_N1000 = quorle_condition(1000),
  quorle_N2000 = quorle_condition(2000),
  quorle_N2000_not_sparse = quorle_condition(2000, quorle_prior(sparse = FALSE)),
  mgcv_N500 = mgcv_condition(500),
  mgcv_N2000 = mgcv_condition(2000))
if (nzchar(Sys.getenv("CONDITIONS"))) {
  conditions <- conditions[strsplit(Sys.getenv("CONDITIONS"), ",")[[1]]]
}

done <- if (file.exists(out)) {
  old <- utils::read.csv(out, stringsAsFactors = FALSE)
  paste(old$condition, old$seed)
} else character()

for (seed in seeds) for (name in names(conditions)) {
  if (paste(name, seed) %in% done) next
  row <- cbind(data.frame(condition = name, seed = seed), conditions[[name]](seed))
  utils::write.table(row, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
  message(sprintf("%s seed %d: z2 %.3f [%.3f, %.3f], noise max upper %.3f, p %.2g, %.1f s",
                  name, seed, row$z2_estimate, row$z2_lower, row$z2_upper, row$noise_max_upper,
                  row$p_value, row$cpu))
}
