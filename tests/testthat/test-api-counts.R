# Counts with a negative-binomial likelihood under the log link, the size learnt.

# The chain alternates the trees given the omegas, a fresh negative-binomial draw of the counts
# given the trees and the size (gamma-Poisson, exact), and the block under test: the size by its
# random walk on log r with the omegas integrated out, then omega_i ~ PG(y_i + r, eta_i - log r)
# with the working responses and the rows' scales. If the block keeps p(r, omega | y, trees)
# invariant, the size follows its prior (1 / sqrt(r) half-Cauchy: quartiles 1 / tan(3 pi / 8)^2,
# 1 and 1 / tan(pi / 8)^2) and the coefficients theirs. A size step whose likelihood, prior or
# Jacobian is off, or omegas of the wrong shape, moves those frequencies. The walk's step is
# tuned during the warm-up only. Shifts differ by row, so that the means range over e^-1 to e^2.
test_that("the negative binomial's size and Polya-Gamma block keep the joint distribution", {
  set.seed(20270106)
  N <- 20
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  M <- 3L
  tau <- 0.5
  shift <- rep(c(-1, 0, 2, 0.5), length.out = N)
  args <- fit_args(as.numeric(rpois(N, 3)), X, Zc = Zc, nu = 0, lambda = 0, M = M,
                   tau = rep(tau, 2), nd = 40000L, burn = 1000L, save_trees = FALSE)
  out <- call_fit_entry(args, "independent", extra = list(redraw_errors = TRUE, family = "negbin"),
                        data_extra = list(shift = shift))
  expect_null(out$sigma)
  kept <- seq_len(dim(out$beta_train)[1])
  size <- out$size[nrow(out$size) - rev(kept) + 1, 1]
  q <- 1 / tan(c(3, 2, 1) * pi / 8)^2
  out$sigma <- matrix(1, nrow(out$beta_train), 1)
  events <- geweke_events(out, 4, 1, M, tau, FALSE)
  events <- events[!grepl("^sigma2", names(events))]
  events$size_q1 <- list(hit = size < q[1], prob = 0.25)
  events$size_q2 <- list(hit = size < q[2], prob = 0.5)
  events$size_q3 <- list(hit = size < q[3], prob = 0.75)
  # A bound on 50 batch means at a familywise one in a thousand, as for the other blocks.
  expect_geweke_scores(events, "negative binomial")
})

simulate_counts <- function(n, size = 2, eta = function(d) 0.5 + 0.4 * d$x) {
  d <- data.frame(x = rnorm(n), z = runif(n), w = runif(n), t = runif(n, 0.5, 2))
  d$y <- stats::rnbinom(n, size = size, mu = d$t * exp(eta(d)))
  d
}

test_that("constant coefficients and the size agree with MASS::glm.nb", {
  skip_if_not_installed("MASS")
  set.seed(441)
  d <- simulate_counts(3000)
  fit <- quorle(y ~ x + offset(log(t)) | z + w, data = d, family = "negbin",
                control = quorle_control(n_trees = 20, n_draws = 300, n_burn = 300,
                                         convergence_warning = FALSE), chains = 1)
  ref <- MASS::glm.nb(y ~ x + offset(log(t)), data = d)
  se <- sqrt(diag(vcov(ref)))
  # As for the binomial families: the modifiers carry no signal, the posterior mean and the
  # maximum-likelihood estimate differ by O(1/n), and Monte Carlo error and the trees' spurious
  # variation over the noise modifiers remain: three of glm.nb's standard errors allow for both.
  expect_lt(max(abs(colMeans(coef(fit)) - coef(ref))), 3 * max(se))
  # The size: its posterior mean within three of glm.nb's standard errors of theta.
  size <- mean(fit$size[fit$kept, ])
  expect_lt(abs(size - ref$theta), 3 * ref$SE.theta)
  # Outputs on the count scale: fitted means, deviance residuals as glm.nb's at its own means,
  # the log-likelihood and new counts.
  expect_true(all(fitted(fit) > 0))
  at_ref <- fit
  at_ref$size[] <- ref$theta
  expect_equal(unname(QUORLE:::family_record("negbin")$deviance(at_ref, d$y, fitted(ref))),
               unname(residuals(ref, type = "deviance")), tolerance = 1e-8)
  ll <- log_lik(fit)
  expect_equal(dim(ll), c(300L, 3000L))
  expect_lt(abs(sum(colMeans(ll)) - as.numeric(logLik(ref))), 20)
  yrep <- posterior_predict(fit, ndraws = 20)
  expect_true(all(yrep >= 0 & yrep == round(yrep)))
  expect_match(paste(capture.output(print(summary(fit))), collapse = "\n"), "rate ratio")
})

