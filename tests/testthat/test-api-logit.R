# Binomial outcomes with the logit link: the Polya-Gamma block, the family's inputs and outputs.

# The chain alternates the trees given the omegas (a weighted Gaussian regression on the working
# responses), a fresh binomial draw of the successes given the trees (exact), and the block under
# test: omega_i ~ PG(b_i, eta_i) with the working responses and the rows' scales after it. If
# that block keeps p(omega | y, trees) invariant, the trees' coefficients follow their prior,
# checked by events with known prior probabilities. A block with a wrong working response
# (kappa without the shift, say), a wrong tilt or scaled rows that lag behind the omegas hands the
# trees data that are not distributed as the model says, and moves those frequencies. Trials
# from 1 to 60 reach both the exact sums and the large-shape draw; the shifts differ by row.
test_that("the Polya-Gamma block of a logit outcome keeps the joint distribution", {
  set.seed(20270105)
  N <- 20
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  M <- 3L
  tau <- 0.5
  shift <- rep(c(-0.5, 0, 0.8, 0.3), length.out = N)
  trials <- rep(c(1L, 3L, 1L, 7L, 60L), length.out = N)
  args <- fit_args(as.numeric(rbinom(N, trials, 0.5)), X, Zc = Zc, nu = 0, lambda = 0, M = M,
                   tau = rep(tau, 2), nd = 40000L, burn = 1000L, save_trees = FALSE)
  for (learn in c(FALSE, TRUE)) {
    out <- call_fit_entry(args, "independent",
                          extra = list(redraw_errors = TRUE, family = "logit",
                                       learn_scales = learn),
                          data_extra = list(shift = shift, trials = trials))
    expect_null(out$sigma)
    out$sigma <- matrix(1, nrow(out$beta_train), 1)
    events <- geweke_events(out, 4, 1, M, tau, FALSE)
    events <- events[!grepl("^sigma2", names(events))]
    # With learnt scales the coefficients' prior is a scale mixture: only the sign events hold.
    if (learn) events <- events[grepl("sign", names(events))]
    # A bound on 50 batch means at a familywise one in a thousand, as for the probit block.
    expect_geweke_scores(events, sprintf("logit, learnt scales %s", learn))
  }
})

logit_control <- function(n_trees = 20, n_draws = 300, n_burn = 300, ...) {
  quorle_control(n_trees = n_trees, n_draws = n_draws, n_burn = n_burn,
                 convergence_warning = FALSE, ...)
}

simulate_logit <- function(n, eta = function(d) -0.4 + 0.8 * d$x, trials = 1, offset = 0) {
  d <- data.frame(x = rnorm(n), z = runif(n), w = runif(n), n = trials, off = offset)
  d$s <- stats::rbinom(n, d$n, stats::plogis(eta(d) + d$off))
  d$f <- d$n - d$s
  d$p <- d$s / d$n
  d
}

test_that("constant coefficients agree with glm's logistic fit, for every form of response", {
  set.seed(431)
  ones <- simulate_logit(3000)
  counts <- simulate_logit(1500, trials = sample(1:6, 1500, TRUE),
                           offset = rep(c(-0.5, 0.5), 750))
  cases <- list(
    list(formula = s ~ x | z + w, data = ones, ref = s ~ x, weights = NULL),
    list(formula = cbind(s, f) ~ x + offset(off) | z + w, data = counts,
         ref = cbind(s, f) ~ x + offset(off), weights = NULL),
    list(formula = p ~ x + offset(off) | z + w, data = counts, ref = p ~ x + offset(off),
         weights = counts$n))
  for (case in cases) {
    fit <- quorle(case$formula, data = case$data, family = binomial(),
                  weights = case$weights, control = logit_control(), chains = 1)
    ref <- suppressWarnings(glm(case$ref, family = binomial(), data = case$data,
                                weights = case$weights))
    se <- sqrt(diag(vcov(ref)))
    label <- deparse(case$formula)
    # As for the probit: the modifiers carry no signal, the posterior mean and the maximum-
    # likelihood estimate differ by O(1/n), and what remains is Monte Carlo error (about 0.1
    # posterior sd at an effective sample size of 100) and the trees' spurious variation over
    # the noise modifiers: three of glm's standard errors allow for both.
    expect_lt(max(abs(colMeans(coef(fit)) - coef(ref))), 3 * max(se), label = label)
    average_sd <- summary(fit)$coefficients$post_sd
    expect_true(all(abs(average_sd / se - 1) < 1 / 3),
                label = paste(label, "posterior sd / glm se:",
                              paste(round(average_sd / se, 2), collapse = " ")))
    # The same proportions and trials as glm keeps them.
    expect_equal(unname(fit$y), unname(ref$y), label = label)
  }
})

