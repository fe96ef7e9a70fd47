# Scores of one fit on one data set: coefficient RMSE against the truth (all coefficients, and
# the slopes alone for comparison with methods that have no intercept function), pointwise
# coverage of the true coefficients by the 95% intervals and their mean width, RMSE of the
# predicted mean (against the true mean for simulations, against the held-out response for real
# data), and the per-coefficient RMSE that shows where a method's error comes from.

score <- function(res, d) {
  truth <- d$beta
  n_coef <- length(d$covariates) + 1
  out <- list(seconds = res$seconds, cpu_seconds = res$cpu_seconds)
  if (!is.null(truth) && !is.null(res$beta)) {
    err <- res$beta - truth
    has <- !is.na(res$beta[1, ])
    inside <- truth >= res$lower & truth <= res$upper
    slopes <- 2:n_coef
    out$rmse_all <- if (all(has)) sqrt(mean(err^2)) else NA
    out$rmse_slopes <- sqrt(mean(err[, slopes]^2))
    out$cover_all <- if (all(has)) mean(inside) else NA
    out$cover_slopes <- mean(inside[, slopes])
    out$width_all <- mean(res$upper[, has] - res$lower[, has])
    for (k in seq_len(n_coef)) out[[paste0("rmse_b", k - 1)]] <- sqrt(mean(err[, k]^2))
  } else {
    n_coef <- 0
    out[c("rmse_all", "rmse_slopes", "cover_all", "cover_slopes", "width_all")] <- NA
  }
  # A fixed set of columns, so that every line of the results file has the same fields.
  for (k in seq_len(4)) if (k > n_coef) out[[paste0("rmse_b", k - 1)]] <- NA
  target <- if (!is.null(d$mean)) d$mean else d$test[[d$response]]
  if (!is.null(res$pred)) {
    out$sse <- sum((res$pred - target)^2)
    out$pred_rmse <- sqrt(out$sse / length(target))
  } else {
    out$sse <- out$pred_rmse <- NA
  }
  out$n_test <- length(target)
  as.data.frame(out[c("seconds", "cpu_seconds", "rmse_all", "rmse_slopes", "cover_all",
                      "cover_slopes", "width_all", paste0("rmse_b", 0:3), "pred_rmse", "sse", "n_test")])
}
