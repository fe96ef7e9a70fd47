# Random effects against lme4 on sleepstudy and Orthodont, with constant coefficients: QUORLE's
# posterior medians of the fixed effects and variance components against lmer's profile
# intervals, bulk effective sample sizes per 1,000 draws, and on Orthodont the random-intercept
# model against the compound-symmetry model (rho against the intra-class correlation).
#
#   Rscript bench/studies/2026-12-17-random-effects/evidence.R <label> [seeds]
#
# Constant coefficients: the trees' depth prior makes a split of the root all but impossible
# (tree_base = 1e-10), so every coefficient is the sum of its trees' single leaves. One line per
# (label, data set, model, seed) is appended to bench/studies/2026-12-17-random-effects/evidence.csv; a rerun skips what is
# there. `label` names the build (run it with R_LIBS pointing at the library to measure).
suppressMessages({
  library(QUORLE)
  library(lme4)
})
args <- commandArgs(TRUE)
label <- args[1]
seeds <- if (length(args) > 1) eval(parse(text = args[2])) else 1:5
out <- "bench/studies/2026-12-17-random-effects/evidence.csv"
source("bench/lib/tables.R")
done <- read_results(out)

data(sleepstudy, package = "lme4")
data(Orthodont, package = "nlme")
orth <- as.data.frame(Orthodont)
orth$Subject <- factor(as.character(orth$Subject))

cases <- list(
  sleep_slope = list(formula = Reaction ~ Days | Days, data = sleepstudy,
                     random = ~ 1 + Days | Subject),
  orth_intercept = list(formula = distance ~ age | age, data = orth, random = ~ 1 | Subject),
  orth_slope = list(formula = distance ~ age | age, data = orth, random = ~ 1 + age | Subject),
  orth_cs = list(formula = distance ~ age | age, data = orth, subject = "Subject"))

# A label ending in "-fixed" holds the coefficients' prior scales fixed instead of learning them;
# one ending in "-varying" fits with the default prior, the coefficients varying with the
# modifier (the covariate itself).
constant <- if (grepl("-varying$", label)) quorle_prior() else
  quorle_prior(tree_base = 1e-10, learn_coef_sd = !grepl("-fixed$", label))
for (case in names(cases)) {
  for (seed in seeds) {
    if (!is.null(done) && any(done$label == label & done$case == case & done$seed == seed)) next
    cs <- cases[[case]]
    set.seed(seed)
    t0 <- proc.time()
    fit <- suppressWarnings(if (is.null(cs$subject)) {
      quorle(cs$formula, data = cs$data, random = cs$random, prior = constant,
             control = quorle_control(convergence_warning = FALSE))
    } else {
      quorle(cs$formula, data = cs$data, errors = "compound_symmetry",
             subject = cs$data[[cs$subject]], prior = constant,
             control = quorle_control(convergence_warning = FALSE))
    })
    cpu <- sum((proc.time() - t0)[c(1, 2, 4, 5)], na.rm = TRUE)
    d <- posterior::as_draws_df(fit)
    s <- posterior::summarise_draws(d, "median", "ess_bulk", "rhat")
    keep <- grepl("^(sigma|rho|coef_avg|sd\\[|cor\\[)", s$variable)
    num <- function(x) as.numeric(unclass(x))[keep]
    rows <- data.frame(label = label, case = case, seed = seed, cpu = round(cpu, 2),
                       variable = as.character(s$variable)[keep],
                       median = signif(num(s$median), 6), ess_bulk = round(num(s$ess_bulk), 1),
                       rhat = round(num(s$rhat), 4))
    utils::write.table(rows, out, sep = ",", append = file.exists(out),
                       col.names = !file.exists(out), row.names = FALSE)
    cat(label, case, seed, "done\n")
  }
}

# lmer's profile intervals, once.
ref <- "bench/studies/2026-12-17-random-effects/lmer.csv"
if (!file.exists(ref)) {
  prof <- function(model, case) {
    ci <- suppressMessages(confint(model, method = "profile", oldNames = FALSE))
    data.frame(case = case, term = rownames(ci), lower = ci[, 1], upper = ci[, 2])
  }
  utils::write.csv(rbind(
    prof(lmer(Reaction ~ Days + (Days | Subject), sleepstudy), "sleep_slope"),
    prof(lmer(distance ~ age + (1 | Subject), orth), "orth_intercept"),
    prof(lmer(distance ~ age + (age | Subject), orth), "orth_slope")), ref, row.names = FALSE)
}
