# Random effects of grouping factors: recovery against nlme, the interface and prediction.

simulate_grouped <- function(n_groups, per, sd_int, sd_slope, cor = 0, sigma = 0.5) {
  d <- data.frame(g = factor(rep(sprintf("g%02d", seq_len(n_groups)), each = per)),
                  t = rep(seq(0, 1, length.out = per), n_groups), z = runif(n_groups * per))
  S <- matrix(c(sd_int^2, cor * sd_int * sd_slope, cor * sd_int * sd_slope, sd_slope^2), 2)
  b <- matrix(rnorm(2 * n_groups), n_groups) %*% chol(S)
  gi <- as.integer(d$g)
  d$y <- 1 + 2 * d$t + b[gi, 1] + b[gi, 2] * d$t + rnorm(nrow(d), sd = sigma)
  d
}

test_that("constant coefficients and variance components agree with nlme::lme", {
  set.seed(301)
  d <- simulate_grouped(40, 10, sd_int = 1, sd_slope = 0.8, cor = 0.3)
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 + t | g,
                control = quorle_control(n_trees = 20, n_draws = 600, n_burn = 600,
                                         convergence_warning = FALSE), chains = 1)
  ref <- nlme::lme(y ~ t, random = ~ 1 + t | g, data = d)
  ci <- nlme::intervals(ref, which = "all")
  # The modifier z carries no signal: the coefficients' averages estimate lme's fixed effects,
  # which lie within lme's 95% confidence intervals' half-widths of them (the two fits share
  # the data; their difference is prior, Monte Carlo and tree-approximation error).
  fixed <- ci$fixed
  expect_true(all(abs(colMeans(coef(fit)) - fixed[, "est."]) <
                    (fixed[, "upper"] - fixed[, "lower"]) / 2))
  # Posterior medians of the standard deviations within lme's profile-type intervals.
  draws <- posterior::as_draws_df(fit)
  med <- c(median(draws[["sd[g:(Intercept)]"]]), median(draws[["sd[g:t]"]]))
  re <- ci$reStruct$g
  expect_true(all(med > re[1:2, "lower"] & med < re[1:2, "upper"]),
              label = paste("sd medians", paste(round(med, 3), collapse = " "), "lme intervals",
                            paste(round(re[1:2, c("lower", "upper")], 3), collapse = " ")))
  expect_gt(median(draws[["cor[g:(Intercept),t]"]]), re[3, "lower"])
  expect_lt(median(draws[["cor[g:(Intercept),t]"]]), re[3, "upper"])
  # Levels' effects follow lme's best linear predictors closely (40 levels of 10 rows each).
  expect_gt(cor(ranef(fit)$g[, "(Intercept)"], nlme::ranef(ref)[, "(Intercept)"]), 0.95)
  vc <- VarCorr(fit)
  expect_identical(rownames(ranef(fit)$g), levels(d$g))
  expect_output(print(vc), "Groups +Name +Std.Dev. +Corr")
  s <- summary(fit)
  expect_identical(rownames(s$random), c("sd[g:(Intercept)]", "sd[g:t]", "cor[g:(Intercept),t]"))
  # One summary of a standard deviation and a correlation everywhere: the posterior mean.
  expect_equal(unname(attr(vc$g, "stddev")), s$random$mean[1:2])
  expect_equal(attr(vc$g, "correlation")[2, 1], s$random$mean[3])
  expect_output(print(s), "Random effects")
})

test_that("a random intercept and compound symmetry agree on Orthodont", {
  set.seed(302)
  orth <- as.data.frame(nlme::Orthodont)
  ctl <- quorle_control(n_trees = 10, n_draws = 1000, n_burn = 500, convergence_warning = FALSE)
  ri <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 | Subject, control = ctl, chains = 1)
  cs <- quorle(distance ~ age | Sex, data = orth, subject = ~ Subject,
               errors = "compound_symmetry", control = ctl, chains = 1)
  s2_b <- ri$random$Subject$Sigma[ri$kept, 1, 1, 1]
  icc <- s2_b / (s2_b + ri$sigma[ri$kept, 1]^2)
  rho <- cs$rho[cs$kept, 1]
  # The same model in two parametrisations: the intra-class correlation and rho have the same
  # posterior. Their means differ by Monte Carlo error only; with effective sizes of a few
  # hundred and posterior sds near 0.08 that error is below 0.02, and 0.05 allows for it twice
  # over plus the priors' slightly different pull (uniform on rho, inverse Wishart on the
  # variance).
  expect_lt(abs(mean(icc) - mean(rho)), 0.05)
})

