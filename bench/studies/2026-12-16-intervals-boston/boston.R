# Held-out coverage of 95% intervals on MASS::Boston by 5-fold cross-validation, with the R
# interface's defaults: the credible interval of the mean response and the prediction interval
# (posterior draws of the mean plus an error of the same draw's sigma), for two models.
#   Rscript bench/studies/2026-12-16-intervals-boston/boston.R > bench/studies/2026-12-16-intervals-boston/results.txt
suppressPackageStartupMessages(library(QUORLE))
stopifnot(requireNamespace("MASS", quietly = TRUE))
boston <- MASS::Boston
models <- list(rm_by_lstat = medv ~ rm | lstat + crim + dis + age,
               three_coefs = medv ~ rm + lstat | crim + dis + age + nox + ptratio)
set.seed(20261216)
fold <- sample(rep(1:5, length.out = nrow(boston)))
for (name in names(models)) {
  hits <- c(credible = 0, prediction = 0)
  width <- c(credible = 0, prediction = 0)
  seconds <- 0
  for (k in 1:5) {
    train <- boston[fold != k, ]
    test <- boston[fold == k, ]
    t0 <- proc.time()[["elapsed"]]
    fit <- suppressWarnings(quorle(models[[name]], data = train))
    for (kind in names(hits)) {
      p <- predict(fit, test, interval = kind, level = 0.95)
      hits[kind] <- hits[kind] + sum(test$medv >= p[, "lower"] & test$medv <= p[, "upper"])
      width[kind] <- width[kind] + sum(p[, "upper"] - p[, "lower"])
    }
    seconds <- seconds + proc.time()[["elapsed"]] - t0
  }
  cat(sprintf(paste0("model=%s n=%d credible_coverage=%.3f prediction_coverage=%.3f ",
                     "credible_width=%.2f prediction_width=%.2f seconds=%.0f\n"),
              name, nrow(boston), hits[["credible"]] / nrow(boston),
              hits[["prediction"]] / nrow(boston), width[["credible"]] / nrow(boston),
              width[["prediction"]] / nrow(boston), seconds))
}
