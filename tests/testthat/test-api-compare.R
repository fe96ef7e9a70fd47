# Model comparison: the unit of the pointwise log-likelihood, loo_compare() on fits, kfold(),
# the R-squared and the diagnostics bayesplot reads.

compare_control <- function(n_draws = 150) {
  quorle_control(n_trees = 10, n_draws = n_draws, n_burn = 150, convergence_warning = FALSE)
}

compare_fits <- local({
  fits <- NULL
  function() {
    if (is.null(fits)) {
      set.seed(4601)
      df <- api_data(80)
      df$w <- runif(80, 0.5, 2)
      df$x1 <- df$x1 + rnorm(20)[df$id]  # a subject effect for the random slopes to find
      fits <<- list(
        data = df,
        independent = quorle(y ~ x1 | z + g, data = df, chains = 1, control = compare_control()),
        cs = quorle(y ~ x1 | z + g, data = df, weights = w, subject = ~ id,
                    errors = "compound_symmetry", chains = 1, control = compare_control()),
        re = quorle(y ~ x1 | z + g, data = df, weights = w, random = ~ 1 + x1 | id,
                    chains = 1, control = compare_control()))
    }
    fits
  }
})

dense_normal <- function(r, V) {
  -0.5 * (length(r) * log(2 * pi) + as.numeric(determinant(V)$modulus) + sum(r * solve(V, r)))
}

test_that("under compound symmetry each observation's density is given its subject's others", {
  fits <- compare_fits()
  fit <- fits$cs
  df <- fits$data
  mu <- posterior_epred(fit)
  sigma <- as.vector(fit$sigma[fit$kept, ])
  rho <- as.vector(fit$rho[fit$kept, ])
  ll <- log_lik(fit)
  expect_identical(dim(ll), c(150L, 80L))
  expect_identical(colnames(ll), rownames(df))
  # The conditional of one coordinate of the dense normal, covariance sigma^2 W^-1/2 R W^-1/2.
  for (s in c(1, 150)) {
    for (subject in c(2, 17)) {
      rows <- which(df$id == subject)
      V <- sigma[s]^2 * ((1 - rho[s]) * diag(length(rows)) + rho[s]) /
        sqrt(outer(df$w[rows], df$w[rows]))
      r <- unname(df$y[rows] - mu[s, rows])
      for (k in seq_along(rows)) {
        centre <- V[k, -k] %*% solve(V[-k, -k], r[-k])
        spread <- sqrt(V[k, k] - V[k, -k] %*% solve(V[-k, -k], V[-k, k]))
        expect_equal(unname(ll[s, rows[k]]), as.numeric(dnorm(r[k], centre, spread, log = TRUE)),
                     tolerance = 1e-10)
      }
    }
  }
  expect_identical(dim(log_lik(fit, by = "subject")), c(150L, 20L))
})

test_that("binary outcomes under compound symmetry: an observation given its subject's other", {
  set.seed(4602)
  d <- simulate_probit_subjects(30, 2, s2 = 1)
  fit <- quorle(y ~ x | z, data = d, family = binomial(link = "probit"), subject = ~ id,
                errors = "compound_symmetry", chains = 1, control = compare_control())
  ll <- log_lik(fit)
  joint <- log_lik(fit, by = "subject")
  eta <- posterior_linpred(fit)
  # With two observations per subject p(y1 | y2) = p(y1, y2) / p(y2), and the marginal of one
  # binary outcome is Phi(+-eta): its latent error has variance 1 whatever rho is.
  sign <- 2 * d$y - 1
  other <- ifelse(seq_len(nrow(d)) %% 2 == 1, seq_len(nrow(d)) + 1, seq_len(nrow(d)) - 1)
  marginal_other <- pnorm(sweep(eta[, other], 2, sign[other], "*"), log.p = TRUE)
  expect_equal(unname(ll), unname(joint[, d$id] - marginal_other), tolerance = 1e-8)
})