test_that("a logit fit's outputs are those of its draws on the link and response scales", {
  set.seed(432)
  d <- simulate_logit(400, trials = sample(1:4, 400, TRUE))
  fit <- quorle(cbind(s, f) ~ x | z, data = d, family = binomial(),
                newdata = d[1:5, ], control = logit_control(n_trees = 10, n_draws = 100,
                                                            n_burn = 100, keep_draws = TRUE),
                chains = 1)
  link <- predict(fit, type = "link", draws = TRUE)
  response <- predict(fit, type = "response", draws = TRUE)
  expect_equal(response, plogis(link))
  expect_equal(unname(fitted(fit)), unname(colMeans(response)))
  expect_true(all(fitted(fit) > 0 & fitted(fit) < 1))
  coefs <- predict(fit, d[1:5, ], type = "coefficients", draws = TRUE)
  expect_equal(unname(predict(fit, d[1:5, ], type = "link", draws = TRUE)),
               unname(coefs[, , 1] + sweep(coefs[, , 2], 2, d$x[1:5], "*")))
  # Residuals as glm() defines them, at the fit's own fitted probabilities.
  mu <- fitted(fit)
  p <- d$s / d$n
  expect_equal(unname(residuals(fit)), p - unname(mu))
  expect_equal(unname(residuals(fit, type = "pearson")),
               unname((p - mu) * sqrt(d$n) / sqrt(mu * (1 - mu))))
  ref <- glm(cbind(s, f) ~ x, family = binomial(), data = d)
  expect_equal(unname(QUORLE:::binomial_deviance_residuals(ref$y, fitted(ref), d$n)),
               unname(residuals(ref, type = "deviance")))
  dev <- residuals(fit, type = "deviance")
  expect_equal(unname(sign(dev)), sign(p - unname(mu)))
  # The pointwise log-likelihood is binomial at each draw's probabilities.
  ll <- log_lik(fit)
  expect_equal(dim(ll), c(100L, 400L))
  expect_equal(unname(ll[3, ]), dbinom(d$s, d$n, unname(response[3, ]), log = TRUE))
  # New responses are proportions of the rows' trials.
  yrep <- posterior_predict(fit, ndraws = 50)
  expect_equal(dim(yrep), c(50L, 400L))
  expect_true(all(abs(sweep(yrep, 2, d$n, "*") - round(sweep(yrep, 2, d$n, "*"))) < 1e-9))
  expect_match(paste(capture.output(print(fit)), collapse = "\n"), "Binomial outcome, logit link")
  expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"), "log-odds scale")
  expect_identical(family(fit)$link, "logit")
  path <- tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_identical(predict(back, d[1:5, ], type = "response"),
                   predict(fit, d[1:5, ], type = "response"))
})

