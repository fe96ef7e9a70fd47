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

test_that("a modifier whose levels each belong to one subject gives a warning", {
  set.seed(2624)
  df <- api_data(40)
  df$subj <- factor(sprintf("s%02d", df$id))
  df$row <- sprintf("r%02d", seq_len(40))
  df$b <- as.integer(df$y > median(df$y))
  cs <- function(formula, ...) {
    quorle(formula, data = df, subject = ~ id, errors = "compound_symmetry",
           control = tiny_control(), ...)
  }
  cases <- list(
    list(quote(cs(y ~ x1 | z + subj)), "Every level of the modifier `subj` belongs to a single"),
    list(quote(cs(y ~ x1 | z + row)), "Every level of the modifier `row` belongs to a single"),
    list(quote(cs(b ~ x1 | z + subj, family = binomial(link = "probit"))),
         "rho and sigma are then not separately identified"))
  for (case in cases) {
    expect_warning(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # A subject-level modifier shared by several subjects (g is drawn per row here, and a
  # two-level factor of subjects) leaves rho identified.
  df$half <- ifelse(df$id <= 5, "first", "second")
  expect_no_warning(cs(y ~ x1 | z + g + half))
})