test_that("predictions are conditional on seen levels and population-level otherwise", {
  set.seed(303)
  d <- simulate_grouped(20, 8, sd_int = 1.5, sd_slope = 0.5, sigma = 0.3)
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 + t | g,
                control = quorle_control(n_trees = 10, n_draws = 300, n_burn = 300,
                                         convergence_warning = FALSE), chains = 1)
  # fitted() includes each row's level effects, so it tracks the groups.
  expect_lt(sqrt(mean(residuals(fit)^2)), 0.45)
  expect_equal(unname(predict(fit)[, "fit"]), unname(fitted(fit)), tolerance = 1e-8)
  new <- data.frame(t = 0.5, z = 0.5, g = c("g01", "g02", "zz"))
  expect_warning(cond <- predict(fit, new), "not seen in training .* zz")
  pop <- predict(fit, new, random = NA)
  expect_equal(cond["3", "fit"], pop["3", "fit"])
  b <- ranef(fit)$g
  expect_equal(unname(cond[1:2, "fit"] - pop[1:2, "fit"]),
               unname(b[c("g01", "g02"), "(Intercept)"] + 0.5 * b[c("g01", "g02"), "t"]),
               tolerance = 1e-8)
  # A population-level prediction interval includes a new level's effects: wider than the
  # conditional one by about the intercept sd (1.5) against the residual sd (0.3).
  set.seed(1)
  pi_pop <- predict(fit, new[1, ], interval = "prediction", random = NA)
  pi_cond <- predict(fit, new[1, ], interval = "prediction")
  expect_gt(pi_pop[, "upper"] - pi_pop[, "lower"], 3 * (pi_cond[, "upper"] - pi_cond[, "lower"]))
  expect_error(predict(fit, new, random = "g"), "`random` must be NULL")
})

# The chain writes the kept effects a few draws at a time; the last, incomplete group of draws
# (150 is not a multiple of 8) and the stacking of several chains must reach R intact: every
# kept draw's effects enter predict(), whose mean must equal the chain's running mean of the fits.
test_that("every kept draw's level effects reach R, for one chain and several", {
  set.seed(304)
  d <- simulate_grouped(12, 6, sd_int = 1, sd_slope = 0.5, sigma = 0.3)
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 + t | g, chains = 2,
                control = quorle_control(n_trees = 5, n_draws = 150, n_burn = 100,
                                         convergence_warning = FALSE))
  b <- fit$random$g$b
  expect_identical(dim(b), c(300L, 12L, 2L))
  expect_identical(dimnames(b)[2:3], list(levels(d$g), c("(Intercept)", "t")))
  expect_false(any(b[c(150, 300), , ] == 0))
  expect_equal(unname(predict(fit)[, "fit"]), unname(fitted(fit)), tolerance = 1e-8)
})

test_that("random-effect input errors are named", {
  set.seed(304)
  d <- simulate_grouped(10, 5, sd_int = 1, sd_slope = 0.5)
  d$gconst <- as.numeric(d$g)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  cases <- list(
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 + gconst | g, control = ctl, chains = 1)),
         "random slope of gconst for g is constant within every level"),
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 | g, subject = ~ g,
                      errors = "compound_symmetry", control = ctl, chains = 1)),
         "`random` and compound-symmetry errors describe the same"),
    list(quote(quorle(y ~ t | z, data = d, random = "g", control = ctl, chains = 1)),
         "`random` must be a formula"),
    list(quote(quorle(y ~ t | z, data = d, random = ~ g, control = ctl, chains = 1)),
         "one-sided formulas `~ columns \\| group`"),
    list(quote(VarCorr(quorle(y ~ t | z, data = d, control = ctl,
                              chains = 1))), "has no random effects")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  d2 <- d[c(1, 6, 11, 16, 21, 2), ]
  expect_warning(quorle(y ~ t | z, data = d2, random = ~ 1 + t | g, control = ctl, chains = 1),
                 "weakly identified")
  # A grouping variable with a missing value follows na.action.
  d$g[3] <- NA
  expect_error(quorle(y ~ t | z, data = d, random = ~ 1 | g, control = ctl,
                      chains = 1), "Missing values")
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 | g, control = ctl, na.action = na.omit,
                chains = 1)
  expect_identical(fit$n, nrow(d) - 1L)
  # Nested grouping gives both factors.
  d$h <- factor(rep(c("a", "b"), length.out = nrow(d)))
  fit2 <- quorle(y ~ t | z, data = d, random = ~ 1 | g/h, control = ctl, na.action = na.omit,
                 chains = 1)
  expect_identical(names(fit2$random), c("g", "g:h"))
})

