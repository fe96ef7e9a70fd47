# modifier_importance(), its place in summary() and plot(which = "importance").

# api_data(): the intercept is 1 + 1{g == "hi"} (changed by g only), x1's coefficient 2 z
# (changed by z only), x2's coefficient 0. The true indices (sqrt of the variance over the data
# when the modifier is scrambled) are sqrt(1/3 * 2/3) = 0.471 for g and 2 / sqrt(12) = 0.577
# for z.
importance_fit <- function(seed = 31, n = 300, ...) {
  set.seed(seed)
  d <- api_data(n)
  quorle(y ~ x1 + x2 | z + g, data = d,
         control = quorle_control(n_trees = 20, n_draws = 300, n_burn = 300,
                                  convergence_warning = FALSE, progress = FALSE), ...)
}

test_that("a modifier that changes a coefficient has a large index, one that does not a small one", {
  fit <- importance_fit()
  imp <- modifier_importance(fit)
  value <- function(coef, modifier, column = "estimate") {
    imp[imp$coefficient == coef & imp$modifier == modifier, column]
  }
  # The true index over the rows used (all 300): the population sd of the true function over
  # them. The estimate's error combines the posterior sd (about 0.02, intervals 0.07 wide) and
  # the two permutations' error (about 4% of the index, 0.023): 0.1 is three combined standard
  # errors (over seeds 1-8 and 31 the largest error was 0.056).
  rows <- fit$design$modifier_data
  spread <- function(x) sqrt(mean((x - mean(x))^2))
  expect_lt(abs(value("(Intercept)", "g") - spread(rows$g == "hi")), 0.1)
  expect_lt(abs(value("x1", "z") - spread(2 * rows$z)), 0.1)
  # The modifier that does not change the coefficient: over those seeds its upper limit was at
  # most 0.14 and the true modifier's lower limit at least 0.38, so the limits are apart by a
  # wide margin, not by a tolerance tuned to one seed.
  expect_lt(value("(Intercept)", "z", "upper"), 0.25)
  expect_lt(value("x1", "g", "upper"), 0.25)
  expect_gt(value("(Intercept)", "g", "lower"), 0.3)
  expect_gt(value("x1", "z", "lower"), 0.3)
  # The true modifier carries nearly all of the coefficient's variation.
  expect_gt(value("x1", "z", "share"), 0.8)
  expect_lt(value("x1", "g", "share"), 0.1)
  # x2's coefficient is 0 everywhere: whatever its trees do, they move it little (upper
  # limits at most 0.057 over the seeds above).
  expect_true(all(imp$upper[imp$coefficient == "x2"] < 0.15))
})

test_that("the indices are the draws' changes under scrambling, against the mean change", {
  set.seed(32)
  d <- api_data(40)
  fit <- quorle(y ~ x1 | z + g, data = d, control = tiny_control())
  # With every row and every kept draw, the seed's stream gives the two permutations in turn,
  # each one per modifier in the fit's order.
  imp <- modifier_importance(fit, max_rows = 100, max_draws = 100, seed = 5, level = 0.8)
  set.seed(5)
  perms <- lapply(1:2, function(k) lapply(1:2, function(v) sample.int(40)))
  beta <- predict(fit, type = "coefficients", draws = TRUE)
  S <- dim(beta)[1]
  C <- T <- array(0, c(S, 2, 2), dimnames = list(NULL, c("z", "g"), fit$coef_names))
  for (k in 1:2) for (v in 1:2) {
    scrambled <- d
    scrambled[[c("z", "g")[v]]] <- d[[c("z", "g")[v]]][perms[[k]][[v]]]
    change <- predict(fit, scrambled, type = "coefficients", draws = TRUE) - beta
    for (j in fit$coef_names) {
      for (s in seq_len(S)) {
        others <- colMeans(change[-s, , j])
        C[s, v, j] <- C[s, v, j] + mean(change[s, , j] * others) / 4
        T[s, v, j] <- T[s, v, j] + mean(change[s, , j]^2) / 4
      }
    }
  }
  U <- 2 * C - rep(colMeans(matrix(C, S)), each = S)
  for (k in fit$coef_names) {
    root <- sign(U[, , k]) * sqrt(abs(U[, , k]))
    variance <- apply(beta[, , k], 1, function(b) mean((b - mean(b))^2))
    share <- U[, , k] / ifelse(variance > 0, variance, 1)
    rows <- imp[imp$coefficient == k, ]
    rows <- rows[match(c("z", "g"), rows$modifier), ]
    expect_equal(rows$estimate, unname(colMeans(root)), tolerance = 1e-10)
    expect_equal(rows$lower, unname(apply(root, 2, quantile, 0.1)), tolerance = 1e-10)
    expect_equal(rows$upper, unname(apply(root, 2, quantile, 0.9)), tolerance = 1e-10)
    expect_equal(rows$share, unname(colMeans(share)), tolerance = 1e-10)
    expect_equal(rows$share_upper, unname(apply(share, 2, quantile, 0.9)), tolerance = 1e-10)
    expect_equal(rows$total, unname(colMeans(sqrt(T[, , k]))), tolerance = 1e-10)
    expect_equal(rows$total_lower, unname(apply(sqrt(T[, , k]), 2, quantile, 0.1)),
                 tolerance = 1e-10)
  }
  # The mean of U is the index of the posterior mean function, below the mean of T by the
  # posterior variance of the changes (times S / (S - 1), exactly, with the others' means).
  expect_true(all(colMeans(U) <= colMeans(T) + 1e-12))
})

