# Missing values: na.exclude pads per-row results as lm() does; incomplete rows of new data give
# NA without failing the rest.

test_that("na.exclude pads fitted values, residuals, coefficients and predictions with NA", {
  set.seed(821)
  df <- api_data(60)
  df$x2[c(4, 30)] <- NA
  df$g[9] <- NA
  rownames(df) <- paste0("r", seq_len(60))
  complete <- stats::complete.cases(df)
  set.seed(19)
  excluded <- quorle(y ~ x1 + x2 | z + g, data = df, na.action = na.exclude,
                     control = tiny_control(), chains = 1)
  set.seed(19)
  omitted <- quorle(y ~ x1 + x2 | z + g, data = df, na.action = na.omit, control = tiny_control(),
                    chains = 1)
  expect_identical(nobs(excluded), 57L)
  per_row <- list(fitted = list(fitted(excluded), fitted(omitted)),
                  residuals = list(residuals(excluded), residuals(omitted)),
                  predict = list(predict(excluded)[, "fit"], predict(omitted)[, "fit"]))
  for (name in names(per_row)) {
    padded <- per_row[[name]][[1]]
    expect_length(padded, 60)
    expect_identical(names(padded), rownames(df), label = name)
    expect_true(all(is.na(padded[!complete])), label = name)
    expect_equal(padded[complete], per_row[[name]][[2]], tolerance = 1e-10, label = name)
    expect_length(per_row[[name]][[2]], 57)
  }
  expect_identical(dim(coef(excluded)), c(60L, 3L))
  expect_identical(rownames(coef(excluded)), rownames(df))
  expect_true(all(is.na(coef(excluded)[!complete, ])))
  expect_identical(coef(excluded)[complete, ], coef(omitted))
  coefs <- predict(excluded, type = "coefficients")
  expect_identical(dimnames(coefs)[[1]], rownames(df))
  expect_true(all(is.na(coefs[!complete, , ])))
  expect_equal(coefs[complete, , ], predict(omitted, type = "coefficients"), tolerance = 1e-12)
})

test_that("rows of new data with missing values give NA, the others their predictions", {
  set.seed(822)
  df <- api_data(60)
  fit <- quorle(y ~ x1 + x2 | log(z + 1) + g, data = df, control = tiny_control(),
                errors = "compound_symmetry", subject = ~ id, chains = 1)
  new <- api_data(6)
  rownames(new) <- letters[1:6]
  new$x2[2] <- NA  # covariate: NA for the response, not for the coefficients
  new$z[4] <- NA   # modifier: NA for both
  new$g[5] <- NA
  new$z[6] <- -2   # log(z + 1) is NaN: a transform can make a value missing too
  full <- suppressWarnings(predict(fit, new))
  expect_identical(rownames(full), letters[1:6])
  expect_identical(which(is.na(full[, "fit"])), c(b = 2L, d = 4L, e = 5L, f = 6L))
  for (row in c(1, 3)) {
    expect_equal(full[row, ], predict(fit, new[row, ])[1, ], tolerance = 1e-12)
  }
  coefs <- suppressWarnings(predict(fit, new, type = "coefficients"))
  expect_identical(unname(which(is.na(coefs[, "x1", "mean"]))), c(4L, 5L, 6L))
  expect_false(anyNA(coefs[2, , ]))
  # Draws and prediction intervals keep the shape, with NA columns.
  draws <- suppressWarnings(predict(fit, new, draws = TRUE, interval = "prediction"))
  expect_identical(dim(draws), c(20L, 6L))
  expect_identical(colnames(draws), letters[1:6])
  expect_true(all(is.na(draws[, c(2, 4, 5, 6)])) && !anyNA(draws[, c(1, 3)]))
  # na.omit drops the rows, na.exclude keeps them, na.fail stops.
  expect_identical(rownames(suppressWarnings(predict(fit, new, na.action = na.omit))),
                   c("a", "c"))
  expect_identical(suppressWarnings(predict(fit, new, na.action = na.exclude)), full)
  expect_error(suppressWarnings(predict(fit, new, na.action = na.fail)),
               "`newdata` has 4 rows with missing values (na.action = na.fail).", fixed = TRUE)
  expect_error(predict(fit, new, na.action = "drop"),
               "`na.action` must be na.pass, na.exclude, na.omit or na.fail.", fixed = TRUE)
  # A batch of incomplete rows only.
  empty <- suppressWarnings(predict(fit, new[c(2, 4), ]))
  expect_identical(dim(empty), c(2L, 3L))
  expect_true(all(is.na(empty)))
})

