# lme4's and nlme's vocabulary on QUORLE fits: fixef(), coef(by =), VarCorr()'s layouts,
# predict()'s re.form and allow.new.levels, and nlme's list form of `random`.

# One small fit with a random intercept and slope, made once: list(fit, data).
vocabulary_fit <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      set.seed(321)
      d <- data.frame(g = factor(rep(sprintf("g%02d", 1:15), each = 6)),
                      t = rep(seq(0, 1, length.out = 6), 15), z = runif(90))
      b <- matrix(rnorm(30), 15) %*% diag(c(1, 0.5))
      d$y <- 1 + 2 * d$t + b[as.integer(d$g), 1] + b[as.integer(d$g), 2] * d$t +
        rnorm(90, sd = 0.3)
      fit <- quorle(y ~ t | z, data = d, random = ~ 1 + t | g,
                    control = quorle_control(n_trees = 5, n_draws = 100, n_burn = 100,
                                             convergence_warning = FALSE), chains = 1)
      made <<- list(fit = fit, data = d)
    }
    made
  }
})

test_that("fixef() gives the coefficients' averages over the data, with intervals on request", {
  fit <- vocabulary_fit()$fit
  f <- fixef(fit)
  expect_identical(names(f), c("(Intercept)", "t"))
  expect_equal(unname(f), unname(colMeans(coef(fit))))
  tab <- fixef(fit, intervals = TRUE, level = 0.9)
  expect_identical(names(tab), c("mean", "post_sd", "lower", "upper"))
  expect_equal(tab$mean, unname(f))
  s <- summary(fit, level = 0.9)$coefficients
  expect_equal(tab$lower, s$lower)
  expect_true(all(tab$lower < tab$mean & tab$mean < tab$upper))
  expect_error(fixef(fit, intervals = "yes"), "intervals")
  expect_error(fixef(fit, foo = 1), "does not use `foo`")
})

test_that("coef(by =) gives lme4's per-level coefficients, coef() its per-row ones", {
  fit <- vocabulary_fit()$fit
  d <- vocabulary_fit()$data
  expect_identical(dim(coef(fit)), c(90L, 2L))
  per_level <- coef(fit, by = "g")
  expect_identical(rownames(per_level), levels(d$g))
  expect_identical(names(per_level), c("(Intercept)", "t"))
  # Level g03: its rows' average of each coefficient function plus its random effect.
  rows <- d$g == "g03"
  expected <- colMeans(coef(fit)[rows, ]) + unlist(ranef(fit)$g["g03", ])
  expect_equal(unlist(per_level["g03", ]), expected)
  expect_error(coef(fit, by = "h"), "grouping factor of the fit's random effects \\(\"g\"\\)")
  plain <- quorle(y ~ t | z, data = d, control = tiny_control(), chains = 1)
  expect_error(coef(plain, by = "g"), "needs a fit with random effects")
})

test_that("VarCorr() prints and converts as lme4's does", {
  fit <- vocabulary_fit()$fit
  vc <- VarCorr(fit)
  df <- as.data.frame(vc)
  expect_identical(names(df), c("grp", "var1", "var2", "vcov", "sdcor"))
  expect_identical(df$grp, c("g", "g", "g", "Residual"))
  expect_identical(df$var1, c("(Intercept)", "t", "(Intercept)", NA))
  expect_identical(df$var2, c(NA, NA, "t", NA))
  S <- fit$random$g$Sigma[fit$kept, , , 1]
  sd_draws <- sqrt(S[, 2, 2])
  expect_equal(df$vcov[1:3], c(mean(S[, 1, 1]), mean(S[, 2, 2]), mean(S[, 2, 1])))
  expect_equal(df$sdcor[2], mean(sd_draws))
  expect_equal(df$sdcor[3], mean(S[, 2, 1] / sqrt(S[, 1, 1] * S[, 2, 2])))
  expect_equal(df$sdcor[4], sigma(fit))
  expect_equal(df$vcov[4], mean(fit$sigma[fit$kept, ]^2))
  low <- as.data.frame(vc, order = "lower.tri")
  expect_identical(low$var2, c(NA, "t", NA, NA))
  # lme4's print: no NA on a diagonal, the correlation under Corr on the slope's row.
  out <- capture.output(print(vc))
  expect_match(out[1], "^ *Groups +Name +Std.Dev. +Corr *$")
  expect_match(out[2], "^ *g +\\(Intercept\\) +[0-9.]+ *$")
  expect_match(out[3], sprintf("^ +t +[0-9.]+ +%s *$",
                               gsub(".", "\\.", sprintf("%.3f", df$sdcor[3]), fixed = TRUE)))
  expect_match(out[4], "^ *Residual +[0-9.]+ *$")
  expect_false(any(grepl("NA", out)))
})