test_that("the table has one row per coefficient and modifier, sorted, with the split summaries", {
  fit <- importance_fit(seed = 33, n = 120)
  imp <- modifier_importance(fit)
  expect_s3_class(imp, "data.frame")
  expect_identical(names(imp), c("coefficient", "modifier", "estimate", "lower", "upper",
                                 "share", "share_lower", "share_upper", "total", "total_lower",
                                 "total_upper", "split_share", "use_probability"))
  expect_identical(imp$coefficient, rep(fit$coef_names, each = 2))
  expect_identical(rownames(imp), paste(imp$coefficient, imp$modifier, sep = ":"))
  for (k in fit$coef_names) {
    rows <- imp[imp$coefficient == k, ]
    expect_setequal(rows$modifier, c("z", "g"))
    expect_false(is.unsorted(rev(rows$estimate)))
  }
  # (A mean need not lie within the interval when the index is 0 in most draws.)
  expect_true(all(imp$lower <= imp$upper & imp$share_lower <= imp$share_upper))
  expect_true(all(imp$total_lower <= imp$total_upper & imp$total_lower >= 0))
  s <- summary(fit)
  idx <- cbind(imp$modifier, imp$coefficient)
  expect_equal(imp$use_probability, s$use_probability[idx])
  expect_equal(imp$split_share, s$split_usage[idx])
  expect_identical(attr(imp, "level"), 0.95)
  expect_identical(attr(imp, "rows"), 120L)
  expect_identical(attr(imp, "draws"), 200L)
  expect_identical(attr(modifier_importance(fit, max_rows = 50, max_draws = 30), "draws"), 30L)
  one <- modifier_importance(fit, coef = 2)
  expect_identical(unique(one$coefficient), "x1")
  expect_equal(one, imp[imp$coefficient == "x1", ], ignore_attr = TRUE)
})

test_that("the seed fixes the result and leaves the session's generator alone", {
  fit <- importance_fit(seed = 34, n = 100)
  set.seed(99)
  before <- .Random.seed
  a <- modifier_importance(fit, max_rows = 60)
  expect_identical(.Random.seed, before)
  expect_identical(modifier_importance(fit, max_rows = 60), a)
  # Another seed subsamples other rows and permutations.
  expect_false(identical(modifier_importance(fit, max_rows = 60, seed = 2)$estimate, a$estimate))
  set.seed(7)
  b <- modifier_importance(fit, max_rows = 60, seed = NULL)
  set.seed(7)
  expect_identical(modifier_importance(fit, max_rows = 60, seed = NULL), b)
})

test_that("coefficients that do not vary get an index and a share of zero", {
  set.seed(35)
  d <- api_data(60)
  # With a splitting probability of 1e-9 at the root every tree stays a single leaf, so every
  # coefficient is constant in every draw: nothing moves when a modifier is scrambled.
  fit <- quorle(y ~ x1 | z + g, data = d, prior = quorle_prior(tree_base = 1e-9),
                control = tiny_control())
  expect_true(all(fit$split_counts == 0))
  imp <- modifier_importance(fit)
  for (column in c("estimate", "lower", "upper", "share", "share_lower", "share_upper",
                   "total", "total_lower", "total_upper")) {
    expect_identical(imp[[column]], rep(0, 4), info = column)
  }
})

