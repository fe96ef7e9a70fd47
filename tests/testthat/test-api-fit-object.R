# What a fit keeps: posterior means and standard deviations per observation, small summaries per
# draw, and the trees as a table, so that its size does not grow with observations times draws;
# saved fits that predict identically in a new R process; and fits of the previous layout.

test_that("a fit keeps pointwise posterior sds and per-draw summaries, not every draw", {
  set.seed(721)
  df <- api_data(200)
  df$w <- runif(200, 0.5, 2)
  cases <- list(
    list(name = "independent", chains = 1, args = list()),
    list(name = "weighted compound symmetry, two chains", chains = 2,
         args = list(errors = "compound_symmetry", subject = ~ id, weights = quote(w))))
  with_plan(future::sequential, for (case in cases) {
    set.seed(5)
    fit <- do.call(quorle, c(list(y ~ x1 + x2 | z + g, data = df, chains = case$chains,
                                  control = tiny_control()), case$args))
    expect_null(fit$draws)
    # No component is as long as observations times draws: 200 x 20 numbers or more would be
    # a per-observation store of draws.
    lengths <- rapply(unclass(fit), length, classes = c("numeric", "integer"), how = "unlist")
    expect_lt(max(lengths), 200 * 20, label = case$name)
    # The draws evaluated from the trees at the training data agree with everything kept.
    coefs <- predict(fit, type = "coefficients", draws = TRUE)
    response <- predict(fit, draws = TRUE)
    expect_equal(coef(fit), apply(coefs, c(2, 3), mean), tolerance = 1e-10,
                 ignore_attr = TRUE, label = case$name)
    expect_equal(fit$coefficient_sd, apply(coefs, c(2, 3), sd), tolerance = 1e-10,
                 ignore_attr = TRUE, label = case$name)
    expect_equal(fit$fitted_sd, apply(response, 2, sd), tolerance = 1e-10, label = case$name)
    expect_equal(fit$coef_average, apply(coefs, c(1, 3), mean), tolerance = 1e-12,
                 ignore_attr = TRUE, label = case$name)
    expect_equal(fit$monitor$fitted, response[, fit$monitor$rows], tolerance = 1e-12,
                 label = case$name)
    expect_identical(fit$draw_chain, rep(seq_len(case$chains), each = 20L))
  })
})

test_that("the monitored rows spread over the least-squares fitted values", {
  set.seed(722)
  df <- api_data(101)
  fit <- quorle(y ~ x1 + x2 | z, data = df, control = tiny_control(), chains = 1)
  ls <- fitted(lm(y ~ x1 + x2, data = df))
  targets <- quantile(ls, c(0.1, 0.3, 0.5, 0.7, 0.9))
  expect_identical(fit$monitor$rows, vapply(targets, function(q) which.min(abs(ls - q)), 1L),
                   ignore_attr = TRUE)
  expect_identical(colnames(fit$monitor$fitted), rownames(df)[fit$monitor$rows])
  # With fewer rows than that, all are monitored.
  tiny <- quorle(y ~ x1 | z, data = df[1:4, ], control = tiny_control(), chains = 1)
  expect_identical(tiny$monitor$rows, 1:4)
})

# The fit drops the row names of its design while the chain runs (they cost more memory than the
# covariates) and makes them again from the model frame afterwards: every per-row component must
# still carry the frame's names, those of the rows kept after missing values are dropped.
test_that("the design and every per-row output carry the model frame's row names", {
  set.seed(724)
  df <- api_data(60)
  rownames(df) <- paste0("r", seq_len(60))
  df$x1[c(4, 9)] <- NA
  cases <- list(
    formula = list(fit = function() {
      quorle(y ~ x1 | z + g, data = df, na.action = na.omit, control = tiny_control(), chains = 1)
    }, rows = rownames(df)[-c(4, 9)]),
    matrix = list(fit = function() {
      quorle(cbind(x2 = df$x2), df$y, modifiers = data.frame(z = df$z), control = tiny_control(),
             chains = 1)
    }, rows = as.character(1:60)))
  for (name in names(cases)) {
    fit <- cases[[name]]$fit()
    rows <- cases[[name]]$rows
    expect_identical(rownames(fit$model), rows, label = name)
    expect_identical(dimnames(fit$X), list(rows, fit$coef_names), label = name)
    for (part in list(names(fit$fitted.values), names(fit$residuals), names(fit$fitted_sd),
                      rownames(fit$coefficients), rownames(fit$coefficient_sd))) {
      expect_identical(part, rows, label = name)
    }
    expect_identical(colnames(fit$monitor$fitted), rows[fit$monitor$rows], label = name)
  }
})

