# Scores of one binary fit on one data set.
# - Coefficients (methods that estimate them, simulations only): RMSE on the probit scale
#   against the true functions at the test points, over all four coefficients, over the
#   slopes, and per coefficient; share of test points and coefficients whose 95% interval
#   holds the truth, and the intervals' mean width.
# - Probabilities: held-out log-loss (mean of -log p of the observed outcome, p clipped to
#   [1e-12, 1 - 1e-12]) and Brier score (mean squared difference from the 0/1 outcome); in
#   simulations also the RMSE of the probabilities against the true ones, the share of test
#   points whose 95% interval holds the true probability, and the mean interval width.
# - Calibration: the calibration slope (slope of a logistic regression of the held-out outcome
#   on the logit of the predicted probability: 1 for calibrated predictions, below 1 for
#   predictions too extreme), and the calibration gap: test points grouped by deciles of the
#   predicted probability, the mean absolute difference, weighted by group size, between a
#   group's mean prediction and its share of ones (`calib_gap`; about 0.04 even for exact
#   probabilities with 1,000 test points, from the binomial noise of the shares) or, in
#   simulations, its mean true probability (`calib_gap_true`, without that noise).

clip_prob <- function(p) pmin(pmax(p, 1e-12), 1 - 1e-12)

calibration_gap <- function(p, target) {
  bins <- cut(p, unique(stats::quantile(p, seq(0, 1, 0.1))), include.lowest = TRUE)
  gaps <- tapply(seq_along(p), bins, function(i) abs(mean(p[i]) - mean(target[i])))
  sizes <- tapply(seq_along(p), bins, length)
  sum(gaps * sizes, na.rm = TRUE) / sum(sizes, na.rm = TRUE)
}

calibration_slope <- function(p, y) {
  lp <- stats::qlogis(clip_prob(p))
  fit <- suppressWarnings(stats::glm(y ~ lp, family = stats::binomial()))
  unname(stats::coef(fit)[2])
}

score_binary <- function(res, d) {
  y <- response_01(d, "test")
  p <- clip_prob(res$prob)
  out <- list(seconds = res$seconds, cpu_seconds = res$cpu_seconds)
  n_coef <- length(d$covariates) + 1
  if (!is.null(d$beta) && !is.null(res$beta)) {
    err <- res$beta - d$beta
    inside <- d$beta >= res$lower & d$beta <= res$upper
    out$rmse_all <- sqrt(mean(err^2))
    out$rmse_slopes <- sqrt(mean(err[, -1]^2))
    out$cover_coef <- mean(inside)
    out$width_coef <- mean(res$upper - res$lower)
    for (k in seq_len(n_coef)) out[[paste0("rmse_b", k - 1)]] <- sqrt(mean(err[, k]^2))
  } else {
    n_coef <- 0
    out[c("rmse_all", "rmse_slopes", "cover_coef", "width_coef")] <- NA
  }
  for (k in seq_len(4)) if (k > n_coef) out[[paste0("rmse_b", k - 1)]] <- NA
  out$logloss <- -mean(y * log(p) + (1 - y) * log(1 - p))
  out$brier <- mean((p - y)^2)
  if (!is.null(d$prob)) {
    out$prob_rmse <- sqrt(mean((res$prob - d$prob)^2))
    out$cover_prob <- mean(d$prob >= res$prob_lower & d$prob <= res$prob_upper)
    out$width_prob <- mean(res$prob_upper - res$prob_lower)
    out$calib_gap_true <- calibration_gap(res$prob, d$prob)
  } else {
    out[c("prob_rmse", "cover_prob", "width_prob", "calib_gap_true")] <- NA
  }
  out$calib_slope <- calibration_slope(res$prob, y)
  out$calib_gap <- calibration_gap(res$prob, y)
  out$n_test <- length(y)
  as.data.frame(out[c("seconds", "cpu_seconds", "rmse_all", "rmse_slopes", "cover_coef",
                      "width_coef", paste0("rmse_b", 0:3), "logloss", "brier", "prob_rmse",
                      "cover_prob", "width_prob", "calib_slope", "calib_gap",
                      "calib_gap_true", "n_test")])
}
