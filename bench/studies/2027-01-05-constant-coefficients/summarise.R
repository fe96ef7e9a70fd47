# Summary of results.csv by N: RMSE of the constant coefficients (QUORLE with them constant, lm
# with the true form, QUORLE treating them as varying: the average of their coefficient
# functions), coverage of the 95% intervals, the varying coefficients' RMSE at the training rows
# (with x2, x3 constant and with all varying), and seconds per iteration with and without the
# constant block.
r <- utils::read.csv("results.csv")
truth <- c(x2 = 0.7, x3 = -0.4)
rmse <- function(e) sqrt(mean(e^2))
by_n <- split(r, r$N)
tab <- do.call(rbind, lapply(by_n, function(d) {
  e <- function(prefix) c(d[[paste0(prefix, "_x2")]] - truth[1], d[[paste0(prefix, "_x3")]] - truth[2])
  data.frame(N = d$N[1], reps = nrow(d),
             rmse_quorle = rmse(e("q")), rmse_lm = rmse(e("lm")), ratio = rmse(e("q")) / rmse(e("lm")),
             rmse_all_varying = rmse(e("all")),
             cover_quorle = mean(c(d$cover_x2, d$cover_x3)), cover_lm = mean(c(d$lm_cover_x2, d$lm_cover_x3)),
             b0_const = mean(d$b0_const), b0_all = mean(d$b0_all),
             b1_const = mean(d$b1_const), b1_all = mean(d$b1_all),
             ms_iter_const = 1000 * mean(d$s_const), ms_iter_plain = 1000 * mean(d$s_plain),
             cost_ratio = mean(d$s_const) / mean(d$s_plain))
}))
print(tab, digits = 3, row.names = FALSE)
all_e <- c(r$q_x2 - truth[1], r$q_x3 - truth[2])
all_lm <- c(r$lm_x2 - truth[1], r$lm_x3 - truth[2])
cat(sprintf("\nAll N: RMSE ratio QUORLE / lm %.3f; coverage %.3f over %d intervals (lm %.3f)\n",
            rmse(all_e) / rmse(all_lm), mean(c(r$cover_x2, r$cover_x3)), 2 * nrow(r),
            mean(c(r$lm_cover_x2, r$lm_cover_x3))))
