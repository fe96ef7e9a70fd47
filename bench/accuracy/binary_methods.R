# One wrapper per method of the binary study. Each takes a data set d (binary_designs.R or the
# real-data folds: train and test data frames, the names of the 0/1 response, covariates and
# modifiers, and optionally a subject column) and returns the test probabilities (`prob`, the
# posterior mean of Phi(eta), or for mgcv Phi of the estimate), their 95% interval bounds
# (`prob_lower`, `prob_upper`), the coefficient estimates on the probit scale at the test
# points (test rows x coefficients, intercept first; NULL for methods without coefficients)
# with their 95% bounds, and the seconds the fit and its predictions took (timed() of
# methods.R).

binary_result <- function(prob, prob_lower = NULL, prob_upper = NULL, beta = NULL,
                          lower = NULL, upper = NULL) {
  list(prob = as.numeric(prob), prob_lower = as.numeric(prob_lower),
       prob_upper = as.numeric(prob_upper), beta = beta, lower = lower, upper = upper)
}

response_01 <- function(d, which = "train") as.numeric(d[[which]][[d$response]])

# Summaries of a draws x points matrix of probabilities.
prob_summary <- function(p) {
  list(prob = colMeans(p),
       lower = apply(p, 2, stats::quantile, 0.025, names = FALSE),
       upper = apply(p, 2, stats::quantile, 0.975, names = FALSE))
}

binary_formula <- function(d) {
  rhs_x <- if (length(d$covariates)) paste(d$covariates, collapse = " + ") else "1"
  stats::as.formula(paste(d$response, "~", rhs_x, "|", paste(d$modifiers, collapse = " + ")))
}

# Shortened chains for the smoke run (run_binary.R quick), the defaults otherwise.
quick_run <- function() isTRUE(getOption("binary_study_quick"))
quorle_binary_control <- function(settings = list()) {
  args <- c(settings[intersect(names(settings), c("n_trees", "n_burn", "n_draws"))],
            list(progress = FALSE))
  if (quick_run()) args[c("n_burn", "n_draws")] <- list(200, 200)
  do.call(QUORLE::quorle_control, args)
}

# QUORLE with the package's defaults (quorle_control(), quorle_prior()); probabilities and
# coefficients at the test rows from predict() (posterior means and equal-tailed 95% limits).
fit_quorle_binary <- function(d, settings = list()) {
  prior_args <- settings[intersect(names(settings), c("coef_sd", "coef_mean", "sparse",
                                                      "learn_coef_sd", "tree_base",
                                                      "tree_power"))]
  timed({
    fit <- QUORLE::quorle(binary_formula(d), data = d$train,
                          family = stats::binomial(link = "probit"),
                          subject = if (!is.null(d$subject)) d$train[[d$subject]],
                          errors = if (!is.null(d$subject)) "compound_symmetry" else
                            "independent",
                          prior = do.call(QUORLE::quorle_prior, prior_args),
                          control = quorle_binary_control(settings))
    pr <- stats::predict(fit, d$test)
    co <- stats::predict(fit, d$test, type = "coefficients")
    binary_result(pr[, "fit"], pr[, "lower"], pr[, "upper"], beta = unname(co[, , "mean"]),
                  lower = unname(co[, , "lower"]), upper = unname(co[, , "upper"]))
  })
}

# mgcv: as in the Gaussian study (an intercept smooth and one `s(z, by = x)` per covariate and
# continuous modifier, k = 10, REML; random intercepts and slopes for a categorical modifier),
# with family = binomial(link = "probit"). Numeric modifiers with at most four distinct values
# (0/1 indicators, small counts) enter as categorical ones, since a spline needs more distinct
# values than basis functions. Coefficients from lpmatrix differences as in fit_mgcv();
# probabilities are Phi of the linear predictor and their intervals Phi of its +-1.96 se.
fit_mgcv_binary <- function(d) {
  train <- d$train
  test <- d$test
  for (z in d$modifiers) if (!is.factor(train[[z]]) && length(unique(train[[z]])) <= 4) {
    lev <- sort(unique(c(train[[z]], test[[z]])))
    train[[z]] <- factor(train[[z]], levels = lev)
    test[[z]] <- factor(test[[z]], levels = lev)
  }
  smooth_terms <- unlist(lapply(d$modifiers, function(z) {
    if (is.factor(train[[z]])) {
      c(sprintf("s(%s, bs = 're')", z), sprintf("s(%s, by = %s, bs = 're')", z, d$covariates))
    } else {
      k <- min(10, length(unique(train[[z]])) - 1)
      c(sprintf("s(%s, k = %d)", z, k), sprintf("s(%s, by = %s, k = %d)", z, d$covariates, k))
    }
  }))
  formula <- stats::as.formula(paste(d$response, "~", paste(c(d$covariates, smooth_terms),
                                                            collapse = " + ")))
  timed({
    fit <- mgcv::gam(formula, data = train, family = stats::binomial(link = "probit"),
                     method = "REML")
    at <- function(k) {
      nd <- test
      for (x in d$covariates) nd[[x]] <- 0
      if (k > 0) nd[[d$covariates[k]]] <- 1
      stats::predict(fit, nd, type = "lpmatrix")
    }
    L0 <- at(0)
    p <- length(d$covariates) + 1
    beta <- se <- matrix(NA_real_, nrow(test), p)
    for (k in seq_len(p)) {
      L <- if (k == 1) L0 else at(k - 1) - L0
      beta[, k] <- L %*% stats::coef(fit)
      se[, k] <- sqrt(pmax(rowSums((L %*% fit$Vp) * L), 0))
    }
    lp <- stats::predict(fit, test, type = "link", se.fit = TRUE)
    eta <- as.numeric(lp$fit)
    s <- as.numeric(lp$se.fit)
    binary_result(stats::pnorm(eta), stats::pnorm(eta - 1.96 * s), stats::pnorm(eta + 1.96 * s),
                  beta = beta, lower = beta - 1.96 * se, upper = beta + 1.96 * se)
  })
}