test_that("summary needs no per-observation draws, and without trees or draws still works", {
  set.seed(723)
  df <- api_data(80)
  set.seed(6)
  kept <- quorle(y ~ x1 | z + g, data = df, control = tiny_control(keep_draws = TRUE), chains = 1)
  set.seed(6)
  bare <- quorle(y ~ x1 | z + g, data = df,
                 control = tiny_control(keep_draws = FALSE, keep_trees = FALSE), chains = 1)
  expect_null(bare$trees)
  expect_null(bare$draws)
  expect_equal(summary(bare)$coefficients, summary(kept)$coefficients, tolerance = 1e-12)
  expect_identical(summary(bare)$error, summary(kept)$error)
  expect_identical(bare$coefficient_sd, kept$coefficient_sd)
})

test_that("a saved fit predicts identically after reading it back in a new R process", {
  skip_on_cran()
  set.seed(724)
  df <- api_data(80)
  new <- api_data(6)
  fit <- quorle(y ~ poly(x1, 2) + x2 | z + g, data = df, subject = ~ id,
                errors = "compound_symmetry", control = tiny_control(), chains = 1)
  # The same code computes the results here and in the new process.
  compute_code <- c(
    "compute <- function(fit, new) {",
    "  set.seed(1)",
    "  list(draws = predict(fit, new, draws = TRUE, interval = 'prediction', subject = ~ id),",
    "       coefficients = predict(fit, new, type = 'coefficients'),",
    "       training = predict(fit),",
    "       summary = summary(fit)[c('coefficients', 'error', 'convergence')],",
    "       coef = coef(fit))",
    "}")
  eval(parse(text = compute_code))
  saved <- tempfile(fileext = ".rds")
  result <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(saved, result, script)), add = TRUE)
  saveRDS(list(fit = fit, new = new), saved)
  lib_paths <- paste(deparse(.libPaths()), collapse = "")
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", lib_paths),
               "suppressPackageStartupMessages(library(QUORLE))", compute_code,
               sprintf("x <- readRDS(%s)", deparse(saved)),
               sprintf("saveRDS(compute(x$fit, x$new), %s)", deparse(result))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_identical(readRDS(result), compute(fit, new))
})

# A fit in the layout of the previous version: trees as text, every draw kept, no pointwise
# sds, per-draw summaries, chain index or layout version, and diagnostics of sigma only.
as_previous_version <- function(fit) {
  old <- fit
  old$trees <- text_trees(fit)
  for (name in c("coefficient_sd", "fitted_sd", "draw_chain", "coef_average", "monitor",
                 "version", "coef_scale", "coef_spread", "family", "random",
                 "latent_subject_sum", "response_labels")) {
    old[[name]] <- NULL
  }
  old$diagnostics <- data.frame(parameter = "sigma", rhat = NA_real_, ess = 10)
  old
}

test_that("fits of the previous layout (text trees, kept draws) still work", {
  set.seed(725)
  df <- api_data(80)
  new <- api_data(5)
  fit <- quorle(y ~ x1 + x2 | z + g, data = df, control = tiny_control(keep_draws = TRUE),
                chains = 1)
  old <- as_previous_version(fit)
  # The text holds the trees exactly, so predictions are the same numbers.
  expect_identical(predict(old, new, draws = TRUE), predict(fit, new, draws = TRUE))
  expect_identical(predict(old, new[2, ], type = "coefficients"),
                   predict(fit, new[2, ], type = "coefficients"))
  expect_identical(predict(old), predict(fit))
  expect_equal(summary(old)$coefficients, summary(fit)$coefficients, tolerance = 1e-12)
  # Its convergence table is computed when asked for: sigma and the coefficient averages.
  expect_identical(summary(old)$convergence$parameter,
                   c("sigma", "coef_avg[(Intercept)]", "coef_avg[x1]", "coef_avg[x2]"))
  expect_identical(posterior::variables(posterior::as_draws_df(old)),
                   summary(old)$convergence$parameter)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  set.seed(3)
  curve_old <- plot(old, coef = "x1", modifier = "z", n_grid = 5)
  set.seed(3)
  expect_identical(curve_old, plot(fit, coef = "x1", modifier = "z", n_grid = 5))
  expect_output(print(old), "1 chain(s) x 20 draws", fixed = TRUE)
})

test_that("predictions at many rows are made in blocks with the same numbers", {
  set.seed(726)
  df <- api_data(300)
  fit <- quorle(y ~ x1 + x2 | z + g, data = df,
                control = quorle_control(n_trees = 5, n_draws = 4000, n_burn = 10,
                                         convergence_warning = FALSE), chains = 1)
  # 4,000 draws x 3 coefficients: blocks of 333 rows; 600 rows make two blocks.
  new <- rbind(df, df)
  set.seed(9)
  blocks <- predict(fit, new, interval = "prediction", level = 0.8)
  set.seed(9)
  whole <- predict(fit, new, interval = "prediction", draws = TRUE)
  # `fit` is the mean of the mean-response draws; the predictive draws give the bounds.
  expect_equal(blocks[, "fit"], colMeans(predict(fit, new, draws = TRUE)))
  expect_equal(blocks[, "lower"], apply(whole, 2, quantile, 0.1, names = FALSE))
  coefs <- predict(fit, new, type = "coefficients")
  expect_equal(coefs[, "x1", "upper"],
               apply(predict(fit, new, type = "coefficients", draws = TRUE)[, , "x1"], 2,
                     quantile, 0.975, names = FALSE))
})

