# Constant coefficients through quorle(constant = ): the refusals, the exact map of the draws
# to the data's scale, the constant part in fits and predictions, and agreement with peers
# that fit the same constant coefficient beside a parametric varying part.

constant_data <- function(n = 300, seed = 11) {
  set.seed(seed)
  G <- 30
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), x3 = rnorm(n), z = runif(n),
                  f = factor(sample(c("a", "b", "c"), n, TRUE)),
                  g = factor(rep(seq_len(G), length.out = n)))
  b <- rnorm(G, sd = 0.7)
  d$yi <- 1 + 2 * d$z * d$x1 + 0.7 * d$x2 - 0.4 * d$x3 + rnorm(n, sd = 0.5)
  d$y <- d$yi + b[d$g]
  d$w <- rep(c(1, 3), length.out = n)
  d$o <- rep(c(0.2, -0.1, 0.4), length.out = n)
  d$yb <- as.numeric(0.2 + d$z * d$x1 + 0.6 * d$x2 + rnorm(n) > 0)
  d
}

constant_control <- function(...) {
  quorle_control(n_trees = 20, n_draws = 600, n_burn = 300, convergence_warning = FALSE, ...)
}

test_that("constant spellings other than the documented one are refused with the right one", {
  d <- constant_data(60)
  ctl <- quorle_control(n_trees = 3, n_draws = 5, n_burn = 5, convergence_warning = FALSE)
  cases <- list(
    list(constant = ~ x1 + x3, message = "`x1` is both varying .* and constant"),
    list(constant = "x2", message = "one-sided formula such as `constant = ~ x2`"),
    list(constant = y ~ x2, message = "one-sided formula"),
    list(constant = ~ x2 | z, message = "without `|`"),
    list(constant = ~ 1, message = "intercept varies"),
    list(constant = ~ z + x2, message = "`z` in `constant` depends on the modifiers alone"),
    list(constant = ~ I(2 * x1), message = "`I\\(2 \\* x1\\)` are linear combinations"),
    list(constant = ~ x2 + I(x2 + x3) + x3, message = "linear combinations"),
    list(constant = ~ I(0 * x2 + 1), message = "takes one value in every row"),
    list(constant = ~ zz, message = "`zz` \\(constant covariate\\)"))
  for (case in cases) {
    expect_error(quorle(y ~ x1 | z, data = d, constant = case$constant, control = ctl, chains = 1),
                 case$message, label = deparse(case$constant))
  }
  expect_error(quorle(y ~ x1 | z, data = d, constant = ~ x2, control = ctl,
                      prior = quorle_prior(constant_sd = c(1, 2)),
                      chains = 1), "one per constant column")
  expect_error(quorle_prior(constant_sd = 0), "positive")
  d$yb <- as.numeric(d$y > median(d$y))
  expect_error(quorle(yb ~ x1 | z, data = d, constant = ~ x2, family = binomial(), control = ctl,
                      chains = 1),
               "not yet available with the logit link")
})

test_that("draws map to the data's scale exactly and fits and predictions include them", {
  d <- constant_data(200)
  ctl <- quorle_control(n_trees = 5, n_draws = 50, n_burn = 20, convergence_warning = FALSE)
  set.seed(5)
  fit <- quorle(y ~ x1 | z, data = d, constant = ~ x2 + f, control = ctl,
                newdata = d[1:7, ], chains = 1)
  expect_identical(colnames(fit$constant), c("x2", "fb", "fc"))
  expect_identical(dim(fit$constant), c(50L, 3L))
  # The chain sees each column centred and divided by its sd: a column's origin and scale leave
  # the chain as it is (to rounding), its coefficient's draws scale by the inverse and the
  # intercept absorbs the moved origin, draw by draw.
  d10 <- transform(d, x2 = 10 * x2 + 3)
  set.seed(5)
  fit10 <- quorle(y ~ x1 | z, data = d10, constant = ~ x2 + f, control = ctl, chains = 1)
  expect_equal(fit10$constant[, "x2"], fit$constant[, "x2"] / 10, tolerance = 1e-8)
  expect_equal(fit10$constant[, c("fb", "fc")], fit$constant[, c("fb", "fc")],
               tolerance = 1e-8)
  expect_equal(coef(fit10)[, 1], coef(fit)[, 1] - 3 * mean(fit10$constant[, "x2"]),
               tolerance = 1e-8)
  expect_equal(fit10$coefficient_sd[, 2], fit$coefficient_sd[, 2], tolerance = 1e-6)
  expect_equal(fitted(fit10), fitted(fit), tolerance = 1e-8)
  b10 <- predict(fit10, newdata = d10[1:7, ], type = "coefficients", draws = TRUE)
  b <- predict(fit, newdata = d[1:7, ], type = "coefficients", draws = TRUE)
  expect_equal(b10[, , 1], b[, , 1] - 3 * fit10$constant[, "x2"], tolerance = 1e-8)
  # the intercept's draws from the trees are the chain's own
  expect_equal(unname(colMeans(b[, , 1])), unname(fit$test$coefficients[, 1]),
               tolerance = 1e-8)
  # The chain's fits, its test fits and predictions from the trees and draws agree.
  expect_equal(unname(predict(fit)[, "fit"]), unname(fitted(fit)), tolerance = 1e-8)
  expect_equal(unname(predict(fit, newdata = d[1:7, ])[, "fit"]), unname(fit$test$fitted),
               tolerance = 1e-8)
  # and the constant part is x_c' gamma draw by draw
  beta <- predict(fit, newdata = d[1:7, ], type = "coefficients", draws = TRUE)
  link <- predict(fit, newdata = d[1:7, ], draws = TRUE)
  Xc <- cbind(d$x2, d$f == "b", d$f == "c")[1:7, ]
  by_hand <- beta[, , 1] + sweep(beta[, , 2], 2, d$x1[1:7], "*") + fit$constant %*% t(Xc)
  expect_equal(unname(link), unname(by_hand), tolerance = 1e-10)
  expect_error(predict(fit, newdata = d[1:3, c("x1", "z", "f")]), "x2 \\(constant covariate\\)")
})

