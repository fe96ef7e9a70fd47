# Arguments that used to be accepted and ignored, or failures that did not say what was wrong:
# each now does something or is an error that names it.

corner_fit <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      set.seed(2621)
      df <- api_data(60)
      df$w <- runif(60)
      fit <<- list(fit = quorle(y ~ x1 | z + w + g, data = df, subject = ~ id,
                                errors = "compound_symmetry", control = tiny_control()),
                   data = df)
    }
    fit
  }
})

test_that("arguments that do not apply are errors naming them", {
  m <- corner_fit()
  fit <- m$fit
  df <- m$data
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  cases <- list(
    list(quote(sigma(fit, foo = 1)), "sigma() does not use `foo`."),
    list(quote(plot(fit, coefs = "x1")),
         "plot() does not use `coefs`: neither an argument of plot() for a fit nor a graphical parameter. Did you mean `coef =`?"),
    list(quote(plot(fit, "coefficient", "x1", "z", 0.95, 5, 20, 20, "red")),
         "plot() takes graphical parameters by name only"),
    list(quote(plot(fit, modfier = "z")), "Did you mean `modifier =`?"),
    list(quote(predict(fit, df[1:3, ], type = "coefficients", subject = ~ id)),
         "`subject` applies to type = \"response\" or \"link\""),
    list(quote(plot(fit, which = "trace", modifier = "z")),
         "`modifier` apply to which = \"coefficient\", not to traces."),
    list(quote(plot(fit, which = "trace", level = 0.5, n_grid = 3)),
         "`level`, `n_grid` apply to which = \"coefficient\""),
    list(quote(plot(fit, which = "trace", coef = "slope")), "`coef` must be one of"),
    list(quote(quorle(y ~ x1 | z + zzz, data = df, control = tiny_control())),
         "The formula uses `zzz` (modifier), found neither among the columns of `data` nor in the formula's environment."),
    list(quote(quorle(y ~ x1 + x9 | z + zzz, data = df, control = tiny_control())),
         "The formula uses `x9` (covariate), `zzz` (modifier)"),
    list(quote(quorle(yy ~ x1 | z, data = df, control = tiny_control())),
         "`yy` (response)"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # What still works: sigma() without extra arguments, variables from the formula's environment,
  # and the response-type predictions given a subject.
  expect_equal(sigma(fit), mean(fit$sigma[fit$kept, ]))
  shift <- df$w
  expect_no_error(quorle(y ~ x1 + shift | z, data = df[c("y", "x1", "z")],
                         control = tiny_control()))
  expect_identical(dim(predict(fit, df[1:3, ], subject = ~ id)), c(3L, 3L))
})

test_that("plot(which = \"trace\", coef = ) shows that coefficient's average over the data", {
  m <- corner_fit()
  fit <- m$fit
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  traces <- plot(fit, which = "trace", coef = "x1")
  expect_identical(names(traces), "coef_avg[x1]")
  expect_equal(as.vector(traces[[1]]), unname(fit$coef_average[, "x1"]))
  by_position <- plot(fit, which = "trace", coef = 1)
  expect_identical(names(by_position), "coef_avg[(Intercept)]")
  # Without coef the error parameters are shown, as before.
  expect_identical(names(plot(fit, which = "trace")), c("sigma", "rho"))
})

test_that("the two-modifier surface has a colour key and credible limits at `level`", {
  m <- corner_fit()
  fit <- m$fit
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  grDevices::dev.control("enable")
  drawn <- function() {
    vapply(grDevices::recordPlot()[[1]], function(e) e[[2]][[1]]$name, "")
  }
  set.seed(1)
  wide <- plot(fit, coef = "x1", modifier = c("z", "w"), n_grid = 4)
  calls <- drawn()
  # The key is one rectangle call after the image; text labels its ticks.
  expect_true("C_image" %in% calls)
  expect_true("C_rect" %in% calls[-seq_len(match("C_image", calls))])
  expect_true("C_text" %in% calls)
  set.seed(1)
  narrow <- plot(fit, coef = "x1", modifier = c("z", "w"), n_grid = 4, level = 0.5)
  expect_identical(names(wide), c("z", "w", "mean", "lower", "upper"))
  expect_identical(narrow$mean, wide$mean)
  expect_true(all(narrow$lower >= wide$lower & narrow$upper <= wide$upper))
  expect_true(all(wide$lower <= wide$mean & wide$mean <= wide$upper))
  # With a categorical modifier, one line per level (3) and its two limits as dashed lines.
  set.seed(1)
  by_level <- plot(fit, coef = "x1", modifier = c("z", "g"), n_grid = 4, level = 0.8)
  expect_identical(dim(by_level), c(12L, 5L))
  expect_identical(sum(drawn() == "C_plotXY"), 3L * 3L)
})
