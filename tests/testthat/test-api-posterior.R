# Posterior draws for model checking and comparison: posterior_epred/linpred/predict, log_lik,
# loo, simulate and pp_check, for Gaussian and binary outcomes under both error models.

posterior_control <- function() {
  quorle_control(n_trees = 10, n_draws = 150, n_burn = 150, convergence_warning = FALSE)
}

# A Gaussian fit with weights under each error model (weights exercise the sigma^2 / w scaling).
gaussian_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      set.seed(2601)
      df <- api_data(80)
      df$w <- runif(80, 0.5, 2)
      fits <<- list(
        independent = quorle(y ~ x1 | z + g, data = df, weights = w,
                             control = posterior_control(), chains = 1),
        compound_symmetry = quorle(y ~ x1 | z + g, data = df, weights = w, subject = ~ id,
                                   errors = "compound_symmetry", control = posterior_control(),
                                   chains = 1),
        data = df)
    }
    fits
  }
})

test_that("the rstantools generics are exported and the draws have one named column per row", {
  fits <- gaussian_fits()
  for (name in c("posterior_predict", "posterior_epred", "posterior_linpred", "log_lik")) {
    expect_true(name %in% getNamespaceExports("QUORLE"), info = name)
    expect_identical(get(name, envir = asNamespace("QUORLE")),
                     get(name, envir = asNamespace("rstantools")), info = name)
  }
  fit <- fits$independent
  D <- 150L
  rows <- rownames(fits$data)
  for (draws in list(posterior_epred(fit), posterior_linpred(fit), posterior_predict(fit),
                     log_lik(fit))) {
    expect_identical(dim(draws), c(D, 80L))
    expect_identical(colnames(draws), rows)
  }
  # The posterior mean of the expected response is the fit's own pointwise mean, made by the
  # chain; the draws here are re-evaluated from the stored trees.
  expect_equal(colMeans(posterior_epred(fit)), fitted(fit), tolerance = 1e-10)
  new <- fits$data[1:5, ]
  expect_identical(dim(posterior_epred(fit, newdata = new)), c(D, 5L))
  expect_identical(posterior_epred(fit, newdata = new), predict(fit, new, draws = TRUE))
  set.seed(1)
  picked <- posterior_epred(fit, ndraws = 20)
  set.seed(1)
  expect_identical(picked, posterior_epred(fit)[sort(sample.int(D, 20)), ])
})

test_that("Gaussian new responses have the error model's variance and within-subject correlation", {
  fits <- gaussian_fits()
  w <- fits$data$w
  for (errors in c("independent", "compound_symmetry")) {
    fit <- fits[[errors]]
    sigma <- as.vector(fit$sigma[fit$kept, ])
    set.seed(7)
    yrep <- posterior_predict(fit)
    z <- sweep((yrep - posterior_epred(fit)) / sigma, 2, sqrt(w), "*")
    # 150 x 80 = 12,000 standardised errors: the mean's standard error is about 0.009 (the
    # draws of a subject are correlated under compound symmetry, which at most doubles it for
    # rho near 0.3), so 0.05 is over 5 standard errors; the variance's is about 0.013.
    expect_lt(abs(mean(z)), 0.05)
    expect_lt(abs(mean(z^2) - 1), 0.07)
    # Products of two errors of one subject: mean rho under compound symmetry, 0 otherwise. 120
    # pairs per draw, 18,000 products of sd about 1.1, correlated within a subject: 0.05 is
    # several standard errors.
    first <- seq(1, 80, by = 4)
    products <- z[, first] * z[, first + 1] + z[, first + 2] * z[, first + 3]
    target <- if (errors == "independent") 0 else mean(fit$rho[fit$kept, ])
    expect_lt(abs(mean(products) / 2 - target), 0.05, label = errors)
  }
})

test_that("log_lik is the normal density per row, and per subject its joint density", {
  fits <- gaussian_fits()
  df <- fits$data
  fit <- fits$independent
  mu <- posterior_epred(fit)
  sigma <- as.vector(fit$sigma[fit$kept, ])
  ll <- log_lik(fit)
  for (s in c(1, 75, 150)) {
    expect_equal(ll[s, ], dnorm(df$y, mu[s, ], sigma[s] / sqrt(df$w), log = TRUE),
                 tolerance = 1e-10, ignore_attr = TRUE)
  }
  fit <- fits$compound_symmetry
  mu <- posterior_epred(fit)
  sigma <- as.vector(fit$sigma[fit$kept, ])
  rho <- as.vector(fit$rho[fit$kept, ])
  ll <- log_lik(fit, by = "subject")
  expect_identical(dim(ll), c(150L, 20L))
  expect_identical(colnames(ll), as.character(1:20))
  # The dense multivariate normal density, covariance sigma^2 W^-1/2 ((1 - rho) I + rho J) W^-1/2.
  for (s in c(1, 150)) {
    for (subject in c(1, 13)) {
      rows <- which(df$id == subject)
      m <- length(rows)
      V <- sigma[s]^2 * ((1 - rho[s]) * diag(m) + rho[s]) / sqrt(outer(df$w[rows], df$w[rows]))
      r <- df$y[rows] - mu[s, rows]
      dense <- -0.5 * (m * log(2 * pi) + determinant(V)$modulus + sum(r * solve(V, r)))
      expect_equal(unname(ll[s, subject]), as.numeric(dense), tolerance = 1e-10)
    }
  }
})

