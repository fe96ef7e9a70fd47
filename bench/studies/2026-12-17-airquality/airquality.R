# airquality, looked at again: QUORLE with the defaults trails dbarts in held-out RMSE
# (bench/accuracy/RESULTS.md). Ozone is right-skewed, its spread grows with its level, and it is
# not linear in wind. Four variants of `Ozone ~ Wind + Solar.R | Temp + Day + Month` on the
# study's folds (5-fold cross-validation; the study's 2 repeats and 8 more), package defaults otherwise, and dbarts
# (all five variables, defaults) on the same folds:
#   linear     the study's formula;
#   bent       the covariates also modifiers (each coefficient may bend along its covariate);
#   log        log(Ozone) as the response, predictions exp(mu + sigma^2 / 2) averaged over the
#              draws (the mean of the log-normal, not its median);
#   log_bent   both.
# One line per (variant, repeat, fold) is appended to bench/studies/2026-12-17-airquality/airquality.csv; a rerun
# skips what is there, then prints the cross-validated RMSE per variant (mean ± se over repeats)
# and its paired difference from dbarts over the repeats.
#   Rscript bench/studies/2026-12-17-airquality/airquality.R
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "..", "lib", "real_data.R"))
suppressPackageStartupMessages(library(QUORLE))
out <- file.path(here, "airquality.csv")
done <- if (file.exists(out)) utils::read.csv(out) else NULL
ds <- real_datasets()$airquality
formulas <- list(
  linear = Ozone ~ Wind + Solar.R | Temp + Day + Month,
  bent = Ozone ~ Wind + Solar.R | Temp + Day + Month + Wind + Solar.R,
  log = log(Ozone) ~ Wind + Solar.R | Temp + Day + Month,
  log_bent = log(Ozone) ~ Wind + Solar.R | Temp + Day + Month + Wind + Solar.R)
predict_variant <- function(v, train, test) {
  fit <- suppressWarnings(quorle(formulas[[v]], data = train,
                                 control = quorle_control(convergence_warning = FALSE)))
  if (!startsWith(v, "log")) return(unname(predict(fit, newdata = test)[, "fit"]))
  mu <- posterior_linpred(fit, newdata = test)
  s2 <- as.numeric(posterior::as_draws_matrix(fit)[, "sigma"])^2
  colMeans(exp(mu + s2 / 2))
}
for (r in 1:10) {
  folds <- cv_folds(nrow(ds$data), 5, r)
  for (fold in 1:5) {
    d <- real_fold(ds, folds, fold)
    for (v in c(names(formulas), "dbarts")) {
      if (!is.null(done) && any(done$variant == v & done$rep == r & done$fold == fold)) next
      set.seed(10 * r + fold)
      t0 <- proc.time()
      pred <- if (v == "dbarts") {
        vars <- c(ds$covariates, ds$modifiers)
        b <- dbarts::bart(d$train[, vars], d$train$Ozone, d$test[, vars], verbose = FALSE)
        colMeans(b$yhat.test)
      } else {
        predict_variant(v, d$train, d$test)
      }
      cpu <- sum((proc.time() - t0)[1:2])
      line <- data.frame(variant = v, rep = r, fold = fold, sse = sum((d$test$Ozone - pred)^2),
                         n_test = nrow(d$test), cpu = round(cpu, 2))
      utils::write.table(line, out, sep = ",", append = file.exists(out),
                         col.names = !file.exists(out), row.names = FALSE)
    }
  }
}
res <- utils::read.csv(out)
cv <- aggregate(cbind(sse, n_test) ~ variant + rep, res, sum)
cv$rmse <- sqrt(cv$sse / cv$n_test)
ref <- cv[cv$variant == "dbarts", c("rep", "rmse")]
tab <- do.call(rbind, lapply(split(cv, cv$variant), function(x) {
  paired <- merge(x[, c("rep", "rmse")], ref, by = "rep", suffixes = c("", "_dbarts"))
  diff <- paired$rmse - paired$rmse_dbarts
  data.frame(variant = x$variant[1], rmse = round(mean(x$rmse), 3),
             se = round(stats::sd(x$rmse) / sqrt(nrow(x)), 3),
             minus_dbarts = round(mean(diff), 3), se_diff = round(stats::sd(diff) / sqrt(length(diff)), 3),
             repeats = nrow(x))
}))
print(tab[order(tab$rmse), ], row.names = FALSE)