test_that("bad binomial responses are refused in the user's terms", {
  set.seed(433)
  d <- simulate_logit(60, trials = 3)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  d$neg <- d$f
  d$neg[c(4, 9)] <- -1
  d$half <- d$s
  d$half[7] <- 1.5
  d$none <- 0
  bad <- list(
    list(quote(quorle(cbind(s, neg) ~ x | z, data = d, family = binomial(), control = ctl,
                      chains = 1)),
         "failures must be whole numbers of at least 0, but rows 4, 9 are not"),
    list(quote(quorle(cbind(half, f) ~ x | z, data = d, family = binomial(), control = ctl,
                      chains = 1)),
         "successes must be whole numbers of at least 0, but row 7 is not"),
    list(quote(quorle(cbind(s, none) ~ x | z, data = transform(d, s = 0 * s + 1),
                      family = binomial(), control = ctl, chains = 1)),
         "Every trial is a success"),
    list(quote(quorle(I(s / 2) ~ x | z, data = d, family = binomial(), weights = rep(2, 60),
                      control = ctl, chains = 1)),
         "outside \\[0, 1\\]"),
    list(quote(quorle(p ~ x | z, data = d, family = binomial(), control = ctl, chains = 1)),
         "needs the number of trials of each row as `weights`"),
    list(quote(quorle(p ~ x | z, data = d, family = binomial(), weights = rep(2, 60),
                      control = ctl, chains = 1)),
         "must be a whole number of successes"),
    list(quote(quorle(p ~ x | z, data = d, family = binomial(), weights = rep(2.5, 60),
                      control = ctl, chains = 1)),
         "whole numbers of at least 1"),
    list(quote(quorle(cbind(s, f) ~ x | z, data = d, family = binomial(), weights = d$n,
                      control = ctl, chains = 1)),
         "`weights` are not used with a response cbind"),
    list(quote(quorle(I(s > 5) ~ x | z, data = d, family = binomial(), control = ctl, chains = 1)),
         "is 0 for every observation"),
    list(quote(quorle(cbind(s, f) ~ x | z, data = d, family = binomial(), subject = ~ n,
                      errors = "compound_symmetry", control = ctl, chains = 1)),
         "family = binomial\\(\\) \\(the logit link\\) fits independent errors only"),
    list(quote(quorle(cbind(s, f) ~ x | z, data = transform(d, g = factor(rep(1:6, 10))),
                      family = binomial(), random = ~ 1 | g, control = ctl, chains = 1)),
         "without `random` .*: binomial\\(link = \"probit\"\\) takes both"),
    list(quote(quorle(s ~ x | z, data = transform(d, g = factor(rep(1:6, 10))),
                      family = "negbin", random = ~ 1 | g, control = ctl, chains = 1)),
         "The negative-binomial family fits independent errors only"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  # Successes above the trials cannot be written as cbind(successes, failures); as proportions
  # they are above 1, refused above. The chain refuses them too, naming the row.
  X <- cbind(1, d$x)
  args <- fit_args(c(5, d$s[-1]), X, Zc = matrix(d$z, ncol = 1), nu = 0, lambda = 0, M = 2L,
                   tau = c(0.5, 0.5), nd = 5L, burn = 5L, save_trees = FALSE)
  expect_error(call_fit_entry(args, extra = list(family = "logit"),
                              data_extra = list(trials = rep(3L, 60))),
               "row 1 has 5 of 3")
})

test_that("intercept-only fits of the logistic families recover the overall rate", {
  # Without covariates the chain has no covariate matrix of its own: the rows' scales must still
  # reach the intercept's trees. With no signal in the modifiers the mean fitted probability
  # (or count) is the observed rate within 4 binomial (or negative-binomial) standard errors of
  # the mean over 300 rows.
  set.seed(434)
  d <- data.frame(z = runif(300), g = factor(sample(letters[1:3], 300, TRUE)))
  d$y <- rbinom(300, 1, 0.3)
  d$count <- rnbinom(300, size = 2, mu = 3)
  ctl <- logit_control(n_trees = 10, n_draws = 200, n_burn = 200)
  for (modifier in c("z", "g")) {
    fit <- quorle(stats::as.formula(paste("y ~ 1 |", modifier)), data = d, family = binomial(),
                  control = ctl, chains = 1)
    expect_lt(abs(mean(fitted(fit)) - mean(d$y)), 4 * sqrt(0.3 * 0.7 / 300), label = modifier)
    fit <- quorle(stats::as.formula(paste("count ~ 1 |", modifier)), data = d,
                  family = "negbin", control = ctl, chains = 1)
    expect_lt(abs(mean(fitted(fit)) - mean(d$count)), 4 * sqrt((3 + 9 / 2) / 300),
              label = modifier)
  }
})

test_that("pp_check's default plot takes the proportions of several trials", {
  skip_if_not_installed("bayesplot")
  set.seed(435)
  d <- simulate_logit(100, trials = sample(1:4, 100, TRUE))
  ctl <- logit_control(n_trees = 5, n_draws = 30, n_burn = 30)
  # bayesplot's bars need whole numbers: 0/1 rows get them, proportions a density overlay.
  for (formula in list(cbind(s, f) ~ x | z, I(as.numeric(s > 0)) ~ x | z)) {
    fit <- quorle(formula, data = d, family = binomial(), control = ctl)
    expect_s3_class(bayesplot::pp_check(fit, ndraws = 10), "ggplot")
  }
})
