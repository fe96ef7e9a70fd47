# marginaleffects and broom on quorle fits: their estimates and intervals against the same
# quantities computed by hand from the posterior draws.

reporting_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      set.seed(4611)
      df <- api_data(90)
      ctl <- quorle_control(n_trees = 10, n_draws = 150, n_burn = 150,
                            convergence_warning = FALSE)
      df$b <- as.integer(df$y > stats::median(df$y))
      fits <<- list(
        data = df,
        gaussian = quorle(y ~ x1 | z + g, data = df, chains = 1, control = ctl),
        binary = quorle(b ~ x1 | z + g, data = df, family = binomial(link = "probit"),
                        chains = 1, control = ctl),
        random = quorle(y ~ x1 | z + g, data = df, random = ~ 1 | id, chains = 1, control = ctl),
        cs = quorle(y ~ x1 | z + g, data = df, subject = ~ id, errors = "compound_symmetry",
                    chains = 1, control = ctl))
    }
    fits
  }
})

# marginaleffects 1.0 needs R 4.4 or backports 1.5 and the collapse package; an installation
# that cannot run at all is skipped, not failed.
skip_without_marginaleffects <- function() {
  skip_if_not_installed("marginaleffects")
  ok <- tryCatch({
    marginaleffects::avg_predictions(stats::lm(mpg ~ wt, mtcars))
    TRUE
  }, error = function(e) FALSE)
  skip_if_not(ok, "marginaleffects is installed but does not run here")
}

eti <- function(d) unname(stats::quantile(d, c(0.025, 0.975)))

test_that("avg_slopes() of a covariate is the posterior of its coefficient's average", {
  skip_without_marginaleffects()
  fits <- reporting_fits()
  # On the link scale the slope of a binary fit's linear predictor is its coefficient too.
  for (case in list(list("gaussian", "response"), list("binary", "link"),
                    list("random", "response"))) {
    fit <- fits[[case[[1]]]]
    s <- marginaleffects::avg_slopes(fit, variables = "x1", type = case[[2]])
    average <- QUORLE:::coefficient_averages(fit)[, "x1"]
    # The finite difference of a function linear in x1 is exact up to rounding of the step.
    expect_equal(s$estimate, stats::median(average), tolerance = 1e-6, info = case[[1]])
    expect_equal(c(s$conf.low, s$conf.high), eti(average), tolerance = 1e-6, info = case[[1]])
    expect_equal(as.vector(marginaleffects::get_draws(s, shape = "PxD")), unname(average),
                 tolerance = 1e-6)
  }
})

test_that("predictions() and avg_comparisons() summarise the expected responses' draws", {
  skip_without_marginaleffects()
  fits <- reporting_fits()
  df <- fits$data
  fit <- fits$binary
  p <- marginaleffects::predictions(fit)
  epred <- posterior_epred(fit)
  expect_equal(p$estimate, unname(apply(epred, 2, stats::median)), tolerance = 1e-10)
  expect_equal(p$conf.low, unname(apply(epred, 2, stats::quantile, 0.025)), tolerance = 1e-10)
  # The average effect of moving every row from level lo to hi of the categorical modifier.
  cmp <- marginaleffects::avg_comparisons(fits$gaussian, variables = list(g = c("lo", "hi")))
  at <- function(level) {
    new <- df
    new$g <- factor(level, levels = levels(df$g))
    rowMeans(posterior_epred(fits$gaussian, newdata = new))
  }
  effect <- at("hi") - at("lo")
  expect_equal(cmp$estimate, stats::median(effect), tolerance = 1e-10)
  expect_equal(c(cmp$conf.low, cmp$conf.high), eti(effect), tolerance = 1e-10)
  # A hypothesis through the `hypothesis` argument keeps the draws: the slope minus one.
  h <- marginaleffects::avg_slopes(fits$gaussian, variables = "x1", hypothesis = "b1 = 1")
  average <- QUORLE:::coefficient_averages(fits$gaussian)[, "x1"]
  expect_equal(c(h$estimate, h$conf.low, h$conf.high),
               c(stats::median(average - 1), eti(average - 1)), tolerance = 1e-6)
})

