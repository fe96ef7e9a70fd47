# The four data sets on which chain mixing is measured, with default fit settings, and the
# helpers that turn a fit into the quantities whose mixing we report.

mixing_cases <- function() {
  orth <- as.data.frame(nlme::Orthodont)
  bw <- as.data.frame(nlme::BodyWeight)
  ox <- as.data.frame(nlme::Oxboys)
  list(
    orthodont = list(formula = distance ~ age | Sex, data = orth, subject = ~Subject,
                     errors = "compound_symmetry"),
    bodyweight = list(formula = weight ~ Time | Diet, data = bw, subject = ~Rat,
                      errors = "compound_symmetry"),
    # The mean growth curve as a function of age. (With age also as a covariate the intercept
    # and slope functions of age would not be identified separately.)
    oxboys = list(formula = height ~ 1 | age, data = ox, subject = ~Subject,
                  errors = "compound_symmetry"),
    boston = list(formula = medv ~ rm + lstat | crim + dis + age + nox, data = MASS::Boston,
                  subject = NULL, errors = "independent")
  )
}

# Kept draws of sigma, rho and each coefficient's mean over the training data, one column each.
mixing_draws <- function(fit) {
  kept <- fit$kept
  out <- list(sigma = fit$sigma[kept, 1])
  if (!is.null(fit$rho)) out$rho <- fit$rho[kept, 1]
  coefs <- fit$draws$coefficients
  for (j in seq_len(dim(coefs)[3])) {
    out[[paste0("mean_", fit$coef_names[j])]] <- rowMeans(coefs[, , j])
  }
  as.data.frame(out, check.names = FALSE)
}

fit_case <- function(case, control = QUORLE::quorle_control()) {
  args <- list(case$formula, data = case$data, errors = case$errors, control = control)
  if (!is.null(case$subject)) args$subject <- case$subject
  do.call(QUORLE::quorle, args)
}