test_that("constant coefficients agree with peers fitting the true form", {
  skip_on_cran()
  d <- constant_data()
  # Peers fit the varying part in its true parametric form (x1 * z); the trees approximate it,
  # which moves the constant coefficients by a small part of their standard error. With 600
  # draws of lag-1 autocorrelation near 0 (a conjugate block) the Monte Carlo error of the
  # posterior mean is about 0.05 standard errors; 0.35 standard errors covers both. The
  # posterior sd must be the peer's standard error within 25% (the sd of a sample sd from
  # 600 nearly independent draws is 3%, the rest is the trees' share of the fit).
  cases <- list(
    list(name = "independent", fit = function() {
      quorle(yi ~ x1 | z, data = d, constant = ~ x2 + x3, control = constant_control(), chains = 1)
    }, peer = function() coef(summary(stats::lm(yi ~ x1 * z + x2 + x3, d)))),
    list(name = "weights, offset, two chains", fit = function() {
      quorle(yi ~ x1 | z, data = d, constant = ~ x2 + x3, weights = w, offset = o,
             control = constant_control(), chains = 2)
    }, peer = function() {
      coef(summary(stats::lm(yi ~ x1 * z + x2 + x3 + offset(o), d, weights = w)))
    }),
    list(name = "random intercept", needs = "lme4", fit = function() {
      quorle(y ~ x1 | z, data = d, constant = ~ x2 + x3, random = ~ 1 | g,
             control = constant_control(), chains = 1)
    }, peer = function() {
      coef(summary(lme4::lmer(y ~ x1 * z + x2 + x3 + (1 | g), d)))[, 1:2]
    }),
    list(name = "compound symmetry", needs = "nlme", fit = function() {
      quorle(y ~ x1 | z, data = d, constant = ~ x2 + x3, subject = ~ g,
             errors = "compound_symmetry", control = constant_control(), chains = 1)
    }, peer = function() {
      summary(nlme::gls(y ~ x1 * z + x2 + x3, d,
                        correlation = nlme::corCompSymm(form = ~ 1 | g)))$tTable[, 1:2]
    }),
    list(name = "compound symmetry integrated", needs = "nlme", fit = function() {
      quorle(y ~ x1 | z, data = d, constant = ~ x2 + x3, subject = ~ g,
             errors = "compound_symmetry", control = constant_control(subject_terms = FALSE),
             chains = 1)
    }, peer = function() {
      summary(nlme::gls(y ~ x1 * z + x2 + x3, d,
                        correlation = nlme::corCompSymm(form = ~ 1 | g)))$tTable[, 1:2]
    }))
  for (case in cases) {
    if (!is.null(case$needs) && !requireNamespace(case$needs, quietly = TRUE)) next
    set.seed(8)
    fit <- case$fit()
    peer <- case$peer()[c("x2", "x3"), 1:2]
    est <- colMeans(fit$constant)
    post_sd <- apply(fit$constant, 2, stats::sd)
    expect_true(all(abs(est - peer[, 1]) < 0.35 * peer[, 2]),
                label = sprintf("%s: means %s against %s (se %s)", case$name,
                                paste(signif(est, 4), collapse = ", "),
                                paste(signif(peer[, 1], 4), collapse = ", "),
                                paste(signif(peer[, 2], 3), collapse = ", ")))
    expect_true(all(abs(post_sd / peer[, 2] - 1) < 0.25),
                label = sprintf("%s: sds %s against se %s", case$name,
                                paste(signif(post_sd, 3), collapse = ", "),
                                paste(signif(peer[, 2], 3), collapse = ", ")))
  }
})