test_that("tidy() reports averages, variance components and error parameters from the draws", {
  skip_if_not_installed("generics")
  fits <- reporting_fits()
  for (name in c("gaussian", "binary", "random", "cs")) {
    fit <- fits[[name]]
    tab <- generics::tidy(fit, conf.int = TRUE, conf.level = 0.9)
    average <- QUORLE:::coefficient_averages(fit)
    rows <- tab[tab$effect == "average", ]
    expect_identical(rows$term, fit$coef_names, info = name)
    expect_equal(rows$estimate, unname(colMeans(average)), info = name)
    expect_equal(rows$std.error, unname(apply(average, 2, stats::sd)), info = name)
    expect_equal(rows$conf.high, unname(apply(average, 2, stats::quantile, 0.95)), info = name)
    err <- tab[tab$effect == "error", ]
    expect_identical(err$term, as.character(c(if (name != "binary") "sigma",
                                              if (name == "cs") "rho")), info = name)
    if (name != "binary") {
      sigma <- as.vector(fit$sigma[fit$kept, ])
      expect_equal(err$estimate[1], mean(sigma))
      expect_equal(err$conf.low[1], stats::quantile(sigma, 0.05, names = FALSE))
    }
  }
  ran <- generics::tidy(fits$random, effects = "ran_pars")
  sd_draws <- sqrt(as.vector(fits$random$random$id$Sigma[fits$random$kept, 1, 1, ]))
  expect_identical(ran$term, "sd__(Intercept)")
  expect_identical(ran$group, "id")
  expect_equal(ran$estimate, mean(sd_draws))
  expect_false("conf.low" %in% names(ran))
  expect_error(generics::tidy(fits$random, effects = "fixed"), "`effects` must be")
})

test_that("glance() describes the fit and augment() adds fitted values and residuals", {
  skip_if_not_installed("generics")
  fits <- reporting_fits()
  g <- generics::glance(fits$cs)
  expect_identical(nrow(g), 1L)
  expect_identical(g$nobs, 90L)
  expect_equal(g$sigma, sigma(fits$cs))
  expect_equal(g$rho, mean(fits$cs$rho[fits$cs$kept, ]))
  expect_equal(g$r2, mean(bayes_R2(fits$cs, summary = FALSE)))
  expect_true(is.na(generics::glance(fits$binary)$sigma))
  a <- generics::augment(fits$random, interval = "confidence")
  expect_identical(nrow(a), 90L)
  expect_equal(a$.fitted, unname(fitted(fits$random)), tolerance = 1e-10)
  expect_equal(a$.resid, unname(residuals(fits$random)))
  expect_true(all(a$.lower <= a$.fitted & a$.fitted <= a$.upper))
  new <- generics::augment(fits$gaussian, newdata = fits$data[1:4, ])
  expect_false(".resid" %in% names(new))
  expect_equal(new$.fitted, unname(predict(fits$gaussian, fits$data[1:4, ])[, "fit"]))
  expect_error(generics::augment(fits$binary, interval = "prediction"),
               "Prediction intervals are for a Gaussian response")
})

test_that("constant coefficients are tidied as such, and curves of a fit without | are refused", {
  skip_if_not_installed("generics")
  set.seed(4612)
  df <- api_data(80)
  ctl <- quorle_control(n_trees = 10, n_draws = 150, n_burn = 150, convergence_warning = FALSE)
  fit <- quorle(y ~ x1 | z + g, data = df, constant = ~ x2, chains = 1, control = ctl)
  tab <- generics::tidy(fit, conf.int = TRUE)
  rows <- tab[tab$effect == "constant", ]
  expect_identical(rows$term, "x2")
  expect_equal(rows$estimate, mean(fit$constant[, "x2"]))
  expect_equal(rows$conf.high, stats::quantile(fit$constant[, "x2"], 0.975, names = FALSE))
  expect_identical(tab$term[tab$effect == "average"], fit$coef_names)
  all_constant <- quorle(y ~ x1, data = df, chains = 1, control = ctl)
  expect_identical(generics::tidy(all_constant)$effect, c("constant", "constant", "error"))
  expect_error(coefficient_curve(all_constant), "has none: every coefficient is constant")
  expect_error(coefficient_difference(all_constant, from = 0, to = 1), "has none")
})
