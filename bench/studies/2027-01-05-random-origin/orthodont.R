# Orthodont with `age` and with `age - 11`: is the random-effect posterior the same whatever the
# covariate's origin, and how does it compare with lmer's REML fit?
#   R_LIBS=.lib Rscript bench/studies/2027-01-05-random-origin/orthodont.R
suppressPackageStartupMessages(library(QUORLE))
orth <- as.data.frame(nlme::Orthodont)
orth$age11 <- orth$age - 11
set.seed(20270105)
f1 <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 + age | Subject, chains = 4)
f2 <- quorle(distance ~ age11 | Sex, data = orth, random = ~ 1 + age11 | Subject, chains = 4)
m <- lme4::lmer(distance ~ age * Sex + (age | Subject), data = orth)
vc <- as.data.frame(lme4::VarCorr(m))
ref <- c(sd_int = vc$sdcor[1], sd_age = vc$sdcor[2], cor = vc$sdcor[3])
m11 <- lme4::lmer(distance ~ age11 * Sex + (age11 | Subject), data = orth)
vc11 <- as.data.frame(lme4::VarCorr(m11))
ref11 <- c(sd_int = vc11$sdcor[1], sd_age = vc11$sdcor[2], cor = vc11$sdcor[3])

components <- function(f) {
  S <- f$random$Subject$Sigma[f$kept, , , , drop = FALSE]
  sd1 <- sqrt(S[, 1, 1, ]); sd2 <- sqrt(S[, 2, 2, ]); r <- S[, 1, 2, ] / (sd1 * sd2)
  sapply(list(sd_int = sd1, sd_age = sd2, cor = r), function(x) c(mean = mean(x), median = median(x)))
}
# Var(b0 + b1 a) at age a, per kept draw (iterations x chains), with its Monte Carlo se.
implied <- function(f, ages) {
  S <- f$random$Subject$Sigma[f$kept, , , , drop = FALSE]
  t(sapply(ages, function(a) {
    v <- S[, 1, 1, ] + 2 * a * S[, 1, 2, ] + a^2 * S[, 2, 2, ]
    c(mean = mean(v), mcse = posterior::mcse_mean(v))
  }))
}
cat("lmer REML (age):  ", format(round(ref, 3)), "\n")
cat("lmer REML (age-11):", format(round(ref11, 3)), "\n")
cat("quorle, age:\n"); print(round(components(f1), 3))
cat("quorle, age - 11:\n"); print(round(components(f2), 3))
slopes <- lme4::ranef(m)$Subject$age
cat(sprintf("subject slopes' correlation with lmer's: age %.4f, age - 11 %.4f\n",
            cor(ranef(f1)$Subject$age, slopes), cor(ranef(f2)$Subject$age11, slopes)))
cat(sprintf("subject intercepts at age 11, correlation between the fits: %.4f\n",
            cor(ranef(f1)$Subject[, 1] + 11 * ranef(f1)$Subject$age, ranef(f2)$Subject[, 1])))
ages <- c(8, 11, 14)
a1 <- implied(f1, ages); a2 <- implied(f2, ages - 11)
z <- (a1[, "mean"] - a2[, "mean"]) / sqrt(a1[, "mcse"]^2 + a2[, "mcse"]^2)
lm_var <- sapply(ages, function(a) { S <- lme4::VarCorr(m)$Subject; S[1, 1] + 2 * a * S[1, 2] + a^2 * S[2, 2] })
print(data.frame(age = ages, age_fit = a1[, "mean"], mcse1 = a1[, "mcse"],
                 age11_fit = a2[, "mean"], mcse2 = a2[, "mcse"], z = z, lmer = lm_var), digits = 4)
