# birthwt: does a choice an informed user would make close QUORLE's gap to the probit BARTs?
# Pre-registered variants of the formula and of the settings (BIRTHWT.md gives the rule), each
# fitted on the study's folds of MASS::birthwt (cv_folds() of real_data.R, repeats 1 to 5 of
# 5-fold cross-validation, the same folds as the peers' fits in binary_pred.csv) and on Pima
# (Pima.tr / Pima.te, seeds 1 to 5). The peers' test probabilities are reused from
# binary_pred.csv (the script checks that every fold holds the same rows). Every fit runs alone
# in this process and appends one line to birthwt_variants.csv (its test probabilities to
# birthwt_variants_pred.csv, written first), so a stopped run resumes: fits whose line is
# present are skipped. Usage (from the repository's root):
#   R_LIBS=.lib nice -n 10 Rscript --vanilla bench/studies/2027-01-03-birthwt/birthwt_variants.R [stage]
# stage: "main" (repeats 1 to 5 and Pima, every variant; the default) or "confirm" (fresh
# repeats 6 to 10, the variants in CONFIRM_VARIANTS and dbarts, which must then be installed:
# R_LIBS may name its library too). Environment: VARIANTS (comma-separated names, default all).
args <- commandArgs(TRUE)
stage <- if (length(args)) args[1] else "main"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (f in c("designs.R", "real_data.R")) source(file.path(here, "..", "..", "lib", f))
for (f in c("methods.R", "binary_designs.R", "binary_methods.R", "binary_real.R",
            "binary_metrics.R")) source(file.path(here, "..", "..", "accuracy", f))
suppressPackageStartupMessages(library(QUORLE))
out <- file.path(here, "birthwt_variants.csv")
pred_file <- file.path(here, "birthwt_variants_pred.csv")

# Formulas: "study" is binary_real.R's; "bent" lists the covariates among the modifiers too (as
# AIRQUALITY.md did for Ozone); "bart" has no covariates, every variable a modifier of the
# intercept (plain BART with QUORLE's priors).
formulas <- function(ds, form) {
  all_vars <- c(ds$modifiers, ds$covariates)
  switch(form,
         study = ds,
         bent = utils::modifyList(ds, list(modifiers = all_vars)),
         bart = utils::modifyList(ds, list(covariates = character(0), modifiers = all_vars)),
         # bart with a categorical modifier as its level codes (as stochtree sees race)
         bart_codes = {
           dv <- utils::modifyList(ds, list(covariates = character(0), modifiers = all_vars))
           for (s in c("train", "test")) {
             dv[[s]][] <- lapply(dv[[s]], function(v) if (is.factor(v)) as.numeric(v) else v)
           }
           dv
         })
}
# name = c(formula, settings as in parse_settings() of methods.R)
variants <- list(
  default       = c("study", "default"),
  bent          = c("bent", "default"),               # the primary variant
  bart          = c("bart", "default"),
  default_sd0.3 = c("study", "coef_sd=0.3"),
  bent_sd0.3    = c("bent", "coef_sd=0.3"),
  bent_fixed    = c("bent", "learn_coef_sd=0"),
  default_long  = c("study", "n_burn=3000,n_draws=3000"),
  bent_200      = c("bent", "n_trees=200"),
  bart_200      = c("bart", "n_trees=200"),
  # Post-hoc variants, added after the main results of the nine above (BIRTHWT.md): without
  # the sparsity prior on the splitting probabilities, and race as level codes.
  bart_dense     = c("bart", "sparse=0"),
  default_dense  = c("study", "sparse=0"),
  bart_200_dense = c("bart", "n_trees=200,sparse=0"),
  bart_codes     = c("bart_codes", "default")
)
if (nzchar(Sys.getenv("VARIANTS"))) variants <- variants[strsplit(Sys.getenv("VARIANTS"), ",")[[1]]]
if (stage == "confirm") {
  keep <- strsplit(Sys.getenv("CONFIRM_VARIANTS", "bent"), ",")[[1]]
  variants <- variants[intersect(names(variants), keep)]
}

source(file.path(here, "..", "..", "lib", "tables.R"))
# Lines already there, compressed or not, are skipped.
old <- read_results(out)
done_keys <- if (is.null(old)) character() else paste(old$design, old$rep, old$variant)

append_csv <- function(row, file) {
  utils::write.table(row, file, sep = ",", append = file.exists(file),
                     col.names = !file.exists(file), row.names = FALSE)
}

run_one <- function(design, rep, name, d) {
  if (paste(design, rep, name) %in% done_keys) return(invisible())
  set.seed(rep)
  warned <- FALSE
  if (name == "dbarts") {
    form <- "all"; config <- "default"
    res <- fit_dbarts_binary(d)
  } else {
    form <- variants[[name]][1]; config <- variants[[name]][2]
    dv <- formulas(d, form)
    res <- withCallingHandlers(fit_quorle_binary(dv, parse_settings(config)),
                               warning = function(w) {
                                 if (grepl("converged", conditionMessage(w))) warned <<- TRUE
                                 invokeRestart("muffleWarning")
                               })
  }
  append_csv(data.frame(design = design, rep = rep, variant = name, row = rownames(d$test),
                        y = response_01(d, "test"), prob = res$prob), pred_file)
  row <- data.frame(design = design, rep = rep, variant = name, formula = form,
                    config = config, convergence_warning = warned, score_binary(res, d))
  append_csv(row, out)
  cat(sprintf("%s rep %d %s: %.2f CPU s, log-loss %.4f, calib slope %.2f%s\n", design, rep,
              name, res$cpu_seconds, row$logloss, row$calib_slope,
              if (warned) " (convergence warning)" else ""))
}

sets <- binary_real_datasets()
peer_pred <- read_results(file.path(here, "..", "..", "accuracy", "binary_pred.csv"))
check_rows <- function(rep, d) {
  ref <- peer_pred$row[peer_pred$design == "birthwt" & peer_pred$method == "dbarts" &
                         peer_pred$rep == rep]
  if (length(ref) && !setequal(ref, rownames(d$test))) {
    stop("fold ", rep, " holds other rows than the peers' fold in binary_pred.csv")
  }
}

repeats <- if (stage == "confirm") 6:10 else 1:5
if (stage == "main") {
  for (name in names(variants)) for (seed in 1:5) run_one("pima", seed, name, sets$pima)
}
ds <- sets$birthwt
for (r in repeats) {
  folds <- cv_folds(nrow(ds$data), 5, r)
  for (fold in 1:5) {
    d <- binary_fold(ds, folds, fold)
    check_rows(10 * r + fold, d)
    for (name in c(names(variants), if (stage == "confirm") "dbarts")) {
      run_one("birthwt", 10 * r + fold, name, d)
    }
  }
}