test_that("predict() accepts lme4's re.form and allow.new.levels", {
  fit <- vocabulary_fit()$fit
  new <- data.frame(t = c(0, 1), z = 0.5, g = c("g01", "new"))
  expect_identical(predict(fit, new, re.form = NA), predict(fit, new, random = NA))
  expect_identical(predict(fit, new, re.form = ~ 0), predict(fit, new, random = NA))
  expect_warning(a <- predict(fit, new, re.form = NULL), "not seen in training")
  expect_warning(b <- predict(fit, new), "not seen in training")
  expect_identical(a, b)
  expect_warning(allowed <- predict(fit, new, allow.new.levels = TRUE), "not seen in training")
  expect_identical(allowed, b)
  cases <- list(
    list(quote(predict(fit, new, allow.new.levels = FALSE)),
         "Levels of g not seen in training \\(allow.new.levels = FALSE\\): new"),
    list(quote(predict(fit, new, re.form = ~ (1 | g))), "`re.form` may be NA"),
    list(quote(predict(fit, new, re.form = NA, random = NULL)), "`re.form` and `random` disagree"),
    list(quote(predict(fit, new, allow.new.levels = TRUE, new_levels = "error")),
         "disagree"),
    list(quote(predict(fit, new, allow.new.levels = NA)), "allow.new.levels"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]]))
  # allow.new.levels = FALSE is new_levels = "error" for a categorical modifier too.
  set.seed(322)
  d <- api_data()
  cat_fit <- quorle(y ~ x1 | z + g, data = d, control = tiny_control(), chains = 1)
  nd <- data.frame(x1 = 0, z = 0.5, g = "unseen")
  expect_error(predict(cat_fit, nd, allow.new.levels = FALSE),
               class = class(tryCatch(predict(cat_fit, nd, new_levels = "error"),
                                      error = identity))[1])
})

test_that("nlme's list form of random is the same model as the bar form", {
  set.seed(323)
  d <- api_data(n = 120)
  d$s <- factor(rep(1:20, each = 6))
  d$r <- factor(rep(1:2, 60))
  ctl <- tiny_control()
  forms <- list(
    list(list = list(s = ~ 1 + x1), bar = ~ 1 + x1 | s),
    list(list = list(s = ~ 1), bar = ~ 1 | s),
    # Several names nest from the outside in, as in lme().
    list(list = list(s = ~ 1, r = ~ 1), bar = ~ 1 | s / r))
  for (f in forms) {
    set.seed(1)
    a <- quorle(y ~ x1 | z, data = d, random = f$list, control = ctl, chains = 1)
    set.seed(1)
    b <- quorle(y ~ x1 | z, data = d, random = f$bar, control = ctl, chains = 1)
    expect_identical(names(a$random), names(b$random))
    expect_identical(a$random, b$random, label = deparse(f$bar))
  }
  expect_error(quorle(y ~ x1 | z, data = d, random = list(s = ~ 1 | s), control = ctl, chains = 1),
               "without `\\|`")
  expect_error(quorle(y ~ x1 | z, data = d, random = list(s = ~ 1, ~ 1 | r), control = ctl,
                      chains = 1),
               "mixes named and unnamed")
})

# A binary outcome has no residual standard deviation (its latent errors have sd 1 by
# definition), so lme4's layout has no Residual row, as glmer()'s has none; a nested factor is
# named as VarCorr() names it, and coef(by =) takes that name.
test_that("VarCorr() of a binary fit has no residual, and nested factors keep their names", {
  set.seed(324)
  d <- api_data(n = 120)
  d$s <- factor(rep(1:20, each = 6))
  d$r <- factor(rep(1:2, 60))
  d$b <- as.integer(d$y > 1)
  fit <- quorle(b ~ x1 | z, data = d, random = ~ 1 | s / r, family = binomial(link = "probit"),
                control = tiny_control())
  df <- as.data.frame(VarCorr(fit))
  expect_identical(df$grp, c("s", "s:r"))
  expect_false(any(grepl("Residual", capture.output(print(VarCorr(fit))))))
  per_level <- coef(fit, by = "s:r")
  expect_identical(rownames(per_level), fit$random[["s:r"]]$levels)
  expect_identical(nrow(per_level), 40L)
})
