# lme4's first example, quorle(Reaction ~ Days, random = ~ Days | Subject), against lmer (REML):
# fixed effects in units of lmer's standard errors, variance components, subject effects, and
# the prediction of days 8-9 from days 0-7. Writes sleepstudy.txt.
suppressMessages({library(QUORLE); library(lme4)})
sink("sleepstudy.txt")
data(sleepstudy, package = "lme4")
ctl <- quorle_control(n_draws = 4000, n_burn = 1000, convergence_warning = FALSE)
set.seed(20270105)
t <- system.time(fit <- quorle(Reaction ~ Days, data = sleepstudy,
                               random = ~ Days | Subject, control = ctl, chains = 2))
peer <- lmer(Reaction ~ Days + (Days | Subject), sleepstudy)
se <- sqrt(diag(as.matrix(vcov(peer))))
cat(sprintf("QUORLE: 2 chains x 4000 draws in %.1f s\n\n", t[["elapsed"]]))
cat("Fixed effects\n")
fx <- fixef(fit, intervals = TRUE)
print(data.frame(quorle = fx$mean, quorle_sd = fx$post_sd, lmer = fixef(peer),
                 lmer_se = se, diff_in_se = (fx$mean - fixef(peer)) / se,
                 row.names = rownames(fx)), digits = 4)
cat("\nVariance components (QUORLE: posterior means of the sds and correlation)\n")
vc <- as.data.frame(VarCorr(peer))
s <- summary(fit)
print(s$random[, 1:4], digits = 4)
cat("lmer REML:\n")
print(vc[, c("grp", "var1", "var2", "sdcor")], digits = 4)
cat(sprintf("sigma: QUORLE %.3f, lmer %.3f\n", mean(fit$sigma[fit$kept, ]), sigma(peer)))
re_q <- ranef(fit)$Subject
re_l <- ranef(peer)$Subject
cat(sprintf("\nSubject effects: correlation with lmer's, intercepts %.4f, slopes %.4f\n",
            cor(re_q[, 1], re_l[, 1]), cor(re_q[, 2], re_l[, 2])))
cat("\nConvergence\n")
print(s$convergence[, c("parameter", "rhat", "ess_bulk")], digits = 4)

# Days 8-9 of every subject predicted from days 0-7, given the subject.
train <- sleepstudy[sleepstudy$Days <= 7, ]
test <- sleepstudy[sleepstudy$Days > 7, ]
set.seed(2)
fq <- quorle(Reaction ~ Days, data = train, random = ~ Days | Subject, control = ctl)
fl <- lmer(Reaction ~ Days + (Days | Subject), train)
rmse <- function(p) sqrt(mean((test$Reaction - p)^2))
cat(sprintf("\nDays 8-9 from days 0-7: RMSE QUORLE %.2f, lmer %.2f\n",
            rmse(predict(fq, newdata = test)[, "fit"]), rmse(predict(fl, newdata = test))))
# New subjects: 6 folds of 3 subjects, population-level prediction.
subjects <- levels(sleepstudy$Subject)
fold <- rep(1:6, each = 3)[order(sample(length(subjects)))]
err <- NULL
for (k in 1:6) {
  out <- sleepstudy$Subject %in% subjects[fold == k]
  fq <- quorle(Reaction ~ Days, data = sleepstudy[!out, ], random = ~ Days | Subject,
               control = ctl)
  fl <- lmer(Reaction ~ Days + (Days | Subject), sleepstudy[!out, ])
  new <- sleepstudy[out, ]
  err <- rbind(err, cbind(new$Reaction - predict(fq, newdata = new, random = NA)[, "fit"],
                          new$Reaction - predict(fl, newdata = new, re.form = NA)))
}
r <- sqrt(colMeans(err^2))
cat(sprintf("New subjects (6 folds of 3): RMSE QUORLE %.2f, lmer %.2f (ratio %.4f)\n",
            r[1], r[2], r[1] / r[2]))
sink()
