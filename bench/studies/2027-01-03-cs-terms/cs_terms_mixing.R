# Mixing of the two compound-symmetry chains (quorle_control(subject_terms = TRUE / FALSE)),
# Gaussian and binary: per data set and seed, one chain of 2,000 warm-up iterations and 10,000
# draws of each, one after the other; bulk ESS of sigma, rho and the intercept's average over
# the data, and the fit's CPU seconds. One line per fit is appended to
# bench/studies/2027-01-03-cs-terms/cs_terms_mixing.txt; a rerun skips the lines present. Usage:
#   Rscript bench/studies/2027-01-03-cs-terms/cs_terms_mixing.R [seeds]
suppressPackageStartupMessages({
  library(QUORLE)
  library(posterior)
})
args <- commandArgs(TRUE)
seeds <- if (length(args)) as.integer(strsplit(args[1], ",")[[1]]) else 1:3
out <- "bench/studies/2027-01-03-cs-terms/cs_terms_mixing.txt"
done <- if (file.exists(out)) readLines(out) else character()
set.seed(5)
n <- 400
sim <- data.frame(id = rep(seq_len(n), each = 5), z = runif(5 * n), x = rnorm(5 * n))
sim$y <- sin(3 * sim$z) + sim$x * sim$z + rep(rnorm(n, sd = 0.7), each = 5) + rnorm(5 * n, sd = 0.7)
cases <- list(
  orthodont = list(formula = distance ~ age | Sex, data = as.data.frame(nlme::Orthodont),
                   subject = ~ Subject),
  bodyweight = list(formula = weight ~ Time | Diet, data = as.data.frame(nlme::BodyWeight),
                    subject = ~ Rat),
  oxboys = list(formula = height ~ 1 | age, data = as.data.frame(nlme::Oxboys),
                subject = ~ Subject),
  simulated = list(formula = y ~ x | z, data = sim, subject = ~ id),
  # Binary outcomes (probit; the latent errors have sd 1, so there is no sigma): repeated
  # tests of 50 children, the treatment constant within each child, and a simulated latent
  # model of the same form as `simulated`.
  bacteria = list(formula = y ~ 1 | week + trt, data = MASS::bacteria, subject = ~ ID,
                  family = binomial(link = "probit")),
  simulated_binary = list(formula = I(y > 0) ~ x | z, data = sim, subject = ~ id,
                          family = binomial(link = "probit")))
for (seed in seeds) for (name in names(cases)) for (terms in c(TRUE, FALSE)) {
  key <- sprintf("data=%s seed=%d subject_terms=%s ", name, seed, terms)
  if (any(startsWith(done, key))) next
  case <- cases[[name]]
  set.seed(seed)
  family <- if (is.null(case$family)) gaussian() else case$family
  time <- system.time(fit <- suppressWarnings(quorle(
    case$formula, data = case$data, subject = case$subject, errors = "compound_symmetry",
    family = family, control = quorle_control(n_burn = 2000, n_draws = 10000,
                                              subject_terms = terms,
                                              convergence_warning = FALSE))))
  cpu <- time[["user.self"]] + time[["sys.self"]]
  sigma <- if (is.null(fit$sigma)) NA_real_ else fit$sigma[fit$kept, 1]
  rho <- fit$rho[fit$kept, 1]
  level <- fit$coef_average[, 1]
  ess_or_na <- function(x) if (anyNA(x)) NA_real_ else ess_bulk(x)
  line <- sprintf(paste0("%scpu=%.2f sigma_mean=%.4f sigma_ess=%.0f rho_mean=%.4f rho_ess=%.0f ",
                         "level_mean=%.4f level_ess=%.0f"), key, cpu, mean(sigma),
                  ess_or_na(sigma), mean(rho), ess_bulk(rho), mean(level), ess_bulk(level))
  cat(line, "\n", sep = "")
  cat(line, "\n", sep = "", file = out, append = TRUE)
}
