# The binary part of the accuracy study: QUORLE's probit model against mgcv (varying-coefficient
# GAM, binomial probit), dbarts (probit BART), stochtree (probit BART; and "stochtree_vc", its
# probit model with leaf regressions on the covariates, a varying-coefficient peer) on simulated designs
# (binary_designs.R) and real data (binary_real.R), and QUORLE's compound-symmetry probit model
# against lme4::glmer on MASS::bacteria. Every fit runs one at a time in this process and
# appends one line to a CSV file, so a stopped run resumes where it stopped (lines already
# present are skipped). Usage:
#   Rscript bench/accuracy/run_binary.R <part> <out.csv> [quick]
# part: "sim" (every method on the simulated designs), "real" (every method on Pima and
# birthwt; the test probabilities of every fit also go to <out>_pred.csv, for paired standard
# errors over test rows), "cs" (bacteria: QUORLE with several seeds and glmer; one line per
# fit with the intra-class correlation on the latent scale).
# Replicates run in the outer loop, so a run cut short has the same replicates of every design.
# Environment: REPS (e.g. "1:10"), DESIGNS and METHODS (comma-separated names; default all),
# CV_REPEATS (birthwt's repeats of 5-fold cross-validation, default 5), QUORLE_SETTINGS
# (QUORLE settings to run, ";"-separated, each "name=value,..." as in run_study.R, for example
# "n_trees=50,learn_coef_sd=0"; the "config" column records them; default "default", the
# package's defaults of the installed build). "quick" runs two
# replicates of the designs cut to 300 training rows, shortened chains (QUORLE 200 + 200
# iterations, the BART peers 200 draws) and one cross-validation repeat, for a smoke run.
args <- commandArgs(TRUE)
part <- args[1]
out <- args[2]
quick <- length(args) >= 3 && args[3] == "quick"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (f in c("designs.R", "real_data.R")) source(file.path(here, "..", "lib", f))
for (f in c("methods.R", "binary_designs.R", "binary_methods.R", "binary_real.R",
            "binary_metrics.R")) source(file.path(here, f))

designs <- binary_designs()
reps <- eval(parse(text = Sys.getenv("REPS", "1:10")))
n_cv_repeats <- as.integer(Sys.getenv("CV_REPEATS", "5"))
if (nzchar(Sys.getenv("DESIGNS"))) {
  designs <- designs[designs$design %in% strsplit(Sys.getenv("DESIGNS"), ",")[[1]], ]
}
methods <- c("quorle", "mgcv", "dbarts", "stochtree", "stochtree_vc")
if (nzchar(Sys.getenv("METHODS"))) methods <- strsplit(Sys.getenv("METHODS"), ",")[[1]]
if (quick) {
  designs <- designs[designs$N <= 500, ]
  designs$N <- pmin(designs$N, 300)
  reps <- 1:2
  n_cv_repeats <- 1
  options(binary_study_quick = TRUE)
}
# The largest design runs fewer replicates, to keep the study within the time at hand.
max_reps <- function(row) if (row$N >= 10000) 2 else Inf

binary_methods <- list(quorle = fit_quorle_binary, mgcv = fit_mgcv_binary,
                       dbarts = fit_dbarts_binary, stochtree = fit_stochtree_binary,
                       stochtree_vc = fit_stochtree_vc_binary)

source(file.path(here, "..", "lib", "tables.R"))
# Lines already there, compressed or not, are skipped.
old <- read_results(out)
done_keys <- if (is.null(old)) character() else paste(old$study, old$design, old$rep, old$method, old$config)
configs <- strsplit(Sys.getenv("QUORLE_SETTINGS", "default"), ";")[[1]]
if (!length(configs)) configs <- "default"
pred_file <- sub("\\.csv$", "_pred.csv", out)

append_csv <- function(row, file) {
  utils::write.table(row, file, sep = ",", append = file.exists(file),
                     col.names = !file.exists(file), row.names = FALSE)
}

run_one <- function(study, design, N, rep, method, d, save_predictions = FALSE) {
  for (config in if (method == "quorle") configs else "default") {
    run_one_config(study, design, N, rep, method, config, d, save_predictions)
  }
}

run_one_config <- function(study, design, N, rep, method, config, d, save_predictions) {
  key <- paste(study, design, rep, method, config)
  if (key %in% done_keys) return(invisible())
  set.seed(rep)
  fit_fun <- if (method == "quorle") function(d) fit_quorle_binary(d, parse_settings(config)) else
    binary_methods[[method]]
  res <- tryCatch(fit_fun(d), error = function(e) {
    message(sprintf("%s failed on %s rep %d: %s", method, design, rep, conditionMessage(e)))
    NULL
  })
  if (is.null(res)) return(invisible())
  row <- data.frame(study = study, design = design, N = N, rep = rep, method = method,
                    config = config, score_binary(res, d))
  if (save_predictions) {
    append_csv(data.frame(design = design, rep = rep, method = method, config = config,
                          row = rownames(d$test), y = response_01(d, "test"), prob = res$prob),
               pred_file)
  }
  append_csv(row, out)
  cat(sprintf("%s %s N=%d rep=%d %s: %.1f s, coef RMSE %.3f, log-loss %.4f, cover p %.3f\n",
              study, design, N, rep, method, res$cpu_seconds, row$rmse_all, row$logloss,
              row$cover_prob))
}

