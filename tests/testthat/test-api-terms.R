# The fit keeps its terms with the transforms fitted on the training data (predvars), `.` in the
# formula, and what new data must hold.

transform_data <- function(n = 90) {
  d <- data.frame(x1 = rnorm(n, 5), z1 = runif(n, 1, 3), g = factor(sample(c("a", "b"), n, TRUE)))
  d$y <- d$x1 + d$z1 * d$x1 + (d$g == "b") + rnorm(n)
  d
}

test_that("data-dependent transforms give the training basis at new data", {
  set.seed(801)
  d <- transform_data()
  formulas <- list(
    covariate_poly = y ~ poly(x1, 2) | z1, covariate_ns = y ~ splines::ns(x1, 3) | z1,
    covariate_scale = y ~ scale(x1) | z1, covariate_log = y ~ log(x1) | z1,
    covariate_I = y ~ I(x1^2) | z1,
    modifier_poly = y ~ x1 | poly(z1, 2), modifier_ns = y ~ x1 | splines::ns(z1, 3),
    modifier_scale = y ~ x1 | scale(z1), modifier_log = y ~ x1 | log(z1),
    modifier_I = y ~ x1 | I(z1^2) + g)
  for (name in names(formulas)) {
    fit <- quorle(formulas[[name]], data = d, control = tiny_control())
    # predict() evaluates the stored trees, whose text form rounds leaf values: 1e-10. A basis,
    # centre or scale refitted to the new rows would be off by far more.
    expect_equal(predict(fit, d)[, "fit"], fitted(fit), tolerance = 1e-10, label = name)
    rows <- c(3, 50, 88)
    expect_equal(predict(fit, d[rows, ])[, "fit"], fitted(fit)[rows], tolerance = 1e-10,
                 label = name)
    one <- predict(fit, d[7, ])
    expect_identical(rownames(one), "7", label = name)
    expect_equal(one[["7", "fit"]], fitted(fit)[["7"]], tolerance = 1e-10, label = name)
    expect_equal(predict(fit, d[7, ], type = "coefficients")[1, , "mean"], coef(fit)[7, ],
                 tolerance = 1e-10, label = name)
  }
})

test_that("a modifier term with several columns gives one modifier per column", {
  set.seed(802)
  d <- transform_data(60)
  fit <- quorle(y ~ x1 | poly(z1, 2) + g, data = d, control = tiny_control())
  expect_identical(names(fit$design$modifiers), c("poly(z1, 2)1", "poly(z1, 2)2", "g"))
  expect_identical(unname(fit$design$modifier_data[[2]]), unname(poly(d$z1, 2)[, 2]))
  # A matrix column of the data is a modifier term of the same kind.
  d$zz <- cbind(a = d$z1, b = rev(d$z1))
  fit <- quorle(y ~ x1 | zz, data = d, control = tiny_control())
  expect_identical(names(fit$design$modifiers), c("zza", "zzb"))
  expect_equal(predict(fit, d[1:4, ])[, "fit"], fitted(fit)[1:4], tolerance = 1e-10)
})

test_that("`.` stands for the columns the rest of the call leaves unused", {
  set.seed(803)
  df <- api_data(60)
  df$w <- runif(60, 0.5, 2)
  cases <- list(
    list(dot = y ~ x1 | ., explicit = y ~ x1 | x2 + z + g + w, subject = ~ id),
    list(dot = y ~ x1 | ., explicit = y ~ x1 | x2 + z + g, subject = "id", weights = TRUE),
    list(dot = y ~ . | z + g, explicit = y ~ x1 + x2 | z + g, subject = ~ id, weights = TRUE),
    list(dot = y ~ . - x2 | z, explicit = y ~ x1 + g + id + w | z),
    list(dot = log(y + 10) ~ . | z, explicit = log(y + 10) ~ x1 + x2 + g + id + w | z))
  for (case in cases) {
    fits <- lapply(list(case$dot, case$explicit), function(f) {
      set.seed(14)
      if (isTRUE(case$weights)) {
        quorle(f, data = df, subject = case$subject, weights = w, control = tiny_control(),
               errors = if (!is.null(case$subject)) "compound_symmetry" else "independent")
      } else {
        quorle(f, data = df, subject = case$subject, control = tiny_control(),
               errors = if (!is.null(case$subject)) "compound_symmetry" else "independent")
      }
    })
    label <- deparse(case$dot)
    expect_identical(fits[[1]]$coef_names, fits[[2]]$coef_names, label = label)
    expect_identical(names(fits[[1]]$design$modifiers), names(fits[[2]]$design$modifiers),
                     label = label)
    expect_identical(coef(fits[[1]]), coef(fits[[2]]), label = label)
  }
  fit <- quorle(mpg ~ wt | ., data = mtcars, control = tiny_control())
  expect_identical(names(fit$design$modifiers), setdiff(names(mtcars), c("mpg", "wt")))
  expect_error(quorle(mpg ~ . | ., data = mtcars, control = tiny_control()),
               "`.` may stand on one side of `|` only. In y ~ . | z1 + z2, `.` stands for every column",
               fixed = TRUE)
  y <- df$y; x1 <- df$x1
  expect_error(quorle(y ~ x1 | ., control = tiny_control()), "`.` in the formula needs `data`",
               fixed = TRUE)
  expect_error(quorle(y ~ x1 + x2 + z + g + id + w | ., data = df, control = tiny_control()),
               "`.` in the formula stands for no column of `data`", fixed = TRUE)
})

test_that("new data must hold every variable the model uses, and nothing else is used", {
  set.seed(804)
  df <- api_data(60)
  fit <- quorle(y ~ x1 + x2 | z + g, data = df, control = tiny_control())
  # Variables of the same names in the calling environment are never used instead.
  z <- rep(0.5, 60)
  x2 <- rep(0, 60)
  cases <- list(
    list(df[c("x1", "x2", "g")], "response", "it lacks z (modifier)."),
    list(df[c("z", "g")], "response", "it lacks x1 (covariate), x2 (covariate)."),
    list(df[c("x1", "g")], "response", "it lacks z (modifier), x2 (covariate)."),
    list(df[c("x1", "x2", "z")], "coefficients", "it lacks g (modifier)."))
  for (case in cases) {
    expect_error(predict(fit, case[[1]], type = case[[2]]),
                 paste("`newdata` must hold every variable the model uses;", case[[3]]),
                 fixed = TRUE)
  }
  expect_identical(dim(predict(fit, df[1:3, c("z", "g")], type = "coefficients")), c(3L, 3L, 3L))
  # A constant of the formula's environment is not data: it is taken from there, as in the fit.
  k <- 3
  scaled <- quorle(y ~ I(k * x1) | z, data = df, control = tiny_control())
  expect_equal(predict(scaled, df[1:5, c("x1", "z")])[, "fit"], fitted(scaled)[1:5],
               tolerance = 1e-10)
  # Test data given at fit time obey the same rule.
  expect_error(quorle(y ~ x1 + x2 | z + g, data = df, newdata = df[c("x1", "z", "g")],
                      control = tiny_control()),
               "it lacks x2 (covariate).", fixed = TRUE)
})