test_that("with random effects by = \"subject\" integrates each subject's effects out", {
  fits <- compare_fits()
  fit <- fits$re
  df <- fits$data
  expect_identical(dim(log_lik(fit)), c(150L, 80L))
  ll <- log_lik(fit, by = "subject")
  expect_identical(dim(ll), c(150L, 20L))
  expect_identical(log_lik(fit, by = "id"), ll)
  # The dense marginal: y_s ~ N(mu_s - Z_s b_s, sigma^2 W^-1 + Z_s Sigma Z_s').
  mu <- posterior_epred(fit)
  b <- fit$random$id$b
  sigma <- as.vector(fit$sigma[fit$kept, ])
  Sigma <- fit$random$id$Sigma
  for (s in c(3, 120)) {
    S <- Sigma[fit$kept, , , 1][s, , ]
    for (subject in c(1, 9)) {
      rows <- which(df$id == subject)
      Z <- cbind(1, df$x1[rows])
      level <- match(as.character(subject), fit$random$id$levels)
      fixed <- mu[s, rows] - as.vector(Z %*% b[s, level, ])
      V <- sigma[s]^2 * diag(1 / df$w[rows]) + Z %*% S %*% t(Z)
      expect_equal(unname(ll[s, as.character(subject)]), dense_normal(df$y[rows] - fixed, V),
                   tolerance = 1e-9)
    }
  }
  expect_error(log_lik(fits$independent, by = "subject"), "has none")
  expect_error(log_lik(fit, by = "batch"), "grouping factors \"id\"")
})

test_that("loo_compare() takes fits and compares any two fits of the same data", {
  skip_if_not_installed("loo")
  fits <- compare_fits()
  for (by in c("observation", "subject")) {
    cmp <- suppressWarnings(loo::loo_compare(fits$cs, fits$re, by = by))
    expect_setequal(rownames(cmp), c("fits$cs", "fits$re"))
    expect_equal(unname(cmp[1, "elpd_diff"]), 0)
    # Its differences are those of the two loo() estimates.
    loos <- suppressWarnings(list(cs = loo::loo(fits$cs, by = by), re = loo::loo(fits$re, by = by)))
    est <- vapply(loos, function(l) l$estimates["elpd_loo", "Estimate"], 0)
    expect_equal(unname(cmp[2, "elpd_diff"]), unname(min(est) - max(est)), tolerance = 1e-10)
  }
  # Subjects pair by label, not by the order of their levels: a grouping factor whose levels
  # run the other way gives the same columns in the same order.
  df <- fits$data
  df$id_factor <- factor(df$id, levels = rev(unique(df$id)))
  re <- quorle(y ~ x1 | z + g, data = df, random = ~ 1 | id_factor, chains = 1, control = compare_control())
  expect_identical(colnames(log_lik(re, by = "subject")), as.character(unique(df$id)))
  expect_identical(colnames(log_lik(fits$cs, by = "subject")), as.character(unique(df$id)))
  cs_other <- quorle(y ~ x1 | z + g, data = df, subject = ~ rev(id),
                     errors = "compound_symmetry", chains = 1, control = compare_control())
  expect_error(suppressWarnings(loo::loo_compare(fits$cs, cs_other, by = "subject")),
               "units differ")
  cmp <- suppressWarnings(loo::loo_compare(fits$independent, fits$cs, model_names = c("a", "b")))
  expect_setequal(rownames(cmp), c("a", "b"))
  other <- fits$data[1:60, ]
  small <- quorle(y ~ x1 | z, data = other, chains = 1, control = compare_control())
  expect_error(loo::loo_compare(fits$independent, small), "same responses")
  expect_error(loo::loo_compare(fits$independent, suppressWarnings(loo::loo(small))),
               "fits from quorle\\(\\) only")
})

test_that("loo() warns once, naming kfold(), when many Pareto k are high", {
  bad <- list(diagnostics = list(pareto_k = c(0.2, 0.8, 0.9, 1.2, 0.1)))
  expect_warning(res <- QUORLE:::warn_pareto_k(bad, "observation"),
                 "3 of 5 observations have a Pareto k above 0.7.*kfold\\(fit, K = 10\\)")
  expect_true(res)
  expect_warning(QUORLE:::warn_pareto_k(bad, "subject"), "kfold\\(fit, group = ")
  bad$diagnostics$pareto_k <- c(0.2, 0.8, 0.9, 0.1)
  expect_false(expect_silent(QUORLE:::warn_pareto_k(bad, "observation")))
})