test_that("bad arguments give errors that name them", {
  fit <- importance_fit(seed = 36, n = 60)
  cases <- list(
    list(args = list(level = 0), error = "`level`"),
    list(args = list(level = 1.2), error = "`level`"),
    list(args = list(level = "0.9"), error = "`level`"),
    list(args = list(level = c(0.5, 0.9)), error = "`level`"),
    list(args = list(coef = "x9"), error = "`coef` must be one of"),
    list(args = list(coef = 4), error = "`coef` must be one of"),
    list(args = list(max_rows = 1), error = "`max_rows`"),
    list(args = list(max_draws = 0), error = "`max_draws`"),
    list(args = list(max_draws = 2.5), error = "`max_draws`"),
    list(args = list(seed = "a"), error = "`seed`"),
    list(args = list(levl = 0.9), error = "does not use `levl`"))
  for (case in cases) {
    expect_error(do.call(modifier_importance, c(list(fit), case$args)), case$error,
                 fixed = TRUE, info = paste(names(case$args), format(case$args[[1]])))
  }
  expect_error(modifier_importance(lm(y ~ x1, api_data(20))), "`fit` must be a fit from quorle()",
               fixed = TRUE)
  set.seed(37)
  bare <- quorle(y ~ x1 | z, data = api_data(40), control = tiny_control(keep_trees = FALSE))
  expect_error(modifier_importance(bare), "keep_trees = FALSE", fixed = TRUE)
  # summary() still works without trees, without the table.
  s <- summary(bare)
  expect_null(s$importance)
  expect_no_error(capture.output(print(s)))
})

test_that("summary() heads with the importance and plot() draws it", {
  fit <- importance_fit(seed = 38, n = 120)
  s <- summary(fit, level = 0.9)
  expect_equal(s$importance, modifier_importance(fit, level = 0.9))
  text <- paste(capture.output(print(s)), collapse = "\n")
  expect_match(text, "Modifier importance: how much each coefficient changes", fixed = TRUE)
  expect_match(text, "x1:\n +Index +5% +95% +Share\nz ")
  # The importance comes before the split summaries, which stay.
  expect_lt(regexpr("Modifier importance", text), regexpr("Modifier use", text))
  pdf(NULL)
  on.exit(grDevices::dev.off())
  drawn <- plot(fit, which = "importance", level = 0.9, main = "importance", col = "darkred")
  expect_equal(drawn, modifier_importance(fit, level = 0.9))
  expect_equal(plot(fit, which = "importance", coef = "x1", max_rows = 50),
               modifier_importance(fit, coef = "x1", max_rows = 50))
  expect_error(plot(fit, which = "importance", modifier = "z"), "`modifier`", fixed = TRUE)
  expect_error(plot(fit, which = "importance", n_grid = 5), "`n_grid`", fixed = TRUE)
  expect_error(plot(fit, which = "importance", coef = "x7"), "`coef` must be one of",
               fixed = TRUE)
})

test_that("binary, random-effect and compound-symmetry fits get the index of their coefficients", {
  set.seed(39)
  n <- 300
  d <- data.frame(x = rnorm(n), z = runif(n), w = runif(n), g = factor(rep(1:30, each = 10)),
                  id = rep(1:100, each = 3))
  d$yb <- as.integer(stats::runif(n) < stats::pnorm(2 * (d$z > 0.5) * d$x))
  d$y <- (1 + 2 * (d$z > 0.5)) * d$x + rnorm(30, sd = 0.5)[d$g] + rnorm(n, sd = 0.3)
  control <- quorle_control(n_trees = 20, n_draws = 200, n_burn = 200,
                            convergence_warning = FALSE, progress = FALSE)
  fits <- list(
    probit = quorle(yb ~ x | z + w, data = d, family = binomial(link = "probit"),
                    control = control),
    random = quorle(y ~ x | z + w, data = d, random = ~ 1 | g, control = control),
    compound = quorle(y ~ x | z + w, data = d, subject = ~ id,
                      errors = "compound_symmetry", control = control))
  for (name in names(fits)) {
    imp <- modifier_importance(fits[[name]], coef = "x")
    # x's coefficient jumps by 2 at z = 0.5 (true index 1, on the probit scale for the binary
    # outcome), so z leads and the noise modifier w's interval lies below z's estimate. The
    # binary outcome carries the least information: over seeds 39-42 its z estimate was 0.68
    # to 1.13 and w's upper limit 0.02 to 0.53, the closest pair 0.68 against 0.12.
    expect_identical(imp$modifier[1], "z", info = name)
    expect_gt(imp$estimate[1], imp$upper[2], label = name)
  }
})
