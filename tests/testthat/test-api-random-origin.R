# The random-effect prior sits on centred and scaled columns, so a fit does not depend on where a
# slope's covariate starts or on its units: moving t to a t + c (a > 0) changes neither the
# standardised covariates nor the centred and scaled random-effect columns, so under one seed
# the chain is the same draw for draw, and only the map back to the user's columns differs.

origin_data <- function(n_groups = 12, per = 6) {
  d <- data.frame(g = factor(rep(sprintf("g%02d", seq_len(n_groups)), each = per)),
                  t = rep(seq(0, 1, length.out = per), n_groups), z = runif(n_groups * per))
  b <- matrix(rnorm(2 * n_groups), n_groups) %*% diag(c(1, 0.6))
  gi <- as.integer(d$g)
  d$y <- 1 + 2 * d$t + b[gi, 1] + b[gi, 2] * d$t + rnorm(nrow(d), sd = 0.3)
  d$w <- runif(nrow(d), 0.5, 2)
  d$u <- 3 * d$t + 10
  d
}

test_that("moving and rescaling a random slope's covariate maps the same chain exactly", {
  set.seed(311)
  d <- origin_data()
  ctl <- quorle_control(n_trees = 5, n_draws = 40, n_burn = 40, convergence_warning = FALSE)
  # u = 3 t + 10: (1, u) = (1, t) M, so the effects on u are M^-1 those on t and the covariance
  # is M^-1 Sigma M^-T. Each case fits twice under one seed; the second may also move only the
  # random column while the covariate stays t (the centring move against the coefficient
  # functions must then find the same representation of the centred column).
  M <- matrix(c(1, 0, 10, 3), 2)
  Mi <- solve(M)
  cases <- list(
    list(name = "covariate and column", a = quote(quorle(y ~ t | z, data = d,
                                                         random = ~ 1 + t | g, control = ctl)),
         b = quote(quorle(y ~ u | z, data = d, random = ~ 1 + u | g, control = ctl))),
    list(name = "column only", a = quote(quorle(y ~ t | z, data = d, random = ~ 1 + t | g,
                                                control = ctl)),
         b = quote(quorle(y ~ t | z, data = d, random = ~ 1 + u | g, control = ctl))),
    list(name = "weighted", a = quote(quorle(y ~ t | z, data = d, random = ~ 1 + t | g,
                                             weights = w, control = ctl)),
         b = quote(quorle(y ~ u | z, data = d, random = ~ 1 + u | g, weights = w,
                          control = ctl))))
  for (case in cases) {
    set.seed(5)
    fa <- eval(case$a)
    set.seed(5)
    fb <- eval(case$b)
    expect_equal(unname(fitted(fb)), unname(fitted(fa)), tolerance = 1e-8, label = case$name)
    expect_equal(fb$sigma, fa$sigma, tolerance = 1e-8, label = case$name)
    ba <- fa$random$g$b
    bb <- fb$random$g$b
    mapped <- matrix(ba, ncol = 2) %*% t(Mi)
    expect_equal(unname(matrix(bb, ncol = 2)), unname(mapped), tolerance = 1e-8,
                 label = case$name)
    Sa <- fa$random$g$Sigma
    Sb <- fb$random$g$Sigma
    for (i in c(1, 40, 80)) {
      expect_equal(unname(Sb[i, , , 1]), unname(Mi %*% Sa[i, , , 1] %*% t(Mi)),
                   tolerance = 1e-8, label = paste(case$name, "Sigma draw", i))
    }
    # What a user sees at the population level is the same model too.
    new <- data.frame(t = c(0, 0.5, 1), z = 0.5, g = "g03")
    new$u <- 3 * new$t + 10
    expect_equal(unname(predict(fb, new)), unname(predict(fa, new)), tolerance = 1e-8,
                 label = case$name)
  }
})

# Orthodont's ages run from 8 to 14: under a prior on the uncentred columns the intercept's
# variance at age 0 followed the prior (posterior median sd 0.78, below lme's 95% interval,
# 1.01 to 5.75); now it is the data's.
test_that("Orthodont's variance components at age 0 agree with nlme::lme", {
  set.seed(313)
  orth <- as.data.frame(nlme::Orthodont)
  fit <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 + age | Subject,
                control = quorle_control(n_trees = 10, n_draws = 1000, n_burn = 500,
                                         convergence_warning = FALSE))
  ref <- nlme::lme(distance ~ age * Sex, random = ~ 1 + age | Subject, data = orth)
  re <- nlme::intervals(ref, which = "var-cov")$reStruct$Subject
  draws <- posterior::as_draws_df(fit)
  # Posterior medians inside lme's 95% intervals (as in the recovery check above): both fits
  # are the same model, their difference prior and Monte Carlo error.
  med <- c(median(draws[["sd[Subject:(Intercept)]"]]), median(draws[["sd[Subject:age]"]]),
           median(draws[["cor[Subject:(Intercept),age]"]]))
  expect_true(all(med > re[, "lower"] & med < re[, "upper"]),
              label = paste("medians", paste(round(med, 3), collapse = " "), "lme intervals",
                            paste(round(unlist(re[, c("lower", "upper")]), 3), collapse = " ")))
})