test_that("kfold() scores each held-out row from a refit without its fold", {
  skip_if_not_installed("loo")
  fits <- compare_fits()
  df <- fits$data
  folds <- rep(1:2, length.out = 80)
  set.seed(3)
  kf <- loo::kfold(fits$independent, folds = folds, save_fits = TRUE)
  expect_s3_class(kf, c("kfold", "loo"))
  expect_identical(attr(kf, "K"), 2L)
  expect_identical(kf$omitted[[1]], which(folds == 1))
  # By hand from the saved refits: log of the draws' mean normal density at each held-out row.
  for (k in 1:2) {
    held <- df[folds == k, ]
    refit <- kf$fits[[k]]
    expect_identical(refit$n, sum(folds != k))
    # Held-out rows may lie beyond the refit's range of z, which predict() points out.
    mu <- suppressWarnings(posterior_epred(refit, newdata = held))
    sd <- as.vector(refit$sigma[refit$kept, ])
    dens <- dnorm(matrix(held$y, nrow(mu), ncol(mu), byrow = TRUE), mu, sd)
    expect_equal(unname(kf$pointwise[folds == k, "elpd_kfold"]), log(colMeans(dens)),
                 tolerance = 1e-10)
  }
  expect_equal(kf$estimates["elpd_kfold", "Estimate"], sum(kf$pointwise[, "elpd_kfold"]))
  expect_equal(kf$estimates["kfoldic", "Estimate"], -2 * kf$estimates["elpd_kfold", "Estimate"])
})

test_that("kfold() by group holds out whole subjects and predicts them at the population level", {
  skip_if_not_installed("loo")
  fits <- compare_fits()
  df <- fits$data
  set.seed(4)
  kf <- loo::kfold(fits$re, K = 4, group = "id", save_fits = TRUE)
  expect_identical(attr(kf, "K"), 4L)
  # Every subject in one fold only.
  expect_true(all(tapply(kf$fold, df$id, function(f) length(unique(f))) == 1))
  # A held-out subject is a new level: the mean at the population level, the variance of its
  # random effects added to the error's, sigma^2 / w + z' Sigma z.
  k <- kf$fold[1]
  refit <- kf$fits[[k]]
  held <- df[kf$fold == k, ]
  mu <- suppressWarnings(posterior_epred(refit, newdata = held))
  S <- QUORLE:::stack_sigma(refit$random$id$Sigma[refit$kept, , , , drop = FALSE])
  Z <- cbind(1, held$x1)
  extra <- vapply(seq_len(nrow(held)), function(i) as.vector(S %*% as.vector(outer(Z[i, ], Z[i, ]))),
                  numeric(nrow(S)))
  sd <- sqrt(outer(as.vector(refit$sigma[refit$kept, ])^2, 1 / held$w) + extra)
  dens <- dnorm(matrix(held$y, nrow(mu), ncol(mu), byrow = TRUE), mu, sd)
  expect_equal(unname(kf$pointwise[kf$fold == k, "elpd_kfold"]), log(colMeans(dens)),
               tolerance = 1e-10)
  # Compound symmetry with folds by observation: a held-out row is predicted given its subject.
  set.seed(5)
  kf_cs <- loo::kfold(fits$cs, K = 2)
  expect_true(all(is.finite(kf_cs$pointwise)))
  expect_error(loo::kfold(fits$cs, K = 30, group = "id"), "exceeds the 20 levels of `id`")
  expect_error(loo::kfold(fits$cs, group = "subject"), "must name a column")
  expect_error(loo::kfold(fits$cs, folds = c(1, 2)), "each of the 80 observations")
})

