# Real binary data sets of the study (they ship with MASS). The response is made a 0/1 number
# for every method.
#
# - Pima: diabetes (type) of Pima women, trained on Pima.tr (200 rows), tested on Pima.te (332
#   rows). Covariates glu and bmi, the two strongest risk factors, whose effects on the risk
#   plausibly change with age and with the family history summarised by the pedigree function
#   ped; npreg, bp and skin enter as further modifiers, so that every method sees all seven
#   variables (mgcv, dbarts and stochtree get the same ones).
# - birthwt: low birth weight (low; bwt, from which it is made, left out). Covariates smoke
#   (the modifiable exposure) and lwt (mother's weight at the last period), their effects
#   varying with the mother's age, race (categorical, 3 levels), previous premature labours
#   (ptl), hypertension (ht), uterine irritability (ui) and physician visits (ftv). Repeated
#   5-fold cross-validation.

binary_real_datasets <- function() {
  pima_tr <- MASS::Pima.tr
  pima_te <- MASS::Pima.te
  pima_tr$diabetes <- as.numeric(pima_tr$type == "Yes")
  pima_te$diabetes <- as.numeric(pima_te$type == "Yes")
  bw <- MASS::birthwt
  bw$race <- factor(bw$race, labels = c("white", "black", "other"))
  list(
    pima = list(train = pima_tr, test = pima_te, response = "diabetes",
                covariates = c("glu", "bmi"), modifiers = c("age", "ped", "npreg", "bp", "skin")),
    birthwt = list(data = bw, response = "low", covariates = c("smoke", "lwt"),
                   modifiers = c("age", "race", "ptl", "ht", "ui", "ftv"))
  )
}

binary_fold <- function(ds, folds, fold) {
  list(train = ds$data[folds != fold, , drop = FALSE],
       test = ds$data[folds == fold, , drop = FALSE],
       response = ds$response, covariates = ds$covariates, modifiers = ds$modifiers)
}
