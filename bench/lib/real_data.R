# Real data sets that ship with R, compared by repeated K-fold cross-validation of the
# prediction error (their true coefficient functions are unknown).

real_datasets <- function() {
  boston <- MASS::Boston
  air <- stats::na.omit(datasets::airquality)
  air$Month <- factor(air$Month)
  ox <- as.data.frame(nlme::Oxboys)
  ox$Subject <- factor(as.character(ox$Subject))
  list(
    # Value of rooms and of the lower-status share varying with the neighbourhood.
    boston = list(data = boston, response = "medv", covariates = c("rm", "lstat"),
                  modifiers = c("crim", "nox", "age", "dis", "tax", "ptratio")),
    # Ozone against wind and radiation, the effects varying with temperature and season.
    airquality = list(data = air, response = "Ozone", covariates = c("Wind", "Solar.R"),
                      modifiers = c("Temp", "Day", "Month")),
    # Growth curves: each boy's intercept and growth rate, the boy as a categorical modifier
    # with 26 levels (predicting held-out occasions of boys seen in training).
    oxboys = list(data = ox, response = "height", covariates = "age", modifiers = "Subject")
  )
}

# The folds of one repeat: rows are assigned at random, balanced in size.
cv_folds <- function(n, k, repeat_id) {
  set.seed(500 + repeat_id)
  sample(rep_len(seq_len(k), n))
}

real_fold <- function(ds, folds, fold) {
  list(train = ds$data[folds != fold, , drop = FALSE],
       test = ds$data[folds == fold, , drop = FALSE],
       response = ds$response, covariates = ds$covariates, modifiers = ds$modifiers)
}
