# The two interfaces of quorle(), subjects, test data given at fit time, and missing values.

test_that("the formula and matrix interfaces give the same fit for the same seed", {
  set.seed(101)
  df <- api_data()
  new <- api_data(7)
  cases <- list(
    list(errors = "independent", subject = NULL),
    list(errors = "compound_symmetry", subject = df$id))
  for (case in cases) {
    set.seed(7)
    by_formula <- quorle(y ~ x1 + x2 | z + g, data = df, subject = case$subject,
                         errors = case$errors, newdata = new,
                         control = tiny_control(keep_draws = TRUE))
    set.seed(7)
    by_matrix <- quorle(df[c("x1", "x2")], df$y, df[c("z", "g")], subject = case$subject,
                        errors = case$errors,
                        newdata = list(x = new[c("x1", "x2")], modifiers = new[c("z", "g")]),
                        control = tiny_control(keep_draws = TRUE))
    expect_identical(coef(by_matrix), coef(by_formula))
    expect_identical(fitted(by_matrix), fitted(by_formula))
    expect_identical(by_matrix$sigma, by_formula$sigma)
    expect_identical(by_matrix$rho, by_formula$rho)
    expect_identical(by_matrix$test, by_formula$test)
    expect_identical(by_matrix$draws, by_formula$draws)
    expect_identical(by_matrix$trees, by_formula$trees)
    expect_identical(by_matrix$coef_average, by_formula$coef_average)
    expect_identical(colnames(coef(by_formula)), c("(Intercept)", "x1", "x2"))
    expect_identical(predict(by_matrix, list(x = new[c("x1", "x2")], modifiers = new[c("z", "g")])),
                     predict(by_formula, new))
  }
})

test_that("the matrix interface names unnamed columns and accepts no covariates", {
  set.seed(102)
  df <- api_data(60)
  set.seed(8)
  unnamed <- quorle(unname(as.matrix(df[c("x1", "x2")])), df$y, unname(as.matrix(df["z"])),
                    control = tiny_control())
  expect_identical(unnamed$coef_names, c("(Intercept)", "x1", "x2"))
  expect_identical(names(unnamed$design$modifiers), "z1")
  set.seed(8)
  named <- quorle(y ~ x1 + x2 | z1, data = transform(df, z1 = z), control = tiny_control())
  expect_identical(coef(unnamed), coef(named))

  set.seed(9)
  intercept_only <- quorle(NULL, df$y, df["z"], control = tiny_control(),
                           newdata = list(modifiers = df[1:3, "z", drop = FALSE]))
  set.seed(9)
  same <- quorle(y ~ 1 | z, data = df, control = tiny_control(), newdata = df[1:3, ])
  expect_identical(coef(intercept_only), coef(same))
  expect_identical(intercept_only$test, same$test)
  expect_identical(dim(coef(same)), c(60L, 1L))
})

test_that("the response reaches the chain as model.response() gives it, in every form", {
  # The fit reads the frame's response without model.response(), which would copy it to name
  # it. A one-column matrix, a named vector and an integer vector, with a row dropped for a
  # missing value, must still give model.response()'s values and the chain of the plain vector.
  set.seed(104)
  df <- api_data(40)
  df$y[3] <- NA
  y_matrix <- matrix(df$y)
  y_named <- stats::setNames(df$y, paste0("r", seq_len(nrow(df))))
  y_whole <- round(10 * df$y)
  y_integer <- as.integer(y_whole)
  fit_with <- function(response) {
    set.seed(10)
    quorle(stats::as.formula(paste(response, "~ x1 | z")), data = df, na.action = stats::na.omit,
           control = tiny_control())
  }
  plain <- fit_with("y")
  whole <- fit_with("y_whole")
  for (case in list(list(response = "y_matrix", same = plain), list(response = "y_named", same = plain),
                    list(response = "y_integer", same = whole))) {
    fit <- fit_with(case$response)
    expect_identical(fit$y, as.numeric(stats::model.response(fit$model)))
    expect_identical(fit$n, 39L)
    expect_identical(fitted(fit), fitted(case$same))
    expect_identical(fit$sigma, case$same$sigma)
  }
})

test_that("subjects given as a vector, a column name or a one-sided formula agree", {
  set.seed(103)
  df <- api_data(60)
  # Shuffled rows: subjects need not be contiguous.
  df <- df[sample(nrow(df)), ]
  fits <- lapply(list(df$id, "id", ~ id, as.character(df$id)), function(s) {
    set.seed(10)
    quorle(y ~ x1 | z, data = df, subject = s, errors = "compound_symmetry",
           control = tiny_control())
  })
  for (f in fits[-1]) {
    expect_identical(f$rho, fits[[1]]$rho)
    expect_identical(coef(f), coef(fits[[1]]))
  }
  expect_identical(fits[[1]]$subject, match(df$id, unique(df$id)) - 1L)
  expect_match(capture.output(print(fits[[1]])), "compound symmetry within 15 subjects",
               fixed = TRUE, all = FALSE)
})

