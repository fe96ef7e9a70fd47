# Compound symmetry through the subjects' shared error terms (quorle_control(subject_terms)):
# which chain runs by default, the refusals and warnings, and agreement with the chain that
# integrates the terms out. Their joint-distribution check is in test-mixing-invariance.R.

# Subjects of 5 with a shared N(0, 0.6^2) term and N(0, 0.5^2) errors (rho = 0.59), a modifier
# `z` that varies within subjects and a group `g` that does not.
terms_data <- function(n_subj = 60, per = 5) {
  id <- rep(seq_len(n_subj), each = per)
  z <- runif(n_subj * per)
  x <- rnorm(n_subj * per)
  g <- factor(rep(sample(c("a", "b"), n_subj, replace = TRUE), each = per))
  y <- sin(3 * z) + x * z + rep(rnorm(n_subj, sd = 0.6), each = per) +
    rnorm(n_subj * per, sd = 0.5)
  data.frame(y, x, z, g, id)
}

# Means of every variable of two draws objects within 4.5 standard errors of their difference.
expect_same_posterior <- function(terms, integrated) {
  for (v in posterior::variables(terms)) {
    x <- posterior::extract_variable_matrix(terms, v)
    y <- posterior::extract_variable_matrix(integrated, v)
    se <- sqrt(stats::var(c(x)) / posterior::ess_bulk(x) + stats::var(c(y)) / posterior::ess_bulk(y))
    expect_lt(abs(mean(x) - mean(y)), 4.5 * se, label = v)
  }
}

test_that("the subject terms are the default where they apply, and are recorded", {
  set.seed(41)
  d <- terms_data()
  cases <- list(
    list(formula = y ~ x | z, family = gaussian(), prior = quorle_prior(), terms = TRUE),
    # `g` is constant within every subject: its splits' leaves trade with the terms.
    list(formula = y ~ x | z + g, family = gaussian(), prior = quorle_prior(), terms = TRUE),
    list(formula = y ~ x | z, family = gaussian(), prior = quorle_prior(negative_rho = TRUE),
         terms = FALSE),
    list(formula = I(y > 0) ~ x | z, family = binomial(link = "probit"),
         prior = quorle_prior(), terms = TRUE))
  for (case in cases) {
    fit <- quorle(case$formula, data = d, subject = ~ id, errors = "compound_symmetry",
                  family = case$family, prior = case$prior, control = tiny_control())
    expect_identical(fit$subject_terms, case$terms, info = deparse(case$formula))
  }
  # Asked for, the two chains differ; the default is the chain asked for with TRUE.
  chain <- function(terms) {
    set.seed(7)
    quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
           control = tiny_control(subject_terms = terms))$sigma
  }
  expect_identical(chain(NULL), chain(TRUE))
  expect_false(identical(chain(TRUE), chain(FALSE)))
})

test_that("subject terms where they do not exist are refused", {
  set.seed(42)
  d <- terms_data(n_subj = 12)
  # A binary outcome's rho is never negative, so only a Gaussian fit can ask for this.
  expect_error(quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
                      prior = quorle_prior(negative_rho = TRUE),
                      control = tiny_control(subject_terms = TRUE)),
               "`subject_terms = TRUE` needs rho >= 0", fixed = TRUE)
  expect_error(quorle_control(subject_terms = NA), "subject_terms")
  # The native door refuses the terms outside their model.
  set.seed(3)
  v <- simulate_vc(40)
  args <- fit_args(v$Y, v$X, v$Zc, v$Zk, subj = rep(0:9, each = 4), M = 3L, nd = 5L, burn = 5L)
  for (case in list(list(errors = "independent", extra = list()),
                    list(errors = "compound_symmetry", extra = list(rho_lower = -0.2)),
                    list(errors = "compound_symmetry",
                         extra = list(family = "probit", rho_lower = -0.2)))) {
    expect_error(call_fit_entry(args, case$errors, rho_init = 0.3,
                                extra = c(case$extra, list(subject_effects = TRUE)),
                                data_extra = if (identical(case$extra$family, "probit"))
                                  list(Y = as.numeric(v$Y > 0))),
                 "subject_terms applies to compound-symmetry errors with rho >= 0",
                 fixed = TRUE, info = case$errors)
  }
})

test_that("the chain with subject terms and the integrated one agree on the posterior", {
  # With the subject-level modifier `g` among the modifiers, so that the leaves holding whole
  # subjects trade with the terms as well as the level does.
  # Both chains sample the same posterior. Their means of sigma, rho and a fitted value must
  # agree within 4.5 standard errors of the difference, each the posterior sd over the root of
  # the chain's bulk effective sample size (4 chains of 1,000 draws; 4.5 se keeps the false
  # alarms of the 3 comparisons below 1 in 10,000).
  set.seed(43)
  d <- terms_data(n_subj = 40)
  draws <- function(terms) {
    set.seed(8)
    fit <- quorle(y ~ x | z + g, data = d, subject = ~ id, errors = "compound_symmetry",
                  chains = 4, control = quorle_control(n_trees = 20, n_draws = 1000,
                                                       n_burn = 500, subject_terms = terms,
                                                       convergence_warning = FALSE))
    a <- posterior::as_draws_array(fit)
    fitted <- grep("^fitted\\[", posterior::variables(a), value = TRUE)[1]
    posterior::subset_draws(a, variable = c("sigma", "rho", fitted))
  }
  terms <- draws(TRUE)
  integrated <- draws(FALSE)
  expect_same_posterior(terms, integrated)
})

test_that("a binary outcome's chain with subject terms and the integrated one agree", {
  # The latent errors of a subject share a term: the terms chain redraws each latent value given
  # its subject's term. Same comparison and bound as above, on rho and a fitted probability;
  # subjects of 6 with a latent correlation of 0.5 give rho a posterior sd of about 0.1.
  set.seed(44)
  n_subj <- 80
  per <- 6
  id <- rep(seq_len(n_subj), each = per)
  z <- runif(n_subj * per)
  x <- rnorm(n_subj * per)
  u <- 0.8 * sin(3 * z) + 0.5 * x + rep(rnorm(n_subj, sd = sqrt(0.5)), each = per) +
    rnorm(n_subj * per, sd = sqrt(0.5))
  d <- data.frame(y = as.numeric(u > 0), x, z, id)
  draws <- function(terms) {
    set.seed(9)
    fit <- quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
                  family = binomial(link = "probit"), chains = 4,
                  control = quorle_control(n_trees = 20, n_draws = 1000, n_burn = 500,
                                           subject_terms = terms,
                                           convergence_warning = FALSE))
    expect_identical(fit$subject_terms, terms)
    a <- posterior::as_draws_array(fit)
    fitted <- grep("^fitted\\[", posterior::variables(a), value = TRUE)[1]
    posterior::subset_draws(a, variable = c("rho", fitted))
  }
  expect_same_posterior(draws(TRUE), draws(FALSE))
})
