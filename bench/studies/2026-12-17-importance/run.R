# Modifier importance against known truth. Simulated designs of the accuracy study
# (bench/lib/designs.R) with 20 uniform-noise modifiers added, and MASS::Boston with 20
# uniform-noise modifiers added; each fit is summarised by modifier_importance() and every
# (coefficient, modifier) row is appended to the results file, one replicate at a time, so a
# stopped run resumes where it stopped (replicates already there are skipped). Fits run in
# this one process, one core. Usage:
#   Rscript bench/studies/2026-12-17-importance/run.R [results.csv]
# Environment: SEEDS (default "1:10"), SETTINGS (comma-separated names of `settings` below;
# default all), PARTS ("sim,boston").
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
out <- if (length(args)) args[1] else file.path(here, "results.csv")
source(file.path(here, "..", "..", "lib", "designs.R"))
suppressPackageStartupMessages(library(QUORLE))

seeds <- eval(parse(text = Sys.getenv("SEEDS", "1:10")))
parts <- strsplit(Sys.getenv("PARTS", "sim,boston"), ",")[[1]]
n_noise <- 20

# The prior settings compared. "default" is the package's; "sparse_b_R" sets the Beta prior of
# the sparsity parameter u to Beta(0.5, R) for R modifiers, which puts the Dirichlet
# concentration u / (1 - u) of each modifier near 0.5 / R (Linero's choice of a total
# concentration near 1 whatever the number of modifiers); "not_sparse" turns the Dirichlet
# prior off (uniform splitting probabilities).
settings <- list(
  default = function(R) quorle_prior(),
  sparse_b_R = function(R) quorle_prior(sparse_b = R),
  not_sparse = function(R) quorle_prior(sparse = FALSE))
if (nzchar(Sys.getenv("SETTINGS"))) settings <- settings[strsplit(Sys.getenv("SETTINGS"), ",")[[1]]]

# Modifiers that truly change each coefficient (intercept, x1, x2, x3) in each shape of
# designs.R; x3's coefficient is zero everywhere.
truth <- list(
  smooth = list("z1", c("z1", "z2"), "z2", character()),
  step = list("z1", "z2", "z1", character()),
  interaction = list(c("z1", "z2"), c("z1", "z2"), c("z1", "z2"), character()),
  mixed = list("z1", "z2", c("z1", "z3"), character()),
  categorical = list(c("g", "z1"), "g", "z1", character()))
designs <- study_designs()
designs <- designs[designs$design %in% c("smooth", "step", "interaction", "many_modifiers",
                                         "categorical"), ]

boston_modifiers <- c("crim", "zn", "indus", "chas", "nox", "age", "dis", "rad", "tax",
                      "ptratio", "black")

done <- if (file.exists(out)) {
  old <- utils::read.csv(out, stringsAsFactors = FALSE)
  unique(paste(old$design, old$setting, old$seed))
} else character()

add_noise <- function(data, seed) {
  set.seed(10000 + seed)
  for (k in seq_len(n_noise)) data[[paste0("noise", k)]] <- stats::runif(nrow(data))
  data
}

record <- function(imp, design, setting, seed, relevant, cpu) {
  imp$design <- design
  imp$setting <- setting
  imp$seed <- seed
  imp$relevant <- mapply(function(co, m) m %in% relevant[[co]], imp$coefficient, imp$modifier)
  imp$added_noise <- grepl("^noise[0-9]+$", imp$modifier)
  imp$cpu <- cpu
  rownames(imp) <- NULL
  utils::write.table(imp, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
}

fit_and_record <- function(formula, data, design, setting, seed, relevant, R) {
  if (paste(design, setting, seed) %in% done) return(invisible())
  set.seed(seed)
  cpu <- system.time({
    fit <- quorle(formula, data = data, prior = settings[[setting]](R),
                  control = quorle_control(progress = FALSE, convergence_warning = FALSE))
    imp <- modifier_importance(fit)
  })[["user.self"]]
  record(imp, design, setting, seed, relevant, cpu)
  message(sprintf("%s %s seed %d: %.1f s", design, setting, seed, cpu))
}

for (seed in seeds) for (setting in names(settings)) {
  if ("sim" %in% parts) for (i in seq_len(nrow(designs))) {
    row <- designs[i, ]
    d <- simulate_design(row, seed)
    train <- add_noise(d$train, seed)
    modifiers <- c(d$modifiers, paste0("noise", seq_len(n_noise)))
    formula <- stats::as.formula(paste("y ~ x1 + x2 + x3 |", paste(modifiers, collapse = " + ")))
    relevant <- stats::setNames(truth[[row$shape]], c("(Intercept)", "x1", "x2", "x3"))
    fit_and_record(formula, train, row$design, setting, seed, relevant, length(modifiers))
  }
  if ("boston" %in% parts) {
    data <- add_noise(MASS::Boston, seed)
    modifiers <- c(boston_modifiers, paste0("noise", seq_len(n_noise)))
    formula <- stats::as.formula(paste("medv ~ rm + lstat |", paste(modifiers, collapse = " + ")))
    # No known truth: every original modifier counts as possibly relevant.
    relevant <- stats::setNames(rep(list(boston_modifiers), 3), c("(Intercept)", "rm", "lstat"))
    fit_and_record(formula, data, "boston", setting, seed, relevant, length(modifiers))
  }
}
