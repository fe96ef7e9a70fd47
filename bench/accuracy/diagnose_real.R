# Why QUORLE trails dbarts on airquality: the covariates enter linearly, and ozone is not
# linear in wind. Refits with the covariates also used as modifiers (so that each coefficient
# may bend along its own covariate), on the same folds as the study, with the chosen settings.
# Usage: Rscript bench/accuracy/diagnose_real.R <out.csv>
args <- commandArgs(TRUE)
out <- args[1]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
for (f in c("methods.R", "metrics.R")) source(file.path(here, f))
source(file.path(here, "..", "lib", "real_data.R"))
suppressPackageStartupMessages(library(QUORLE))

ds <- real_datasets()$airquality
variants <- list(linear = ds$modifiers, bent = c(ds$modifiers, ds$covariates))
for (r in 1:2) {
  folds <- cv_folds(nrow(ds$data), 5, r)
  for (fold in 1:5) for (v in names(variants)) {
    d <- real_fold(ds, folds, fold)
    d$modifiers <- variants[[v]]
    set.seed(10 * r + fold)
    # A variable used as covariate and modifier is accepted with a warning that says so.
    res <- suppressWarnings(fit_quorle(d, list(n_trees = 50, coef_sd = 0.5, sparse = TRUE,
                                                n_burn = 1000, n_draws = 1000)))
    s <- score(res, d)
    line <- data.frame(data = "airquality", variant = v, rep = 10 * r + fold, s)
    utils::write.table(line, out, sep = ",", append = file.exists(out),
                       col.names = !file.exists(out), row.names = FALSE)
  }
}
res <- utils::read.csv(out)
res$repeat_id <- res$rep %/% 10
cv <- aggregate(cbind(sse, n_test) ~ variant + repeat_id, res, sum)
cv$rmse <- sqrt(cv$sse / cv$n_test)
print(aggregate(rmse ~ variant, cv, function(x) c(mean = mean(x), se = stats::sd(x) / sqrt(2))))