test_that("a probit model's constant coefficients agree with glm's on the latent scale", {
  skip_on_cran()
  d <- constant_data(600, seed = 12)
  set.seed(9)
  fit <- quorle(yb ~ x1 | z, data = d, constant = ~ x2, family = binomial(link = "probit"),
                control = constant_control(), chains = 1)
  peer <- coef(summary(stats::glm(yb ~ x1 * z + x2, stats::binomial("probit"), d)))["x2", ]
  # The posterior of a probit coefficient at n = 600 is close to normal around the maximum
  # likelihood estimate; tolerances as in the Gaussian cases (the latent draws add
  # autocorrelation: an effective sample size near 150, Monte Carlo error 0.08 se).
  expect_lt(abs(mean(fit$constant) - peer[1]), 0.35 * peer[2])
  expect_lt(abs(stats::sd(fit$constant) / peer[2] - 1), 0.25)
  p <- predict(fit, newdata = d[1:4, ])
  expect_true(all(p[, "fit"] > 0 & p[, "fit"] < 1))
})

test_that("a formula without | fits every coefficient constant, and every method handles it", {
  d <- constant_data(120)
  ctl <- quorle_control(n_draws = 60, n_burn = 40, convergence_warning = FALSE)
  set.seed(3)
  fit <- quorle(yi ~ x2 + f, data = d, control = ctl, chains = 1)
  expect_identical(fit$p, 0L)
  expect_identical(colnames(fit$constant), c("(Intercept)", "x2", "fb", "fc"))
  expect_null(fit$trees)
  cf <- coef(fit)
  expect_identical(dim(cf), c(120L, 4L))
  expect_equal(unname(cf[7, ]), unname(colMeans(fit$constant)))
  expect_named(fixef(fit), colnames(fit$constant))
  expect_identical(rownames(fixef(fit, intervals = TRUE)), colnames(fit$constant))
  # fits: the intercept absorbs the response's centre and the columns' means, draw by draw
  Xc <- stats::model.matrix(~ x2 + f, d)
  expect_equal(unname(fitted(fit)), unname(colMeans(fit$constant %*% t(Xc))), tolerance = 1e-8)
  expect_equal(unname(predict(fit, newdata = d[1:5, ])[, "fit"]), unname(fitted(fit)[1:5]),
               tolerance = 1e-8)
  expect_identical(dim(log_lik(fit)), c(60L, 120L))
  expect_identical(dim(posterior_predict(fit)), c(60L, 120L))
  expect_true(all(c("constant[(Intercept)]", "constant[x2]") %in%
                    posterior::variables(posterior::as_draws_df(fit))))
  expect_output(print(fit), "every coefficient constant")
  expect_output(print(summary(fit)), "Constant coefficients")
  expect_error(plot(fit), "every coefficient is constant")
  expect_error(modifier_importance(fit), "every coefficient is constant")
  # beside varying ones: their averages first, then the constant ones, with their intervals
  set.seed(5)
  both <- quorle(yi ~ x1 | z, data = d, constant = ~ x2, control = ctl, chains = 1)
  fe <- fixef(both, intervals = TRUE, level = 0.9)
  expect_identical(rownames(fe), c("(Intercept)", "x1", "x2"))
  expect_named(fixef(both), c("(Intercept)", "x1", "x2"))
  expect_equal(fe["x2", "lower"], unname(stats::quantile(both$constant, 0.05)))
  expect_equal(fe[1:2, "mean"], unname(colMeans(both$coef_average)))
  expect_error(quorle(yi ~ x2, data = d, constant = ~ x3, control = ctl, chains = 1),
               "already constant")
  expect_error(quorle(yi ~ 0 + x2, data = d, control = ctl,
                      chains = 1), "intercept cannot be removed")
  # every error model and family
  set.seed(4)
  cs <- quorle(y ~ x2, data = d, subject = ~ g, errors = "compound_symmetry", control = ctl,
               chains = 1)
  expect_identical(dim(cs$constant), c(60L, 2L))
  pr <- quorle(yb ~ x2, data = d, family = binomial(link = "probit"), control = ctl, chains = 1)
  expect_true(all(predict(pr)[, "fit"] > 0 & predict(pr)[, "fit"] < 1))
})

test_that("lme4's first example agrees with lmer", {
  skip_on_cran()
  skip_if_not_installed("lme4")
  data(sleepstudy, package = "lme4", envir = environment())
  set.seed(10)
  fit <- quorle(Reaction ~ Days, data = sleepstudy, random = ~ Days | Subject,
                control = quorle_control(n_draws = 2000, n_burn = 1000,
                                         convergence_warning = FALSE), chains = 1)
  peer <- lme4::lmer(Reaction ~ Days + (Days | Subject), sleepstudy)
  se <- sqrt(diag(as.matrix(stats::vcov(peer))))
  # The posterior mean of a fixed effect under weak priors is lmer's estimate up to the
  # difference between integrating and profiling the variance components, small here (18
  # subjects), and a Monte Carlo error near 0.03 se (effective sample size near 1,000 of 2,000
  # draws with the joint draw of the fixed and random effects); 0.25 se is the issue's target.
  expect_true(all(abs(fixef(fit) - lme4::fixef(peer)) < 0.25 * se),
              label = paste(signif(fixef(fit), 5), collapse = ", "))
})
