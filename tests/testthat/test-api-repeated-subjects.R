# Compound symmetry needs a subject observed at least twice: otherwise rho is not identified.

test_that("compound symmetry without a subject observed twice is an error", {
  set.seed(2622)
  df <- api_data(40)
  cases <- list(
    list(subject = seq_len(40), family = gaussian()),
    list(subject = seq_len(40), family = binomial(link = "probit")))
  df$b <- as.integer(df$y > median(df$y))
  for (case in cases) {
    formula <- if (case$family$family == "gaussian") y ~ x1 | z else b ~ x1 | z
    expect_error(quorle(formula, data = df, subject = case$subject, family = case$family,
                        errors = "compound_symmetry", control = tiny_control()),
                 "each of the 40 subjects has one, so the within-subject correlation",
                 fixed = TRUE)
  }
  # One repeated subject is enough for the data to speak about rho.
  one_pair <- c(1, 1, 3:40)
  expect_no_error(quorle(y ~ x1 | z, data = df, subject = one_pair,
                         errors = "compound_symmetry", control = tiny_control()))
})