test_that("bayes_R2() is the variance of the fit over that plus the residuals', per draw", {
  fits <- compare_fits()
  for (fit in fits[c("independent", "re")]) {
    ypred <- posterior_epred(fit)
    e <- sweep(-ypred, 2, fit$y, "+")
    by_hand <- apply(ypred, 1, var) / (apply(ypred, 1, var) + apply(e, 1, var))
    expect_equal(bayes_R2(fit, summary = FALSE), by_hand, tolerance = 1e-12)
    s <- bayes_R2(fit)
    expect_identical(dimnames(s), list("R2", c("Estimate", "Est.Error", "Q2.5", "Q97.5")))
    expect_equal(s[1, "Estimate"], mean(by_hand))
  }
  skip_if_not_installed("loo")
  # The leave-one-out R-squared of a flexible model lies below its in-sample R-squared; with 80
  # observations and a coefficient worth two thirds of the variance both are well inside (0, 1).
  set.seed(6)
  r2 <- loo_R2(fits$independent)
  expect_lt(r2[1, "Estimate"], bayes_R2(fits$independent)[1, "Estimate"])
  expect_gt(r2[1, "Estimate"], 0.2)
  expect_length(loo_R2(fits$independent, summary = FALSE), 150L)
})

test_that("rhat() and neff_ratio() give bayesplot the fit's convergence diagnostics", {
  skip_if_not_installed("bayesplot")
  set.seed(7)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z, data = df, chains = 2, control = compare_control(100))
  conv <- summary(fit)$convergence
  r <- bayesplot::rhat(fit)
  expect_identical(names(r), conv$parameter)
  expect_equal(unname(r), conv$rhat)
  n <- bayesplot::neff_ratio(fit)
  expect_equal(unname(n), conv$ess_bulk / 200)
  expect_identical(bayesplot::rhat(fit, pars = "sigma"), r["sigma"])
  expect_error(bayesplot::rhat(fit, pars = "tau"), "`tau` is not one")
  expect_s3_class(bayesplot::mcmc_rhat(r), "ggplot")
})

test_that("kfold()'s folds run as futures: parallel workers give the sequential result", {
  skip_if_not_installed("loo")
  fits <- compare_fits()
  set.seed(11)
  sequential <- loo::kfold(fits$cs, K = 2, group = "id")
  set.seed(11)
  parallel <- tryCatch(with_plan(future::tweak(future::multisession, workers = 2),
                                 loo::kfold(fits$cs, K = 2, group = "id")),
                       error = function(e) e)
  if (inherits(parallel, "error")) {
    skip(paste("multisession workers did not start:", conditionMessage(parallel)))
  }
  expect_identical(parallel$fold, sequential$fold)
  expect_equal(parallel$pointwise, sequential$pointwise, tolerance = 1e-12)
})

test_that("kfold() scores held-out counts and logit outcomes by their own likelihood", {
  skip_if_not_installed("loo")
  set.seed(4603)
  d <- data.frame(x = rnorm(60), z = runif(60))
  d$count <- rnbinom(60, size = 3, mu = exp(0.5 + 0.5 * d$z * d$x))
  d$b <- rbinom(60, 1, plogis(d$x))
  folds <- rep(1:2, 30)
  dens <- list(
    negbin = function(refit, held, mu) {
      dnbinom(matrix(held$count, nrow(mu), ncol(mu), byrow = TRUE),
              size = as.vector(refit$size[refit$kept, ]), mu = mu)
    },
    binomial = function(refit, held, mu) {
      ifelse(matrix(held$b, nrow(mu), ncol(mu), byrow = TRUE) == 1, mu, 1 - mu)
    })
  for (family in names(dens)) {
    form <- if (family == "negbin") count ~ x | z else b ~ x | z
    fit <- quorle(form, data = d, family = family, chains = 1, control = compare_control())
    kf <- loo::kfold(fit, folds = folds, save_fits = TRUE)
    held <- d[folds == 1, ]
    refit <- kf$fits[[1]]
    mu <- suppressWarnings(posterior_epred(refit, newdata = held))
    expect_equal(unname(kf$pointwise[folds == 1, "elpd_kfold"]),
                 log(colMeans(dens[[family]](refit, held, mu))), tolerance = 1e-10,
                 info = family)
  }
})