test_that("bad counts and families are refused in the user's terms", {
  set.seed(442)
  d <- simulate_counts(40)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  d$neg <- d$y
  d$neg[c(3, 8)] <- -1
  d$half <- d$y + 0.5 * (seq_len(40) == 5)
  bad <- list(
    list(quote(quorle(neg ~ x | z, data = d, family = "negbin", control = ctl, chains = 1)),
         "whole numbers of at least 0, but rows 3, 8 are not"),
    list(quote(quorle(half ~ x | z, data = d, family = "negbin", control = ctl, chains = 1)),
         "whole numbers of at least 0, but row 5 is not"),
    list(quote(quorle(I(0 * y) ~ x | z, data = d, family = "negbin", control = ctl, chains = 1)),
         "0 for every observation"),
    list(quote(quorle(y ~ x | z, data = d, family = "negbin", weights = rep(2, 40),
                      control = ctl, chains = 1)),
         "`weights` are not used with counts"),
    list(quote(quorle(y ~ x | z, data = d, family = poisson(), control = ctl, chains = 1)),
         "does not fit poisson\\(\\) yet"),
    list(quote(quorle(y ~ x | z, data = d, family = MASS::negative.binomial(2, link = "sqrt"),
                      control = ctl, chains = 1)),
         "log link, not the sqrt link"))
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  # mgcv's and MASS's spellings name the same family.
  for (family in list(mgcv::nb(), MASS::negative.binomial(3))) {
    expect_identical(QUORLE:::resolve_family(family), "negbin")
  }
})

test_that("prediction intervals of counts and proportions are posterior-predictive", {
  set.seed(443)
  d <- simulate_counts(1500)
  fresh <- simulate_counts(600)
  ctl <- quorle_control(n_trees = 10, n_draws = 300, n_burn = 300, convergence_warning = FALSE)
  fit <- quorle(y ~ x + offset(log(t)) | z, data = d, family = "negbin", control = ctl, chains = 1)
  pred <- predict(fit, fresh, interval = "prediction")
  expect_equal(pred[, "fit"], predict(fit, fresh)[, "fit"])
  expect_true(all(pred[, "lower"] == round(pred[, "lower"]) & pred[, "lower"] >= 0))
  covered <- mean(fresh$y >= pred[, "lower"] & fresh$y <= pred[, "upper"])
  # 95% intervals of new counts: 600 fresh rows give a binomial sd of 0.009 for the coverage;
  # intervals of a discrete law can only cover at least their level, so the coverage must lie
  # above 0.95 less 3 sds and below 0.995.
  expect_gt(covered, 0.95 - 3 * sqrt(0.95 * 0.05 / 600))
  expect_lt(covered, 0.995)
  # Binomial proportions of the trials given as weights.
  b <- data.frame(x = rnorm(400), z = runif(400))
  b$y <- rbinom(400, 1, plogis(0.3 * b$x))
  logit <- quorle(y ~ x | z, data = b, family = binomial(), control = ctl, chains = 1)
  new <- predict(logit, b[1:20, ], interval = "prediction", weights = rep(8, 20), draws = TRUE)
  expect_true(all(abs(new * 8 - round(new * 8)) < 1e-9 & new >= 0 & new <= 1))
  expect_error(predict(fit, fresh[1:3, ], interval = "prediction", weights = rep(2, 3)),
               "weights")
})
