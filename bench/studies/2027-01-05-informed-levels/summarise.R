# Tables of results.csv: per design (levels L, clusters C; C = 0 independent level effects) and
# method, the mean over replicates of the per-level slope RMSE, the 95% coverage and the CPU
# seconds, with the number of replicates.
# Usage: Rscript summarise.R (from this folder)
r <- read.csv("results.csv")
key <- interaction(r$L, r$C, r$method, drop = TRUE)
s <- do.call(rbind, lapply(split(r, key), function(d) {
  data.frame(L = d$L[1], C = d$C[1], method = d$method[1], reps = nrow(d),
             rmse = mean(d$rmse), rmse_se = sd(d$rmse) / sqrt(nrow(d)),
             cover95 = mean(d$cover95), cpu = mean(d$cpu))
}))
methods <- c("random", "informed_0.5", "informed_0.2", "lmer", "gam")
s <- s[order(s$L, -s$C, match(s$method, methods)), ]
s$rmse <- sprintf("%.3f (%.3f)", s$rmse, s$rmse_se)
s$rmse_se <- NULL
s$cover95 <- sprintf("%.3f", s$cover95)
s$cpu <- sprintf("%.1f", s$cpu)
rownames(s) <- NULL
print(s, right = FALSE)