test_that("subset selects rows of data and of the subject vector together", {
  set.seed(104)
  df <- api_data(100)
  keep <- df$x2 > -1
  set.seed(11)
  by_subset <- quorle(y ~ x1 | z, data = df, subset = x2 > -1, subject = df$id,
                      errors = "compound_symmetry", control = tiny_control())
  set.seed(11)
  by_hand <- quorle(y ~ x1 | z, data = df[keep, ], subject = df$id[keep],
                    errors = "compound_symmetry", control = tiny_control())
  expect_identical(by_subset$n, sum(keep))
  expect_identical(coef(by_subset), coef(by_hand))
  expect_identical(by_subset$rho, by_hand$rho)
})

test_that("test data given at fit time match predict() after the fit", {
  set.seed(105)
  df <- api_data()
  # Two rows outside the training range of z; all rows, then a single row.
  new <- api_data(9)
  new$z[1:2] <- c(-0.5, 1.7)
  for (rows in list(seq_len(nrow(new)), 4L)) {
    for (errors in c("independent", "compound_symmetry")) {
      set.seed(12)
      subject <- if (errors == "compound_symmetry") df$id
      fit <- quorle(y ~ x1 + x2 | z + g, data = df, subject = subject, errors = errors,
                    newdata = new[rows, ], control = tiny_control(keep_draws = TRUE))
      response <- predict(fit, new[rows, ], type = "response", draws = TRUE)
      coefs <- predict(fit, new[rows, ], type = "coefficients", draws = TRUE)
      # The test evaluation and predict() use the same trees; they differ only by rounding in
      # the text form of the trees and in the order of the sums.
      expect_equal(fit$test$draws$fitted, response, tolerance = 1e-10)
      expect_equal(unname(fit$test$draws$coefficients), unname(coefs), tolerance = 1e-10)
      expect_equal(fit$test$fitted, colMeans(response), tolerance = 1e-10)
      expect_equal(fit$test$coefficients, apply(coefs, c(2, 3), mean), tolerance = 1e-10)
      expect_length(fit$test$fitted, length(rows))
      # Pointwise posterior sds kept without the draws are those of the draws.
      expect_equal(fit$test$fitted_sd, apply(response, 2, sd), tolerance = 1e-10)
      expect_equal(fit$test$coefficient_sd, apply(coefs, c(2, 3), sd), tolerance = 1e-10,
                   ignore_attr = TRUE)
    }
  }
})

test_that("missing values stop with their variables named, or are dropped by na.omit", {
  set.seed(106)
  df <- api_data(60)
  df$x2[3] <- NA
  df$g[c(3, 8)] <- NA
  expect_error(quorle(y ~ x1 + x2 | z + g, data = df, control = tiny_control()),
               "Missing values in x2, g (2 incomplete rows)", fixed = TRUE)
  expect_error(quorle(df[c("x1", "x2")], df$y, df[c("z", "g")], control = tiny_control()),
               "Missing values in x2, g", fixed = TRUE)
  id <- df$id
  id[10] <- NA
  expect_error(quorle(y ~ x1 | z, data = df, subject = id, errors = "compound_symmetry",
                      control = tiny_control()), "Missing values in `subject`", fixed = TRUE)

  complete <- !is.na(df$x2) & !is.na(df$g)
  set.seed(13)
  omitted <- quorle(y ~ x1 + x2 | z + g, data = df, na.action = na.omit,
                    control = tiny_control())
  set.seed(13)
  by_hand <- quorle(y ~ x1 + x2 | z + g, data = df[complete, ], control = tiny_control())
  expect_identical(omitted$n, sum(complete))
  expect_length(fitted(omitted), sum(complete))
  expect_identical(coef(omitted), coef(by_hand))
  set.seed(13)
  by_matrix <- quorle(df[c("x1", "x2")], df$y, df[c("z", "g")], na.action = na.omit,
                      control = tiny_control())
  expect_identical(coef(by_matrix), coef(by_hand))
})

test_that("independent errors warn that a subject has no effect", {
  set.seed(107)
  df <- api_data(40)
  expect_warning(quorle(y ~ x1 | z, data = df, subject = ~ id, control = tiny_control()),
                 "`subject` has no effect", fixed = TRUE)
})