test_that("missing values of a random term are named by its grouping factor", {
  set.seed(305)
  d <- simulate_grouped(10, 5, sd_int = 1, sd_slope = 0.5)
  d$h <- factor(rep(c("a", "b"), length.out = nrow(d)))
  d$g[3] <- NA
  d$t2 <- d$t
  d$t2[c(7, 8)] <- NA
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  cases <- list(
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 | g, control = ctl, chains = 1)),
         "Missing values in the grouping factor g of `random` (1 incomplete rows)"),
    list(quote(quorle(y ~ t | z, data = d, random = list(~ 1 | h, ~ 1 + t2 | g),
                      control = ctl, chains = 1)),
         paste0("Missing values in the grouping factor g of `random`, the columns of `random` ",
                "for g (3 incomplete rows)")))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})

test_that("a random term naming an unknown variable says where it was looked for", {
  set.seed(306)
  d <- simulate_grouped(8, 4, sd_int = 1, sd_slope = 0.5)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  cases <- list(
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 | nosuch, control = ctl,
                      chains = 1)), "`nosuch`"),
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 + tt | g, control = ctl,
                      chains = 1)), "`tt`"),
    list(quote(quorle(y ~ t | z, data = d, random = list(~ 1 | g, ~ 1 | hh/g), control = ctl,
                      chains = 1)),
         "`hh`"))
  for (case in cases) {
    expect_error(eval(case[[1]]),
                 paste0("`random` uses ", case[[2]], ", found neither among the columns of ",
                        "`data` nor in the environment of its formula"),
                 fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # A variable of the formula's environment is found there, as in model.frame().
  grp <- d$g
  fit <- quorle(y ~ t | z, data = d[c("y", "t", "z")], random = ~ 1 | grp, control = ctl,
                chains = 1)
  expect_identical(rownames(ranef(fit)$grp), levels(d$g))
})

test_that("a grouping factor with one level, or one observation per level, gives a warning", {
  set.seed(307)
  d <- simulate_grouped(10, 5, sd_int = 1, sd_slope = 0.5)
  d$one <- "all"
  d$each <- seq_len(nrow(d))
  d$b <- as.integer(d$y > median(d$y))
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  probit <- binomial(link = "probit")
  cases <- list(
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 | one, control = ctl, chains = 1)),
         "The grouping factor one has a single level"),
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 + t | one, control = ctl, chains = 1)),
         "The grouping factor one has a single level"),
    list(quote(quorle(y ~ t | z, data = d, random = ~ 1 | each, control = ctl, chains = 1)),
         "Every level of each has a single observation"),
    list(quote(quorle(b ~ t | z, data = d, random = ~ 1 | each, family = probit, control = ctl,
                      chains = 1)),
         "Every level of each has a single observation"),
    list(quote(quorle(y ~ t | z, data = d, random = list(~ 1 | g, ~ 1 | each), control = ctl,
                      chains = 1)),
         "Every level of each has a single observation"))
  for (case in cases) {
    expect_warning(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # Two observations per level are enough not to warn.
  d$pairs <- rep(seq_len(nrow(d) / 2), each = 2)
  expect_no_warning(quorle(y ~ t | z, data = d, random = ~ 1 | pairs, control = ctl, chains = 1))
})

test_that("a factor among the random columns is coded in new data as in training", {
  set.seed(308)
  d <- simulate_grouped(12, 6, sd_int = 0.5, sd_slope = 0.5)
  d$phase <- factor(ifelse(d$t < 0.5, "early", "late"))
  late <- rnorm(12, sd = 3)
  d$y <- d$y + (d$phase == "late") * late[as.integer(d$g)]
  ctl <- quorle_control(n_trees = 5, n_draws = 50, n_burn = 50, convergence_warning = FALSE)
  fit <- quorle(y ~ 1 | z, data = d, random = ~ phase | g, control = ctl, chains = 1)
  rows <- d[d$phase == "late", ][1:3, ]
  reference <- predict(fit, rows)
  # The same rows with the factor's levels reordered, as characters, or one row with a single
  # level: each must give the "late" effect of its level, not another column's.
  reordered <- transform(rows, phase = factor(as.character(phase), levels = c("late", "early")))
  as_text <- transform(rows, phase = as.character(phase))
  single <- transform(rows[1, ], phase = factor("late"))
  expect_equal(predict(fit, reordered), reference, tolerance = 1e-12)
  expect_equal(predict(fit, as_text), reference, tolerance = 1e-12)
  expect_equal(predict(fit, single), reference[1, , drop = FALSE], tolerance = 1e-12)
  expect_error(predict(fit, transform(rows, phase = "middle")), "new level")
})

