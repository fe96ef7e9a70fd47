# The accuracy study: QUORLE against mgcv, grf::lm_forest, stochtree and dbarts on simulated
# varying-coefficient designs and on real data. Every fit runs one at a time in this process
# and appends one line to a CSV file, so a stopped run resumes where it stopped (lines already
# present are skipped). Usage:
#   Rscript bench/accuracy/run_study.R <part> <out.csv> [quick]
# part: "all" (peers and QUORLE on the simulated designs), "peers" (mgcv, grf, stochtree and
# dbarts on the simulated designs), "quorle" (QUORLE on them with each of the settings in QUORLE_SETTINGS, separated by ";", default: the package
# defaults), "real" (every method on the real data, QUORLE with the first of QUORLE_SETTINGS).
# Replicates run in the outer loop, so a run cut short has the same replicates of every design.
# Environment: REPS (e.g. "1:10"), DESIGNS (comma-separated names; default all). "quick" runs
# two replicates of designs cut to 300 observations, for a smoke run.
args <- commandArgs(TRUE)
part <- args[1]
out <- args[2]
quick <- length(args) >= 3 && args[3] == "quick"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (f in c("designs.R", "real_data.R")) source(file.path(here, "..", "lib", f))
for (f in c("methods.R", "metrics.R")) source(file.path(here, f))

designs <- study_designs()
env_reps <- Sys.getenv("REPS", "1:10")
reps <- eval(parse(text = env_reps))
n_cv_repeats <- 2
if (nzchar(Sys.getenv("DESIGNS"))) {
  designs <- designs[designs$design %in% strsplit(Sys.getenv("DESIGNS"), ",")[[1]], ]
}
if (quick) {
  designs <- designs[designs$N <= 1000, ]
  designs$N <- pmin(designs$N, 300)
  reps <- 1:2
  n_cv_repeats <- 1
}
# The largest designs run fewer replicates, to keep the study within a few hours.
max_reps <- function(row) if (row$N >= 10000) 2 else if (row$N >= 2000) 5 else Inf

# QUORLE settings: "n_trees=50,coef_sd=1,sparse=0,n_burn=1000,n_draws=1000" (any subset), read
# by parse_settings() in methods.R.

source(file.path(here, "..", "lib", "tables.R"))
# Lines already there, compressed or not, are skipped.
old <- read_results(out)
done_keys <- if (is.null(old)) character() else paste(old$study, old$design, old$rep, old$method, old$config)

run_one <- function(study, design, N, rep, method, config, d, fit_fun) {
  key <- paste(study, design, rep, method, config)
  if (key %in% done_keys) return(invisible())
  set.seed(rep)
  res <- tryCatch(fit_fun(d), error = function(e) {
    message(sprintf("%s failed on %s rep %d: %s", method, design, rep, conditionMessage(e)))
    NULL
  })
  if (is.null(res)) return(invisible())
  row <- data.frame(study = study, design = design, N = N, rep = rep, method = method,
                    config = config, score(res, d))
  utils::write.table(row, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
  cat(sprintf("%s %s N=%d rep=%d %s [%s]: %.1f s, coef RMSE %.3f, pred RMSE %.3f\n", study,
              design, N, rep, method, config, res$seconds, row$rmse_all, row$pred_rmse))
}

run_designs <- function(methods, configs) {
  for (rep in reps) for (i in seq_len(nrow(designs))) {
    row <- designs[i, ]
    if (rep > max_reps(row)) next
    d <- simulate_design(row, rep)
    for (m in methods) for (config in if (m == "quorle") configs else "default") {
      fun <- if (m == "quorle") function(d) fit_quorle(d, parse_settings(config)) else
        study_methods[[m]]
      run_one("sim", row$design, row$N, rep, m, config, d, fun)
    }
  }
}

run_real <- function(methods, config) {
  for (name in names(real_datasets())) {
    ds <- real_datasets()[[name]]
    for (r in seq_len(n_cv_repeats)) {
      folds <- cv_folds(nrow(ds$data), 5, r)
      for (fold in 1:5) {
        d <- real_fold(ds, folds, fold)
        for (m in methods) {
          if (m == "grf") next  # no intercept function, so no predictions of the response
          fun <- if (m == "quorle") function(d) fit_quorle(d, parse_settings(config)) else
            study_methods[[m]]
          run_one("real", name, nrow(d$train), 10 * r + fold, m,
                  if (m == "quorle") config else "default", d, fun)
        }
      }
    }
  }
}

# QUORLE alone on the simulated designs needs none of the peers.
suppressPackageStartupMessages({
  library(QUORLE)
  if (part != "quorle") {
    library(mgcv); library(grf); library(stochtree); library(dbarts)
  }
})
peers <- c("mgcv", "grf", "stochtree", "dbarts")
configs <- strsplit(Sys.getenv("QUORLE_SETTINGS", "default"), ";")[[1]]
if (!length(configs)) configs <- "default"
if (part == "peers") {
  run_designs(peers, "default")
} else if (part == "quorle") {
  run_designs("quorle", configs)
} else if (part == "all") {
  # Peers and QUORLE replicate by replicate: a run cut short has whole replicates.
  run_designs(c(peers, "quorle"), configs)
} else if (part == "real") {
  run_real(c("quorle", peers), configs[1])
} else {
  stop("part must be all, peers, quorle or real")
}