test_that("keep_draws = TRUE keeps every draw, and the methods report the same numbers either way", {
  set.seed(727)
  df <- api_data(80)
  new <- api_data(7)
  for (errors in c("independent", "compound_symmetry")) {
    fits <- lapply(c(kept = TRUE, lean = FALSE), function(keep) {
      set.seed(8)
      quorle(y ~ x1 + x2 | z + g, data = df, errors = errors,
             subject = if (errors != "independent") ~ id,
             control = tiny_control(keep_draws = keep), chains = 1)
    })
    kept <- fits$kept
    lean <- fits$lean
    # The same chain either way; the kept fit has the draws at every training row, which are
    # the trees' values there (the chain writes both from the same numbers).
    expect_identical(kept$sigma, lean$sigma, label = errors)
    expect_identical(dim(kept$draws$coefficients), c(20L, 80L, 3L), label = errors)
    expect_identical(dim(kept$draws$fitted), c(20L, 80L), label = errors)
    coef_draws <- kept$draws$coefficients
    expect_identical(unname(predict(lean, type = "coefficients", draws = TRUE)),
                     unname(coef_draws), label = errors)
    # Offsets, weights and the rescaling are applied in a different order to the chain's fits
    # than to draws from the trees: agreement up to rounding.
    expect_equal(unname(predict(lean, draws = TRUE)), unname(kept$draws$fitted),
                 tolerance = 1e-10, label = errors)
    # What each number meant when every draw was kept, computed from those draws here; the fit
    # without draws must give the same.
    q <- function(x, p) apply(x, 2, stats::quantile, p, names = FALSE)
    averages <- apply(coef_draws, c(1, 3), mean)
    meaning <- list(
      coef = list(function(f) unname(coef(f)), apply(coef_draws, c(2, 3), mean)),
      coefficient_sd = list(function(f) unname(f$coefficient_sd), apply(coef_draws, c(2, 3), sd)),
      fitted = list(function(f) unname(fitted(f)), colMeans(kept$draws$fitted)),
      fitted_sd = list(function(f) unname(f$fitted_sd), apply(kept$draws$fitted, 2, sd)),
      interval = list(function(f) unname(predict(f)[, c("lower", "upper")]),
                      cbind(q(kept$draws$fitted, 0.025), q(kept$draws$fitted, 0.975))),
      coef_interval = list(function(f) unname(predict(f, type = "coefficients")[, "x2", ]),
                           cbind(colMeans(coef_draws[, , 3]), q(coef_draws[, , 3], 0.025),
                                 q(coef_draws[, , 3], 0.975))),
      summary = list(function(f) unname(as.matrix(summary(f, level = 0.9)$coefficients[1:4])),
                     cbind(colMeans(averages), apply(averages, 2, sd), q(averages, 0.05),
                           q(averages, 0.95))))
    for (name in names(meaning)) {
      expected <- meaning[[name]][[2]]
      for (version in names(fits)) {
        expect_equal(meaning[[name]][[1]](fits[[version]]), expected, tolerance = 1e-10,
                     ignore_attr = TRUE, label = paste(errors, name, version))
      }
    }
    # Predictions at new data and the plotted curve come from the trees in both fits.
    expect_identical(predict(lean, new, type = "coefficients"),
                     predict(kept, new, type = "coefficients"), label = errors)
    grDevices::pdf(NULL)
    curves <- lapply(fits, function(f) plot(f, coef = "x1", modifier = "z", n_grid = 5))
    grDevices::dev.off()
    expect_identical(curves$lean, curves$kept, label = errors)
  }
})

test_that("fits this version cannot read are refused with the reason", {
  set.seed(728)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control(), chains = 1)
  old <- as_previous_version(fit)
  cases <- list(
    list(replace(fit, "version", list(fit$version + 1L)),
         sprintf("This fit was saved in layout %d, which this version of QUORLE", fit$version + 1L)),
    list(replace(fit, "version", list("2")), "saved in layout 2, which this version"),
    list(replace(old, "trees", list(lapply(old$trees, function(draw) draw[1]))),
         "in neither the table form of this version nor the text form of earlier ones"),
    list(replace(old, "trees", list(list(1:3))), "in neither the table form"),
    # Text trees that the registered reader cannot parse stop there, naming the tree.
    list(replace(old, "trees", list(lapply(old$trees, function(draw) {
      draw[[2]][1] <- "1 r 1 0 not-a-number 0\n"
      draw
    }))), "could not read an axis-aligned rule in tree line"))
  for (case in cases) {
    expect_error(predict(case[[1]], df[1:3, ]), case[[2]], fixed = TRUE)
  }
  for (case in cases[1:4]) expect_error(summary(case[[1]]), case[[2]], fixed = TRUE)
  # The intact objects still predict.
  expect_identical(predict(old, df[1:3, ]), predict(fit, df[1:3, ]))
})
