# Paired comparison of fixed and learnt coefficient scales (bench/studies/2026-12-17-learnt-scales/scales.csv, written by
# run_study.R with QUORLE_SETTINGS="default;learn_coef_sd=1"): per design the mean coefficient
# RMSE of each setting, the mean paired difference (learnt minus fixed) with its standard error
# over replicates, coverage and the difference in held-out RMSE of the mean.
args <- commandArgs(TRUE)
file <- if (length(args)) args[1] else "bench/studies/2026-12-17-learnt-scales/scales.csv"
r <- utils::read.csv(file, stringsAsFactors = FALSE)
r$config[r$config == "learn_coef_sd=1"] <- "learn"
r$config[r$config == "learn_coef_sd=0"] <- "default"
w <- stats::reshape(r[, c("design", "rep", "config", "rmse_all", "cover_all", "pred_rmse")],
                    idvar = c("design", "rep"), timevar = "config", direction = "wide")
w <- w[stats::complete.cases(w), ]
d <- w$rmse_all.learn - w$rmse_all.default
pd <- w$pred_rmse.learn - w$pred_rmse.default
rows <- lapply(split(seq_len(nrow(w)), w$design), function(i) {
  data.frame(reps = length(i), rmse_fixed = mean(w$rmse_all.default[i]),
             rmse_learnt = mean(w$rmse_all.learn[i]), difference = mean(d[i]),
             se = stats::sd(d[i]) / sqrt(length(i)), cover_fixed = mean(w$cover_all.default[i]),
             cover_learnt = mean(w$cover_all.learn[i]), pred_difference = mean(pd[i]),
             pred_se = stats::sd(pd[i]) / sqrt(length(i)))
})
out <- do.call(rbind, rows)
print(round(out, 4))
cat(sprintf("All %d pairs: coefficient RMSE difference %.4f (se %.4f)\n", length(d), mean(d),
            stats::sd(d) / sqrt(length(d))))
