options(width = 200)
# Summary of bench/random/evidence.csv: per build and case, each quantity's mean posterior
# median and the mean and smallest bulk effective sample size (per 1,000 draws) over seeds, with
# lmer's profile interval where it has one; and of bench/random/cost.csv: the marginal CPU per
# iteration with random effects (an intercept; an intercept and slope) over that without, per size.
d <- utils::read.csv("bench/random/evidence.csv")
ref <- utils::read.csv("bench/random/lmer.csv")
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
if (file.exists("bench/random/cost.csv")) {
  cost <- utils::read.csv("bench/random/cost.csv")
  m <- aggregate(marginal_per_iteration ~ N + levels + model, cost, median)
  w <- reshape(m, idvar = c("N", "levels"), timevar = "model", direction = "wide")
  names(w) <- sub("marginal_per_iteration.", "", names(w), fixed = TRUE)
  w$ratio_intercept <- round(w$intercept / w$independent, 2)
  w$ratio_slope <- round(w$slope / w$independent, 2)
  # the ratio of each repeat's fits (alternated), to show the spread the load gave
  per_rep <- reshape(cost[, c("N", "levels", "model", "rep", "marginal_per_iteration")],
                     idvar = c("N", "levels", "rep"), timevar = "model", direction = "wide")
  names(per_rep) <- sub("marginal_per_iteration.", "", names(per_rep), fixed = TRUE)
  spread <- aggregate(cbind(slope = slope / independent, intercept = intercept / independent) ~
                        N + levels, per_rep, function(v) paste(round(range(v), 2), collapse = "-"))
  print(w, row.names = FALSE)
  cat("range of the per-repeat ratios:\n")
  print(spread, row.names = FALSE)
}
