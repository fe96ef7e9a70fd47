# print(), summary() and its print method, coef(), fitted(), residuals() and plot().

fit_for_methods <- function(errors = "independent") {
  set.seed(401)
  df <- api_data()
  fit <- quorle(y ~ x1 + x2 | z + g, data = df, subject = if (errors != "independent") ~ id,
                errors = errors, control = tiny_control(keep_draws = TRUE), chains = 1)
  list(df = df, fit = fit)
}

test_that("coef, fitted and residuals have one entry per observation", {
  m <- fit_for_methods()
  expect_identical(dim(coef(m$fit)), c(80L, 3L))
  expect_identical(colnames(coef(m$fit)), c("(Intercept)", "x1", "x2"))
  # Posterior means of the kept draws.
  expect_equal(coef(m$fit), apply(m$fit$draws$coefficients, c(2, 3), mean), tolerance = 1e-10,
               ignore_attr = "dimnames")
  expect_equal(fitted(m$fit), colMeans(m$fit$draws$fitted), tolerance = 1e-10,
               ignore_attr = "names")
  # Every per-row output is named by the rows of the data.
  expect_identical(rownames(coef(m$fit)), rownames(m$df))
  expect_identical(names(fitted(m$fit)), rownames(m$df))
  expect_identical(names(residuals(m$fit)), rownames(m$df))
  expect_identical(residuals(m$fit), m$df$y - fitted(m$fit))
})

test_that("print describes the model and returns the fit invisibly", {
  for (errors in c("independent", "compound_symmetry")) {
    m <- fit_for_methods(errors)
    out <- capture.output(res <- withVisible(print(m$fit)))
    expect_false(res$visible)
    expect_identical(res$value, m$fit)
    text <- paste(out, collapse = "\n")
    expect_match(text, "80 observations; coefficients: (Intercept), x1, x2", fixed = TRUE)
    expect_match(text, "Modifiers: z (continuous), g (categorical)", fixed = TRUE)
    expect_match(text, "1 chain(s) x 20 draws, 5 trees per coefficient", fixed = TRUE)
    expect_match(text, "sigma: ", fixed = TRUE)
    expect_identical(grepl("rho: ", text, fixed = TRUE), errors == "compound_symmetry")
  }
})

test_that("summary returns its own class with coefficients, error parameters, acceptance, splits", {
  for (errors in c("independent", "compound_symmetry")) {
    m <- fit_for_methods(errors)
    s <- summary(m$fit, level = 0.9)
    expect_s3_class(s, "summary.quorle")
    tab <- s$coefficients
    expect_identical(rownames(tab), c("(Intercept)", "x1", "x2"))
    expect_equal(tab$mean, unname(colMeans(coef(m$fit))))
    expect_equal(tab$max, unname(apply(coef(m$fit), 2, max)))
    expect_true(all(tab$lower <= tab$mean & tab$mean <= tab$upper))

    params <- if (errors == "compound_symmetry") c("sigma", "rho") else "sigma"
    expect_identical(rownames(s$error), params)
    sigma <- m$fit$sigma[m$fit$kept, ]
    expect_equal(s$error["sigma", "mean"], mean(sigma))
    expect_equal(s$error["sigma", "upper"], unname(quantile(sigma, 0.95)))
    if (errors == "compound_symmetry") {
      expect_equal(s$error["rho", "mean"], mean(m$fit$rho[m$fit$kept, ]))
    }
    # One chain: the split R-hat, and effective sample sizes, as in the fit's diagnostics.
    expect_true(all(is.finite(s$error$rhat)))
    expect_true(all(s$error$ess_bulk > 0 & s$error$ess_tail > 0))
    expect_identical(s$error$rhat, m$fit$diagnostics$rhat[seq_along(params)])
    expect_identical(s$convergence, m$fit$diagnostics)

    expect_identical(names(s$acceptance), c("(Intercept)", "x1", "x2"))
    expect_true(all(s$acceptance >= 0 & s$acceptance <= 1))
    expect_identical(dimnames(s$split_usage), list(c("z", "g"), c("(Intercept)", "x1", "x2")))
    used <- colSums(s$split_usage)
    expect_true(all(abs(used - 1) < 1e-12 | used == 0))

    out <- capture.output(res <- withVisible(print(s)))
    expect_false(res$visible)
    text <- paste(out, collapse = "\n")
    expect_match(text, "Error parameters (90% credible intervals)", fixed = TRUE)
    expect_match(text, "Coefficient functions, averaged over the data (90% credible intervals)",
                 fixed = TRUE)
    expect_match(text, "Acceptance rate of tree moves", fixed = TRUE)
    expect_match(text, "Share of splitting rules on each modifier", fixed = TRUE)
    expect_output(print(s), "(Intercept)", fixed = TRUE)
  }
})

test_that("split usage is labelled by modifier when a categorical one comes first", {
  set.seed(402)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | g + z, data = df, control = tiny_control(), chains = 1)
  # Count the rules of the kept trees from their text, where continuous modifiers come first
  # (z is continuous modifier 0, g categorical modifier 0), and share them out per coefficient.
  counts <- sapply(c("(Intercept)", "x1"), function(coef) {
    j <- match(coef, fit$coef_names)
    trees <- text_trees(fit)
    per_draw <- vapply(seq_along(trees), function(d) {
      count_rules(trees[[d]][[j]], R_cont = 1, R = 2)
    }, numeric(2))
    expect_equal(unname(fit$split_counts[fit$kept, , coef, 1]), t(per_draw))
    rowSums(per_draw)
  })
  rownames(counts) <- c("z", "g")
  expect_equal(summary(fit)$split_usage, sweep(counts, 2, colSums(counts), "/"))
})

test_that("plot draws coefficient curves and traces and returns what it drew", {
  m <- fit_for_methods("compound_symmetry")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)

  curve <- plot(m$fit, coef = "x1", modifier = "z", n_grid = 7)
  expect_identical(names(curve), c("value", "mean", "lower", "upper"))
  expect_equal(curve$value, seq(min(m$df$z), max(m$df$z), length.out = 7))
  expect_true(all(curve$lower <= curve$mean & curve$mean <= curve$upper))

  by_level <- plot(m$fit, coef = 1, modifier = "g")
  expect_identical(by_level$value, levels(m$df$g))
  # The partial dependence of the intercept on g averages it over the observed z: at every
  # level it is the mean over draws and rows of the coefficient with g set to that level.
  new <- m$df
  new$g <- factor("hi", levels = levels(m$df$g))
  at_hi <- predict(m$fit, new, type = "coefficients", draws = TRUE)[, , "(Intercept)"]
  expect_equal(by_level$mean[by_level$value == "hi"], mean(at_hi), tolerance = 1e-10)

  traces <- plot(m$fit, which = "trace")
  expect_identical(names(traces), c("sigma", "rho"))
  expect_identical(traces$sigma, m$fit$sigma)
  # Defaults: the first covariate's coefficient against the first modifier.
  expect_equal(plot(m$fit, n_grid = 7), curve)
})

test_that("plotting the curves of a fit without trees says how to get them", {
  set.seed(1105)
  df <- api_data(40)
  fit <- quorle(y ~ x1 | z, data = df, control = tiny_control(keep_trees = FALSE), chains = 1)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_error(plot(fit), paste0("Coefficient curves are computed from the kept trees, and this ",
                                 "fit did not keep them"), fixed = TRUE)
  expect_error(plot(fit, modifier = c("z", "z")), "refit with keep_trees = TRUE", fixed = TRUE)
  expect_no_error(plot(fit, which = "trace"))
})