test_that("population-level predictions do not need the grouping factor", {
  set.seed(309)
  d <- simulate_grouped(10, 6, sd_int = 1, sd_slope = 0.5)
  ctl <- quorle_control(n_trees = 5, n_draws = 50, n_burn = 50, convergence_warning = FALSE)
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 + t | g, control = ctl, chains = 1)
  new <- data.frame(t = c(0.2, NA, 0.8), z = c(0.3, 0.5, 0.7), g = c("g01", "g02", "zz"))
  set.seed(1)
  with_group <- suppressWarnings(predict(fit, new, random = NA, interval = "prediction"))
  set.seed(1)
  without <- predict(fit, new[c("t", "z")], random = NA, interval = "prediction")
  expect_identical(without, with_group)
  expect_identical(is.na(without[, "fit"]), c(`1` = FALSE, `2` = TRUE, `3` = FALSE))
  expect_identical(dim(predict(fit, new[c("t", "z")], random = NA, draws = TRUE)), c(50L, 3L))
  # Conditional predictions still need it, and the slope's variable is needed either way.
  expect_error(predict(fit, new[c("t", "z")]), "the random term for g (t, g)", fixed = TRUE)
  expect_error(predict(fit, new[c("z", "g")], random = NA), "it lacks t (covariate)",
               fixed = TRUE)
})

test_that("rows of new data without a level are predicted at the population level with a warning", {
  set.seed(310)
  d <- simulate_grouped(10, 6, sd_int = 1, sd_slope = 0.5)
  ctl <- quorle_control(n_trees = 5, n_draws = 50, n_burn = 50, convergence_warning = FALSE)
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 | g, control = ctl, chains = 1)
  new <- data.frame(t = 0.5, z = 0.5, g = factor(c("g01", NA, NA), levels = levels(d$g)))
  expect_warning(cond <- predict(fit, new),
                 "2 rows of `newdata` have no level of g (NA) and are predicted at the population",
                 fixed = TRUE)
  pop <- predict(fit, new, random = NA)
  expect_equal(cond[2:3, ], pop[2:3, ])
  expect_false(isTRUE(all.equal(cond[1, ], pop[1, ])))
  expect_no_warning(predict(fit, new[1, ]))
})

test_that("a grouping factor that is also a modifier gives a warning", {
  set.seed(311)
  d <- simulate_grouped(10, 5, sd_int = 1, sd_slope = 0.5)
  d$h <- factor(rep(c("a", "b"), length.out = nrow(d)))
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  cases <- list(
    list(quote(quorle(y ~ t | z + g, data = d, random = ~ 1 | g, control = ctl, chains = 1)),
         "The grouping factor g of `random` is made of effect modifiers (g)"),
    list(quote(quorle(y ~ t | g + h, data = d, random = ~ 1 | g:h, control = ctl, chains = 1)),
         "The grouping factor g:h of `random` is made of effect modifiers (g, h)"))
  for (case in cases) {
    expect_warning(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # A modifier that is a random slope's variable, or one part of a nested factor (h with g:h,
  # as a fixed effect of h with a random g:h), is fine.
  expect_no_warning(quorle(y ~ 1 | z + t, data = d, random = ~ 1 + t | g, control = ctl,
                           chains = 1))
  expect_no_warning(quorle(y ~ t | z + h, data = d, random = ~ 1 | g/h, control = ctl, chains = 1))
})

test_that("print() of a fit names its random effects", {
  set.seed(312)
  d <- simulate_grouped(10, 5, sd_int = 1, sd_slope = 0.5)
  d$h <- factor(rep(c("a", "b"), length.out = nrow(d)))
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  fit <- quorle(y ~ t | z, data = d, random = list(~ 1 + t | g, ~ 1 | h), control = ctl, chains = 1)
  expect_output(print(fit), "Random effects: g ((Intercept), t; 10 levels), h ((Intercept); 2 levels)",
                fixed = TRUE)
})

# The test rows given at fit time leave the effects out (zero); for a binary outcome that is the
# probability at zero effects, which predict(random = NA) does not give: it averages over them.
test_that("a binary fit's test rows are its probabilities at zero effects", {
  set.seed(314)
  d <- simulate_grouped(30, 6, sd_int = 1.5, sd_slope = 0.1)
  d$y <- as.integer(d$y > 2)
  new <- data.frame(t = c(0.1, 0.5, 0.9), z = c(0.2, 0.5, 0.8))
  ctl <- quorle_control(n_trees = 5, n_draws = 100, n_burn = 100, keep_draws = TRUE,
                        convergence_warning = FALSE)
  fit <- quorle(y ~ t | z, data = d, random = ~ 1 | g, family = binomial(link = "probit"),
                newdata = new, control = ctl, chains = 1)
  eta <- predict(fit, new, type = "link", random = NA, draws = TRUE)
  expect_equal(unname(fit$test$fitted), unname(colMeans(pnorm(eta))), tolerance = 1e-8)
  # Averaged over effects of sd near 1.5 the probabilities are pulled towards 1/2.
  averaged <- predict(fit, new, random = NA)[, "fit"]
  expect_true(all(abs(averaged - 0.5) < abs(fit$test$fitted - 0.5)))
})