test_that("loo runs by observation or by subject, with the chains' relative efficiencies", {
  skip_if_not_installed("loo")
  fits <- gaussian_fits()
  by <- list(independent = "observation", compound_symmetry = "subject")
  for (errors in c("independent", "compound_symmetry")) {
    # 150 draws of a flexible model leave some Pareto k above 0.7: loo warns, rightly.
    res <- suppressWarnings(loo::loo(fits[[errors]], by = by[[errors]]))
    expect_s3_class(res, "psis_loo")
    expect_identical(nrow(res$pointwise), if (errors == "independent") 80L else 20L)
    expect_true(all(is.finite(res$estimates)))
    expect_equal(res$estimates["elpd_loo", "Estimate"], sum(res$pointwise[, "elpd_loo"]))
  }
  # Leaving out a whole subject loses more than leaving out one of its observations.
  by_subject <- suppressWarnings(loo::loo(fits$compound_symmetry, by = "subject"))
  expect_lt(by_subject$estimates["elpd_loo", "Estimate"],
            sum(colMeans(log_lik(fits$compound_symmetry, by = "subject"))))
})

test_that("binary fits: probabilities, probit draws, Bernoulli responses and their log_lik", {
  set.seed(2602)
  d <- simulate_probit(150, eta = function(d) -0.2 + 1.2 * d$x * d$z)
  fit <- quorle(y ~ x | z, data = d, family = binomial(link = "probit"),
                control = posterior_control(), chains = 1)
  p <- posterior_epred(fit)
  eta <- posterior_linpred(fit)
  expect_equal(stats::pnorm(eta), p, tolerance = 1e-12)
  expect_identical(posterior_linpred(fit, transform = TRUE), p)
  expect_equal(exp(log_lik(fit)), ifelse(rep(d$y, each = 150) == 1, p, 1 - p),
               tolerance = 1e-10, ignore_attr = TRUE)
  set.seed(3)
  yrep <- posterior_predict(fit)
  expect_true(all(yrep %in% c(0, 1)))
  # 150 Bernoulli draws per row, averaged over 150 rows: the mean differs from that of p by less
  # than 5 standard errors, sqrt(0.25 / 22,500) = 0.0033 each.
  expect_lt(abs(mean(yrep) - mean(p)), 0.017)
  new <- d[1:4, ]
  expect_identical(dim(posterior_predict(fit, newdata = new)), c(150L, 4L))
  expect_error(posterior_predict(fit, newdata = new, weights = 2), "`weights` apply to a Gaussian")
})

test_that("a binary subject's log-likelihood integrates over the shared latent effect", {
  # Against adaptive quadrature of the same one-dimensional integral, split at the points where
  # the factors step (b = -eta / sqrt(rho)) so that it cannot miss them, for correlations from
  # weak to nearly 1. The trapezoid rule converges geometrically on this smooth integrand; 1e-8
  # leaves room for the reference's own error (rel.tol 1e-12). A fixed 64-node Gauss-Hermite rule
  # was off by 1e-3 to 4e-2 at rho 0.9 and 0.95 here.
  reference <- function(eta, y, rho) {
    f <- function(b) {
      vapply(b, function(bb) prod(pnorm((2 * y - 1) * (eta + sqrt(rho) * bb) / sqrt(1 - rho))),
             0) * dnorm(b)
    }
    breaks <- sort(unique(c(-12, pmin(pmax(-eta / sqrt(rho), -12), 12), 12)))
    pieces <- vapply(seq_len(length(breaks) - 1), function(k) {
      integrate(f, breaks[k], breaks[k + 1], rel.tol = 1e-12, abs.tol = 0,
                subdivisions = 2000)$value
    }, 0)
    log(sum(pieces))
  }
  set.seed(2603)
  eta <- matrix(rnorm(2 * 7), 2, 7)
  y <- c(1, 0, 1, 1, 0, 0, 1)
  subject <- c(0L, 0L, 0L, 1L, 1L, 1L, 1L)
  for (rho in c(0.05, 0.5, 0.9, 0.95, 0.99)) {
    object <- list(rho = matrix(rho, 2, 1), kept = 1:2, subject = subject,
                   subject_levels = c("a", "b"))
    ll <- QUORLE:::binary_subject_log_lik(object, eta, y)
    expect_identical(colnames(ll), c("a", "b"))
    for (s in 1:2) {
      for (g in 0:1) {
        rows <- which(subject == g)
        expect_equal(unname(ll[s, g + 1]), reference(eta[s, rows], y[rows], rho),
                     tolerance = 1e-8,
                     label = sprintf("rho %.2f, draw %d, subject %d", rho, s, g))
      }
    }
  }
  # With rho near 0 the subject's probability is the product of its observations' probabilities.
  object <- list(rho = matrix(1e-10, 2, 1), kept = 1:2, subject = subject,
                 subject_levels = c("a", "b"))
  independent <- t(rowsum(t(pnorm(sweep(eta, 2, 2 * y - 1, "*"), log.p = TRUE)), subject))
  expect_equal(QUORLE:::binary_subject_log_lik(object, eta, y), independent,
               tolerance = 1e-6, ignore_attr = TRUE)
})