# dbarts: probit BART of the 0/1 response on covariates and modifiers (its defaults: 200 trees,
# 100 warm-up, 1,000 draws); its test draws are on the probit scale.
fit_dbarts_binary <- function(d) {
  vars <- c(d$covariates, d$modifiers)
  timed({
    fit <- dbarts::bart(d$train[vars], response_01(d), d$test[vars], verbose = FALSE,
                        keeptrees = FALSE, seed = 1, ndpost = if (quick_run()) 200 else 1000)
    s <- prob_summary(stats::pnorm(fit$yhat.test))
    binary_result(s$prob, s$lower, s$upper)
  })
}

# stochtree's probit BART (outcome_model = OutcomeModel("binary", "probit")) of the 0/1
# response on covariates and modifiers (a categorical modifier as its level codes): its
# defaults for the mean forest (200 trees), 10 grow-from-root warm-start sweeps and 500 MCMC
# draws as in the Gaussian study; probabilities are the posterior draws of Phi(eta).
stochtree_probit <- function() {
  list(outcome_model = stochtree::OutcomeModel(outcome = "binary", link = "probit"),
       random_seed = 1)
}

fit_stochtree_binary <- function(d) {
  X <- numeric_modifiers(d$train, c(d$covariates, d$modifiers))
  Xt <- numeric_modifiers(d$test, c(d$covariates, d$modifiers))
  timed({
    fit <- suppressWarnings(stochtree::bart(X_train = X, y_train = response_01(d),
                                            num_gfr = 10, num_burnin = 0,
                                            num_mcmc = if (quick_run()) 200 else 500,
                                            general_params = stochtree_probit()))
    eta <- predict(fit, X = Xt, terms = "y_hat")
    if (is.list(eta)) eta <- eta$y_hat
    s <- prob_summary(stats::pnorm(t(eta)))
    binary_result(s$prob, s$lower, s$upper)
  })
}

# stochtree's probit model with leaf regressions on the basis (1, x1, ..., xp) and the
# modifiers as splitting variables: a varying-coefficient probit model (50 trees, as the
# Gaussian study's stochtree). Coefficient k is the linear predictor with the basis set to unit
# vector k, minus, for the slopes, that at basis 0 (which holds stochtree's probit centring).
fit_stochtree_vc_binary <- function(d) {
  Z <- numeric_modifiers(d$train, d$modifiers)
  Zt <- numeric_modifiers(d$test, d$modifiers)
  basis <- cbind(1, as.matrix(d$train[d$covariates]))
  basis_test <- cbind(1, as.matrix(d$test[d$covariates]))
  p <- ncol(basis)
  timed({
    fit <- suppressWarnings(stochtree::bart(X_train = Z, y_train = response_01(d),
                                            leaf_basis_train = basis, num_gfr = 10,
                                            num_burnin = 0,
                                            num_mcmc = if (quick_run()) 200 else 500,
                                            mean_forest_params = list(num_trees = 50),
                                            general_params = stochtree_probit()))
    at <- function(b) {
      out <- predict(fit, X = Zt, leaf_basis = b, terms = "y_hat")
      if (is.list(out)) out$y_hat else out
    }
    zero <- at(matrix(0, nrow(Zt), p))
    draws <- array(0, c(ncol(zero), nrow(Zt), p))
    for (k in seq_len(p)) {
      unit <- matrix(0, nrow(Zt), p)
      unit[, k] <- 1
      draws[, , k] <- t(if (k == 1) at(unit) else at(unit) - zero)
    }
    co <- draw_summary(draws)
    s <- prob_summary(stats::pnorm(t(at(basis_test))))
    binary_result(s$prob, s$lower, s$upper, beta = co$beta, lower = co$lower, upper = co$upper)
  })
}
