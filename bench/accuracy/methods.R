# One wrapper per method of the accuracy study. Each takes a data set d (from designs.R or the
# real-data folds: train and test data frames, the names of the response, covariates and
# modifiers) and returns the test-point coefficient estimates (test rows x coefficients, the
# intercept first; NA where a method has no estimate), their pointwise 95% interval bounds, the
# test predictions of the mean response, and the seconds the fit and its predictions took.

method_result <- function(pred = NULL, beta = NULL, lower = NULL, upper = NULL) {
  list(pred = pred, beta = beta, lower = lower, upper = upper)
}

# Wall-clock and CPU seconds: on a machine shared with other jobs the CPU time (user plus
# system, this process) is the steadier measure.
timed <- function(expr) {
  t0 <- proc.time()
  out <- expr
  t1 <- proc.time() - t0
  out$seconds <- t1[["elapsed"]]
  out$cpu_seconds <- t1[["user.self"]] + t1[["sys.self"]]
  out
}

draw_summary <- function(draws, along = 1) {
  # draws: draws x rows x coefficients
  list(beta = apply(draws, c(2, 3), mean),
       lower = apply(draws, c(2, 3), stats::quantile, 0.025, names = FALSE),
       upper = apply(draws, c(2, 3), stats::quantile, 0.975, names = FALSE))
}

# QUORLE through its formula interface, with the test data evaluated during the fit. `settings`
# is a list with any of the quorle_control() arguments in `control_settings` and the
# quorle_prior() arguments in `prior_settings` (below), and cutpoints; missing ones take the
# package's defaults. With `keep_fit`, the result also holds the fit itself (with its trees),
# for diagnostics beyond the scores.
control_settings <- c("n_trees", "n_burn", "n_draws", "thin", "ensemble_every", "warm_start")
prior_settings <- c("coef_sd", "coef_mean", "sparse", "learn_coef_sd", "sparse_a", "sparse_b",
                    "tree_base", "tree_power", "sigma_df", "sigma_quantile")
fit_quorle <- function(d, settings = list(), keep_fit = FALSE) {
  control_args <- c(settings[intersect(names(settings), control_settings)],
                    list(keep_trees = keep_fit, keep_draws = TRUE))
  prior_args <- settings[intersect(names(settings), prior_settings)]
  if (identical(prior_args$coef_mean, "ols")) prior_args$coef_mean <- ols_centre(d)
  rhs_x <- if (length(d$covariates)) paste(d$covariates, collapse = " + ") else "1"
  formula <- stats::as.formula(paste(d$response, "~", rhs_x, "|",
                                     paste(d$modifiers, collapse = " + ")))
  timed({
    fit <- QUORLE::quorle(formula, data = d$train, newdata = d$test,
                          cutpoints = settings$cutpoints,
                          subject = if (!is.null(d$subject)) d$train[[d$subject]],
                          errors = if (!is.null(d$subject)) "compound_symmetry" else
                            "independent",
                          prior = do.call(QUORLE::quorle_prior, prior_args),
                          control = do.call(QUORLE::quorle_control, control_args))
    s <- draw_summary(fit$test$draws$coefficients)
    res <- method_result(pred = unname(fit$test$fitted), beta = s$beta, lower = s$lower,
                         upper = s$upper)
    if (keep_fit) res$fit <- fit
    res
  })
}

# Least-squares coefficients on the standardised scale (response and covariates centred and
# scaled, as the fit sees them): `coef_mean = "ols"` centres each coefficient function's prior
# there, so that its learnt scale has only the function's variation about that level to cover.
ols_centre <- function(d) {
  X <- scale(as.matrix(d$train[d$covariates]))
  y <- as.numeric(scale(d$train[[d$response]]))
  unname(stats::coef(stats::lm(y ~ X)))
}

# mgcv: an intercept smooth and one `s(z, by = x)` smooth per covariate for every continuous
# modifier, random effects (and random slopes) for a categorical modifier, fitted by REML.
# With many modifiers (25 give 100 smooths) gam() took over 15 minutes for one fit at
# N = 1,000, so those designs use bam()'s fast REML with discretised covariates and 4 basis
# functions per smooth.
# Coefficient k at a point is the linear predictor with x_k = 1 minus that with all x = 0,
# and its standard error comes from the same difference of model-matrix rows.
fit_mgcv <- function(d) {
  k <- if (length(d$modifiers) > 10) 4 else 10
  smooth_terms <- unlist(lapply(d$modifiers, function(z) {
    if (is.factor(d$train[[z]])) {
      c(sprintf("s(%s, bs = 're')", z), sprintf("s(%s, by = %s, bs = 're')", z, d$covariates))
    } else {
      c(sprintf("s(%s, k = %d)", z, k), sprintf("s(%s, by = %s, k = %d)", z, d$covariates, k))
    }
  }))
  formula <- stats::as.formula(paste(d$response, "~", paste(c(d$covariates, smooth_terms),
                                                            collapse = " + ")))
  timed({
    fit <- if (k < 10) {
      mgcv::bam(formula, data = d$train, method = "fREML", discrete = TRUE)
    } else {
      mgcv::gam(formula, data = d$train, method = "REML")
    }
    at <- function(k) {
      nd <- d$test
      for (x in d$covariates) nd[[x]] <- 0
      if (k > 0) nd[[d$covariates[k]]] <- 1
      stats::predict(fit, nd, type = "lpmatrix")
    }
    L0 <- at(0)
    p <- length(d$covariates) + 1
    beta <- se <- matrix(NA_real_, nrow(d$test), p)
    for (k in seq_len(p)) {
      L <- if (k == 1) L0 else at(k - 1) - L0
      beta[, k] <- L %*% stats::coef(fit)
      se[, k] <- sqrt(rowSums((L %*% fit$Vp) * L))
    }
    method_result(pred = as.numeric(stats::predict(fit, d$test)), beta = beta,
                  lower = beta - 1.96 * se, upper = beta + 1.96 * se)
  })
}