test_that("binary compound-symmetry fits give per-subject log_lik, loo and correlated replicates", {
  skip_if_not_installed("loo")
  set.seed(2604)
  d <- simulate_probit_subjects(40, 4, s2 = 1)
  fit <- quorle(y ~ x | z, data = d, family = binomial(link = "probit"), subject = ~ id,
                errors = "compound_symmetry", control = posterior_control(), chains = 1)
  ll <- log_lik(fit, by = "subject")
  expect_identical(dim(ll), c(150L, 40L))
  expect_true(all(ll < 0))
  res <- suppressWarnings(loo::loo(fit, by = "subject"))  # Pareto k warnings of a short chain
  expect_identical(nrow(res$pointwise), 40L)
  expect_true(all(is.finite(res$estimates)))
  # Replicates keep the subjects' dependence: the share of subjects whose four outcomes agree is
  # well above that of independent Bernoulli draws with the same probabilities.
  set.seed(5)
  yrep <- posterior_predict(fit)
  p <- posterior_epred(fit)
  agree <- function(y) mean(tapply(y, d$id, function(v) all(v == v[1])))
  replicated <- mean(apply(yrep, 1, agree))
  independent <- mean(apply(p, 1, function(pr) agree(runif(length(pr)) < pr)))
  expect_gt(replicated, independent + 0.05)
})

test_that("simulate() follows the stats convention for seeds and returns named columns", {
  fit <- gaussian_fits()$compound_symmetry
  set.seed(11)
  before <- .Random.seed
  a <- simulate(fit, nsim = 3, seed = 99)
  expect_identical(.Random.seed, before)
  expect_identical(simulate(fit, nsim = 3, seed = 99), a)
  expect_s3_class(a, "data.frame")
  expect_identical(names(a), c("sim_1", "sim_2", "sim_3"))
  expect_identical(rownames(a), rownames(gaussian_fits()$data))
  expect_identical(attr(a, "seed")[1], 99)
  # More simulations than kept draws reuse draws.
  expect_identical(ncol(simulate(fit, nsim = 200)), 200L)
})

test_that("pp_check draws for Gaussian and binary fits", {
  skip_if_not_installed("bayesplot")
  fit <- gaussian_fits()$independent
  pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  set.seed(8)
  p <- bayesplot::pp_check(fit)
  expect_s3_class(p, "ggplot")
  expect_no_error(print(p))
  expect_s3_class(bayesplot::pp_check(fit, type = "stat", stat = "sd"), "ggplot")
  set.seed(9)
  d <- simulate_probit(80)
  binary <- quorle(y ~ x | z, data = d, family = binomial(link = "probit"),
                   control = tiny_control(), chains = 1)
  expect_no_error(print(bayesplot::pp_check(binary)))
})

test_that("bad arguments are errors that name them", {
  fit <- gaussian_fits()$independent
  new <- gaussian_fits()$data[1:3, ]
  cases <- list(
    list(quote(posterior_epred(fit, ndraws = 500)), "`ndraws` (500) exceeds the 150 kept"),
    list(quote(posterior_epred(fit, ndraws = 0)), "`ndraws`"),
    list(quote(posterior_linpred(fit, transform = "yes")), "`transform`"),
    list(quote(posterior_predict(fit, foo = 1)), "posterior_predict() does not use `foo`"),
    list(quote(log_lik(fit, newdata = new)), "log_lik() does not use `newdata`"),
    list(quote(posterior_predict(fit, subject = 1:80)), "`subject` and `weights` apply to"),
    list(quote(posterior_epred(fit, subject = 1:80)), "`subject` needs `newdata`"),
    list(quote(simulate(fit, nsim = -1)), "`nsim`"),
    list(quote(simulate(fit, bar = 2)), "simulate() does not use `bar`"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  skip_if_not_installed("bayesplot")
  expect_error(bayesplot::pp_check(fit, type = "nonsense"), "`type` must name a bayesplot")
})

test_that("loo() of a fit with one draw per chain says that it needs more draws", {
  skip_if_not_installed("loo")
  set.seed(11)
  df <- api_data(40)
  one <- quorle_control(n_trees = 5, n_draws = 1, n_burn = 10, convergence_warning = FALSE)
  for (chains in 1:2) {
    fit <- quorle(y ~ x1 | z, data = df, control = one, chains = chains)
    expect_error(loo::loo(fit), "kept 1 draw per chain: refit with more draws", fixed = TRUE)
    expect_error(loo::loo(fit, r_eff = rep(1, 40)), "refit with more draws", fixed = TRUE)
  }
})
