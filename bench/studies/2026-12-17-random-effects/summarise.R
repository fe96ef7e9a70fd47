options(width = 200)
# Summary of bench/studies/2026-12-17-random-effects/evidence.csv: per build and case, each quantity's mean posterior
# median and the mean and smallest bulk effective sample size (per 1,000 draws) over seeds, with
# lmer's profile interval where it has one. (The cost of random effects is a part of make bench:
# bench/parts/random_cost.R and random_summary.R.)
source("bench/lib/tables.R")
d <- read_results("bench/studies/2026-12-17-random-effects/evidence.csv")
ref <- utils::read.csv("bench/studies/2026-12-17-random-effects/lmer.csv")
lme_name <- function(case, variable) {
  v <- sub("^coef_avg\\[(.*)\\]$", "\\1", variable)
  v <- sub("^sd\\[Subject:(.*)\\]$", "sd_\\1|Subject", v)
  v <- sub("^cor\\[Subject:\\(Intercept\\),(.*)\\]$", "cor_\\1.(Intercept)|Subject", v)
  v
}
a <- do.call(rbind, lapply(split(d, list(d$label, d$case, d$variable), drop = TRUE), function(x) {
  term <- lme_name(x$case[1], x$variable[1])
  r <- ref[ref$case == x$case[1] & ref$term == term, ]
  data.frame(label = x$label[1], case = x$case[1], variable = x$variable[1],
             median = signif(mean(x$median), 4), ess_mean = round(mean(x$ess_bulk)),
             ess_min = round(min(x$ess_bulk)), seeds = nrow(x),
             lmer_lower = if (nrow(r)) signif(r$lower, 4) else NA,
             lmer_upper = if (nrow(r)) signif(r$upper, 4) else NA)
}))
a <- a[order(a$case, a$variable, a$label), ]
rownames(a) <- NULL
print(a, right = FALSE)
