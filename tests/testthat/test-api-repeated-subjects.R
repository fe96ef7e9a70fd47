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

test_that("a subject that cannot be found is named with the data it was looked for in", {
  set.seed(2623)
  df <- api_data(40)
  fit <- quorle(y ~ x1 | z, data = df, subject = ~ id, errors = "compound_symmetry",
                control = tiny_control())
  new <- df[1:3, c("x1", "z")]
  cases <- list(
    list(quote(quorle(y ~ x1 | z, data = df, subject = ~ idd, errors = "compound_symmetry",
                      control = tiny_control())),
         "`subject` uses `idd`, found neither among the columns of `data` nor in the environment"),
    list(quote(predict(fit, new, subject = ~ id)),
         "`subject` uses `id`, found neither among the columns of `newdata` nor in the"),
    list(quote(predict(fit, new, subject = "id")), "`subject` names no column of `newdata`: id."),
    list(quote(quorle(y ~ x1 | z, data = df, subject = "idd", errors = "compound_symmetry",
                      control = tiny_control())),
         "`subject` names no column of `data`: idd."))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
})