# Modifiers as a numeric matrix for the forest methods: a categorical modifier becomes its
# level codes (neither grf nor a plain numeric BART design can split sets of levels).
numeric_modifiers <- function(df, modifiers) {
  as.matrix(data.frame(lapply(df[modifiers], function(v) as.numeric(v))))
}

# grf::lm_forest: the slopes only (it has no intercept function), intervals from its variance
# estimates.
fit_grf <- function(d) {
  Z <- numeric_modifiers(d$train, d$modifiers)
  Zt <- numeric_modifiers(d$test, d$modifiers)
  W <- as.matrix(d$train[d$covariates])
  timed({
    forest <- grf::lm_forest(Z, d$train[[d$response]], W, seed = 1, num.threads = 1)
    pr <- predict(forest, Zt, estimate.variance = TRUE)
    slopes <- matrix(pr$predictions, nrow(Zt))
    se <- sqrt(matrix(pr$variance.estimates, nrow(Zt)))
    na <- rep(NA_real_, nrow(Zt))
    method_result(beta = cbind(na, slopes), lower = cbind(na, slopes - 1.96 * se),
                  upper = cbind(na, slopes + 1.96 * se))
  })
}

# stochtree: BART whose leaves hold regressions on the basis (1, x1, ..., xp). Coefficient k is
# the prediction with the basis set to unit vector k, minus, for the slopes, the prediction at
# basis 0 (which holds the centring of the response).
fit_stochtree <- function(d, num_trees = 50) {
  Z <- numeric_modifiers(d$train, d$modifiers)
  Zt <- numeric_modifiers(d$test, d$modifiers)
  basis <- cbind(1, as.matrix(d$train[d$covariates]))
  basis_test <- cbind(1, as.matrix(d$test[d$covariates]))
  p <- ncol(basis)
  timed({
    # stochtree warns that it keeps the leaf scale fixed for multivariate leaves; that is its
    # documented behaviour, not a problem of this data set.
    fit <- suppressWarnings(stochtree::bart(X_train = Z, y_train = d$train[[d$response]],
                           leaf_basis_train = basis, num_gfr = 10, num_burnin = 0,
                           num_mcmc = 500,
                           mean_forest_params = list(num_trees = num_trees),
                           general_params = list(random_seed = 1)))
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
    s <- draw_summary(draws)
    pred <- rowMeans(at(basis_test))
    method_result(pred = pred, beta = s$beta, lower = s$lower, upper = s$upper)
  })
}

# dbarts on the response, with covariates and modifiers as predictors: prediction only.
fit_dbarts <- function(d) {
  vars <- c(d$covariates, d$modifiers)
  x_train <- d$train[vars]
  x_test <- d$test[vars]
  timed({
    fit <- dbarts::bart(x_train, d$train[[d$response]], x_test, verbose = FALSE,
                        keeptrees = FALSE, seed = 1)
    method_result(pred = colMeans(fit$yhat.test))
  })
}

study_methods <- list(quorle = fit_quorle, mgcv = fit_mgcv, grf = fit_grf,
                      stochtree = fit_stochtree, dbarts = fit_dbarts)

# QUORLE's settings from their text in the "config" column ("name=value,...", or "default" for
# the package's defaults), as run_study.R and run_binary.R take them. Names are those of
# `control_settings` and `prior_settings` above; values are numbers (0 or 1 for the flags), or
# "ols" for coef_mean (the least-squares coefficients, ols_centre()).
parse_settings <- function(text) {
  if (is.null(text) || !nzchar(text) || text == "default") return(list())
  pairs <- strsplit(strsplit(text, ",")[[1]], "=")
  values <- lapply(pairs, function(p) {
    if (p[1] == "coef_mean" && p[2] == "ols") return("ols")
    v <- as.numeric(p[2])
    if (p[1] %in% c("sparse", "learn_coef_sd")) as.logical(v) else v
  })
  stats::setNames(values, vapply(pairs, `[`, "", 1))
}