run_sim <- function() {
  for (rep in reps) for (i in seq_len(nrow(designs))) {
    row <- designs[i, ]
    if (rep > max_reps(row)) next
    d <- simulate_binary(row, rep)
    for (m in methods) run_one("sim", row$design, row$N, rep, m, d)
  }
}

run_real <- function() {
  sets <- binary_real_datasets()
  # Pima: the given split; the replicates differ in the methods' random seeds only.
  ds <- sets$pima
  for (rep in if (quick) 1 else 1:3) for (m in methods) {
    run_one("real", "pima", nrow(ds$train), rep, m, ds, save_predictions = TRUE)
  }
  ds <- sets$birthwt
  for (r in seq_len(n_cv_repeats)) {
    folds <- cv_folds(nrow(ds$data), 5, r)
    for (fold in 1:5) {
      d <- binary_fold(ds, folds, fold)
      for (m in methods) {
        run_one("real", "birthwt", nrow(d$train), 10 * r + fold, m, d, save_predictions = TRUE)
      }
    }
  }
}

# MASS::bacteria: presence of H. influenzae (y) at weeks 0 to 11 in 50 children (ID), under
# placebo, drug or drug with encouragement (trt). QUORLE: y ~ trt | week with compound-symmetry
# latent errors per child, the package's defaults, five seeds (one chain each). glmer: probit
# random-intercept models, with the mean model of Venables and Ripley (trt + I(week > 2)) and
# with a mean saturated in treatment and week (trt * factor(week)), the nearest parametric
# counterpart of QUORLE's model; their latent intra-class correlation sigma_b^2 / (1 +
# sigma_b^2), with the interval from the profile interval of sigma_b for the first model.
run_cs <- function() {
  bac <- MASS::bacteria
  bac$y <- as.numeric(bac$y == "y")
  old <- read_results(out)
  done <- if (is.null(old)) character() else paste(old$method, old$model, old$seed)
  emit <- function(method, model, seed, draws_or_est, seconds, lower = NA, upper = NA,
                   extra = list()) {
    row <- data.frame(method = method, model = model, seed = seed,
                      rho_mean = draws_or_est, rho_lower = lower, rho_upper = upper,
                      seconds = seconds, extra)
    append_csv(row, out)
    cat(sprintf("bacteria %s [%s] seed %s: rho %.3f (%.3f, %.3f), %.1f s\n", method, model,
                seed, draws_or_est, lower, upper, seconds))
  }
  control <- if (quick) QUORLE::quorle_control(n_burn = 200, n_draws = 200, progress = FALSE) else
    QUORLE::quorle_control(progress = FALSE)
  for (seed in if (quick) 1 else 1:5) {
    if (paste("quorle", "y ~ trt | week", seed) %in% done) next
    set.seed(seed)
    t0 <- proc.time()
    fit <- QUORLE::quorle(y ~ trt | week, data = bac, family = "probit",
                          errors = "compound_symmetry", subject = ~ ID, control = control)
    secs <- (proc.time() - t0)[["elapsed"]]
    rho <- fit$rho[fit$kept, ]
    ess <- tryCatch(posterior::ess_basic(rho), error = function(e) NA)
    emit("quorle", "y ~ trt | week", seed, mean(rho), secs,
         lower = stats::quantile(rho, 0.025, names = FALSE),
         upper = stats::quantile(rho, 0.975, names = FALSE),
         extra = list(rho_sd = stats::sd(rho), rho_ess = ess))
  }
  for (model in c("y ~ trt + I(week > 2) + (1 | ID)", "y ~ trt * factor(week) + (1 | ID)")) {
    if (paste("glmer", model, NA) %in% done) next
    t0 <- proc.time()
    fit <- lme4::glmer(stats::as.formula(model), data = bac,
                       family = stats::binomial(link = "probit"))
    s2 <- lme4::VarCorr(fit)$ID[1, 1]
    # The profile of the saturated model took minutes on the shared machine: its interval is
    # left out.
    ci <- if (grepl("factor", model)) matrix(NA, 1, 2) else
      tryCatch(suppressWarnings(stats::confint(fit, parm = "theta_", method = "profile",
                                               oldNames = FALSE)),
               error = function(e) matrix(NA, 1, 2))
    icc <- function(s) s^2 / (1 + s^2)
    secs <- (proc.time() - t0)[["elapsed"]]
    emit("glmer", model, NA, icc(sqrt(s2)), secs, lower = icc(ci[1, 1]),
         upper = icc(ci[1, 2]), extra = list(rho_sd = NA, rho_ess = NA))
  }
}

# Only the packages of the methods that run are needed (QUORLE always for the bacteria part).
for (pkg in c(if (part == "cs" || "quorle" %in% methods) "QUORLE", "mgcv",
              if ("dbarts" %in% methods) "dbarts",
              if (any(c("stochtree", "stochtree_vc") %in% methods)) "stochtree")) {
  suppressPackageStartupMessages(library(pkg, character.only = TRUE))
}
if (part == "sim") {
  run_sim()
} else if (part == "real") {
  run_real()
} else if (part == "cs") {
  run_cs()
} else {
  stop("part must be sim, real or cs")
}