test_that("new data with no rows give an empty result of the right shape", {
  set.seed(823)
  df <- api_data(40)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control(), chains = 1)
  none <- df[0, ]
  expect_identical(dim(predict(fit, none)), c(0L, 3L))
  expect_identical(colnames(predict(fit, none)), c("fit", "lower", "upper"))
  expect_identical(dim(predict(fit, none, interval = "prediction")), c(0L, 3L))
  expect_identical(dim(predict(fit, none, type = "coefficients")), c(0L, 2L, 3L))
  expect_identical(dim(predict(fit, none, draws = TRUE)), c(20L, 0L))
  expect_identical(dim(predict(fit, none, type = "coefficients", draws = TRUE)), c(20L, 0L, 2L))
})

test_that("an unseen level stays an error that names the level and the modifier", {
  set.seed(824)
  df <- api_data(40)
  df$f <- factor(sample(c("u", "v"), 40, replace = TRUE))
  fit <- quorle(y ~ x1 + f | z + g, data = df, control = tiny_control(), chains = 1)
  new <- df[1:3, ]
  new$g <- factor(c("lo", "top", "hi"))
  expect_error(predict(fit, new, new_levels = "error"),
               paste("The modifier `g` has levels the fit does not know: top. Recode those rows",
                     "to a level of the training data, or drop them."), fixed = TRUE)
  new <- df[1:3, ]
  new$f <- factor(c("u", "w", "v"))
  expect_error(predict(fit, new), "The covariates of `newdata` cannot be built as in the fit",
               fixed = TRUE)
  expect_error(predict(fit, new), "new level", fixed = TRUE)
})

test_that("the fit's na.action is a function or its name, and must not leave missing values", {
  set.seed(824)
  df <- api_data(40)
  df$z[3] <- NA
  df$x2[5] <- NA
  # match.fun() of a non-function would find stats::na.action() by the argument's name and pass
  # garbage on; na.pass would hand the chain NA, which read as "infinite values".
  cases <- list(
    list(quote(quorle(y ~ x1 + x2 | z, data = df, na.action = 3, control = tiny_control(),
                      chains = 1)),
         "`na.action` must be a function such as na.fail (the default), na.omit or na.exclude"),
    list(quote(quorle(y ~ x1 + x2 | z, data = df[-c(3, 5), ], na.action = TRUE,
                      control = tiny_control(), chains = 1)),
         "`na.action` must be a function"),
    list(quote(quorle(y ~ x1 + x2 | z, data = df, na.action = "no_such_function",
                      control = tiny_control(), chains = 1)),
         "`na.action` must be a function"),
    list(quote(quorle(y ~ x1 + x2 | z, data = df, na.action = na.pass, control = tiny_control(),
                      chains = 1)),
         "`na.action` left missing values in x2, z (2 incomplete rows)"),
    list(quote(quorle(df[c("x1", "x2")], df$y, df["z"], na.action = "na.pass",
                      control = tiny_control(), chains = 1)),
         "`na.action` left missing values in x2, z (2 incomplete rows)"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # Names work as the functions do.
  by_name <- quorle(y ~ x1 + x2 | z, data = df, na.action = "na.omit", control = tiny_control(),
                    chains = 1)
  expect_identical(nobs(by_name), 38L)
  expect_s3_class(by_name$na.action, "omit")
})
