# Bad arguments stop with a message that names them.

test_that("every bad argument gives a message naming it", {
  set.seed(701)
  df <- api_data(40)
  df$when <- as.Date("2020-01-01") + seq_len(40)
  df$flat <- 1
  df$x_flat <- 2
  df$h <- sample(c("p", "q"), 40, replace = TRUE)
  ctl <- tiny_control()
  fit <- quorle(y ~ x1 | z + g, data = df, control = ctl)
  rc <- quorle_prior(random_combinations = TRUE)
  path <- data.frame(from = c("lo", "mid"), to = c("mid", "hi"))

  cases <- list(
    # Settings lists.
    list(quote(quorle(y ~ x1 | z, data = df, control = list())),
         "`control` must be made with quorle_control()"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, prior = 1)),
         "`prior` must be made with quorle_prior()"),
    list(quote(quorle_control(n_trees = 0)),
         "`n_trees` must be a single whole number of at least 1"),
    list(quote(quorle_control(n_draws = 2.5)), "`n_draws`"),
    list(quote(quorle_control(n_burn = -1)),
         "`n_burn` must be a single whole number of at least 0"),
    list(quote(quorle_control(thin = Inf)), "`thin`"),
    list(quote(quorle_control(keep_trees = NA)), "`keep_trees` must be TRUE or FALSE"),
    list(quote(quorle_control(print_every = "10")), "`print_every`"),
    list(quote(quorle_prior(coef_sd = -1)), "`coef_sd` must hold positive finite numbers"),
    list(quote(quorle_prior(coef_mean = NA)), "`coef_mean` must hold finite numbers"),
    list(quote(quorle_prior(rho_init = 1)), "`rho_init` must be a single number in (0, 1)"),
    list(quote(quorle_prior(sigma_quantile = 0)), "`sigma_quantile`"),
    list(quote(quorle_prior(sigma_df = -2)), "`sigma_df`"),
    list(quote(quorle_prior(sigma_scale = -1)), "`sigma_scale`"),
    list(quote(quorle_prior(sparse = "yes")), "`sparse` must be TRUE or FALSE"),
    list(quote(quorle_prior(prob_combination = 1.5)), "`prob_combination`"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl,
                      prior = quorle_prior(coef_sd = c(1, 2, 3)))),
         "`coef_sd` must have length 1 or one value per coefficient (2)"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl,
                      prior = quorle_prior(coef_sd = c("(Intercept)" = 1, x9 = 2)))),
         "`coef_sd` names unknown coefficients: x9"),
    # The fit.
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, chains = 0)),
         "`chains` must be a single whole number of at least 1"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, errors = "foo")),
         "`errors` must be one of \"independent\", \"compound_symmetry\""),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, errors = "compound_symmetry")),
         "Compound-symmetry errors need `subject`"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, subject = 1:3,
                      errors = "compound_symmetry")),
         "`subject` must have one entry per row of `data`"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, subject = y ~ id,
                      errors = "compound_symmetry")),
         "`subject` as a formula must be one-sided"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, subject = "idd",
                      errors = "compound_symmetry")),
         "`subject` names no column of `data`: idd"),
    # Without `|` every coefficient is constant; `constant =` then has nothing to add.
    list(quote(quorle(y ~ x1, data = df, constant = ~ z, control = ctl)),
         "Without `|` every coefficient is already constant"),
    list(quote(quorle(y ~ x1 - 1 | z, data = df, control = ctl)),
         "The intercept cannot be removed"),
    list(quote(quorle(y ~ x1 | z:g, data = df, control = ctl)),
         "Effect modifiers must be single variables, not interactions: z:g"),
    list(quote(quorle(g ~ x1 | z, data = df, control = ctl)), "The response must be a numeric"),
    list(quote(quorle(y ~ x1 | when, data = df, control = ctl)),
         "The modifier `when` must be numeric (continuous) or a factor, character or logical"),
    list(quote(quorle(y ~ x1 | when, data = df, control = ctl)), "it is of class Date"),
    list(quote(quorle(y ~ x1 | flat, data = df, control = ctl)), "The modifier `flat` is constant"),
    list(quote(quorle(y ~ x1 | z + I(rep("a", 40)), data = df, control = ctl)),
         "The categorical modifier `I(rep(\"a\", 40))` has fewer than two levels"),
    list(quote(quorle(y ~ x_flat | z, data = df, control = ctl)),
         "The covariate column x_flat is constant"),
    list(quote(quorle(y ~ x1 | z, data = transform(df, y = 5), control = ctl)),
         "The response is constant"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, cutpoints = list(zz = 1:3))),
         "`cutpoints` names unknown modifiers: zz. The modifiers are: z"),
    list(quote(quorle(y ~ x1 | z + g, data = df, control = ctl, cutpoints = list(g = 1:3))),
         "`cutpoints` are given for `g`, which is categorical"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, cutpoints = list(z = 0.5))),
         "`cutpoints$z` must hold at least two distinct finite numbers"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, cutpoints = list(0.1, 0.5))),
         "`cutpoints` must be a named list"),
    list(quote(quorle(y ~ x1 | z + g, data = df, control = ctl, graphs = list(z = path))),
         "`graphs` gives a graph for `z`, which is continuous"),
    list(quote(quorle(y ~ x1 | z + g, data = df, control = ctl, graphs = list(gg = path))),
         "`graphs` names unknown modifiers: gg"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl, prior = rc)),
         "`random_combinations` needs at least two continuous modifiers"),
    list(quote(quorle(y ~ x1 | z + g, data = df, control = ctl, prior = rc)),
         "`random_combinations` needs at least two continuous modifiers"),
    # The matrix interface.
    list(quote(quorle(df["x1"], df$g, df["z"], control = ctl)), "`y` must be a numeric vector"),
    list(quote(quorle(df["x1"], df$y, control = ctl)),
         "`modifiers` must give the effect modifiers"),
    list(quote(quorle(df["x1"], df$y, df[1:5, "z", drop = FALSE], control = ctl)),
         "`modifiers` must have one row per observation (40), but has 5"),
    list(quote(quorle(df["h"], df$y, df["z"], control = ctl)),
         "`x` must hold numeric covariates"),
    list(quote(quorle(df["x1"], df$y, df[c("z", "x1")], control = ctl)),
         "Covariates and modifiers share the names x1"),
    list(quote(quorle(df["x1"], df$y, df["z"], control = ctl, newdata = df[1:3, ])),
         "`newdata` must be a list with elements `x` and `modifiers`"),
    list(quote(quorle(df["x1"], df$y, df["z"], control = ctl, subject = 1:3)),
         "`subject` must have one entry per observation"),
    # Methods.
    list(quote(predict(fit, df[1:3, ], type = "bogus")),
         "`type` must be one of \"response\", \"link\", \"coefficients\""),
    list(quote(predict(fit, df[1:3, ], level = 2)), "`level` must be a single number in (0, 1)"),
    list(quote(predict(fit, df[1:3, ], draws = "yes")), "`draws` must be TRUE or FALSE"),
    list(quote(summary(fit, level = 0)), "`level` must be a single number in (0, 1)"),
    list(quote(plot(fit, coef = "nope")), "`coef` must be one of: (Intercept), x1"),
    list(quote(plot(fit, coef = 3)), "`coef` must be one of"),
    list(quote(plot(fit, modifier = "x1")), "`modifier` must be one of: z, g"),
    list(quote(plot(fit, which = "histogram")),
         "`which` must be one of \"coefficient\", \"trace\""))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # Partial matching still works where a choice is expected.
  expect_identical(dim(predict(fit, df[1:3, ], type = "coef")), c(3L, 2L, 3L))
})

test_that("malformed level graphs are rejected with the graph named", {
  levels <- c("lo", "mid", "hi")
  square <- function(values) matrix(values, 3, 3, dimnames = list(levels, levels))
  cases <- list(
    list(matrix(1, 2, 2), "`graphs$g` must be a 3 x 3 adjacency matrix over the levels of `g`"),
    list(square(c(0, 1, 0, 0, 0, 1, 0, 1, 0)),
         "`graphs$g` must be symmetric with non-negative entries"),
    list(square(c(0, -1, 0, -1, 0, 0, 0, 0, 0)), "must be symmetric with non-negative entries"),
    list(square(0), "`graphs$g` has no edges"),
    list(matrix(c(0, 1, 0, 1, 0, 1, 0, 1, 0), 3, 3, dimnames = list(c("a", "b", "c"), levels)),
         "The row and column names of `graphs$g` must be the levels of `g`"),
    list(data.frame(a = "lo"), "`graphs$g` must have two columns (levels) or three"),
    list(data.frame(a = "lo", b = "mid", w = 1, extra = 2),
         "must have two columns (levels) or three"),
    list(data.frame(a = c("lo", "top"), b = c("mid", "hi")),
         "`graphs$g` names levels that `g` does not have: top"),
    list(data.frame(a = "lo", b = "mid", w = 0), "The weights in `graphs$g` must be positive"),
    list(data.frame(a = "lo", b = "mid", w = NA), "The weights in `graphs$g` must be positive"),
    list(square(c(0, 1, 0, 1, 0, Inf, 0, Inf, 0)),
         "`graphs$g` must hold finite numbers (edge weights, or 0 for no edge)"),
    list(square(c(0, 1, 0, 1, 0, NaN, 0, NaN, 0)), "`graphs$g` must hold finite numbers"),
    list(data.frame(a = character(0), b = character(0)), "`graphs$g` has no edges"),
    list(list(c("lo", "mid")), "`graphs$g` must be an adjacency matrix or an edge data frame"))
  columns <- list(g = factor(c("lo", "hi", "mid"), levels = levels))
  for (case in cases) {
    expect_error(QUORLE:::describe_modifiers(columns, graphs = list(g = case[[1]])), case[[2]],
                 fixed = TRUE)
  }
  # The same reaches the user through quorle().
  set.seed(702)
  df <- api_data(40, empty_level = TRUE)
  expect_error(quorle(y ~ x1 | g, data = df, control = tiny_control(),
                      graphs = list(g = matrix(1, 2, 2))),
               "`graphs$g` must be a 4 x 4 adjacency matrix", fixed = TRUE)
})

test_that("edge inputs get messages that say what is wrong and what to do", {
  set.seed(703)
  df <- api_data(40)
  ctl <- tiny_control()
  cs <- function(data) {
    quorle(y ~ x1 | z, data = data, subject = ~ id, errors = "compound_symmetry", control = ctl)
  }
  # The response of every subject copied to its four rows: a subject-level outcome.
  subject_level <- transform(df, y = rep(rnorm(10), each = 4))
  cases <- list(
    list(quote(quorle(y ~ x1 | z, data = transform(df, y = y * 1e200), control = ctl)),
         "The response is too large to standardise"),
    list(quote(quorle(y ~ x1 | z, data = transform(df, x1 = x1 * 1e155), control = ctl)),
         "The covariate column x1 is too large to standardise (its standard deviation overflows)"),
    list(quote(quorle(y ~ x1 | z, data = df[0, ], control = ctl)),
         "The data have no observations"),
    list(quote(quorle(y ~ x1 | z, data = df, subset = z > 2, control = ctl)),
         "The data have no observations"),
    list(quote(quorle(y ~ x1 | z, data = df[1, ], control = ctl)),
         "The model needs at least two observations"),
    list(quote(quorle(df["x1"], df$y, df[, 0], control = ctl)),
         "`modifiers` has no columns: give at least one effect modifier"),
    list(quote(quorle(df["x1"], df$y, matrix(numeric(0), 40, 0), control = ctl)),
         "`modifiers` has no columns"),
    list(quote(quorle(y ~ x1 | z, data = transform(df, z = ifelse(z > 0.5, 1.6e308, -1.6e308)),
                      control = ctl)),
         "The modifier `z` spans too wide a range"),
    list(quote(quorle(y ~ x1 | z, data = df, control = ctl,
                      prior = quorle_prior(sigma_quantile = 1e-300))),
         "`sigma_quantile` = 1e-300 is too close to 0: the prior scale of sigma it implies is infinite"),
    list(quote(cs(subject_level)),
         "The response is constant within every subject that has several observations"),
    list(quote(cs(subject_level)), "Fit one row per subject with independent errors instead"),
    list(quote(quorle_control(print_every = 1e12)),
         "`print_every` = 1e+12 is larger than the largest count R can hold (2147483647)"),
    list(quote(quorle_control(n_trees = 3e9)), "`n_trees` = 3e+09 is larger than the largest"),
    list(quote(quorle_control(thin = 1e9)),
         "The chain would run n_burn + (n_draws - 1) * thin + 1 = 9.99e+11 iterations"),
    list(quote(quorle(y ~ x1 | z, data = df, control = quorle_control(n_burn = 2e9),
                      prior = quorle_prior(sparse = FALSE))),
         "would need 64.0 GB. Reduce `n_burn`, `thin` or `n_draws`"),
    list(quote(quorle_prior(coef_sd = 1e-300)), "`coef_sd` must lie between 1e-8 and 1e8"),
    list(quote(quorle_prior(coef_sd = c(1, 1e9))), "`coef_sd` must lie between 1e-8 and 1e8"),
    list(quote(quorle_prior(rho_init = 1 - 1e-12)), "`rho_init` must lie in [0.01, 0.99]"),
    list(quote(quorle_prior(rho_init = 1e-12)), "`rho_init` must lie in [0.01, 0.99]"),
    list(quote(quorle(y ~ x1 | z, data = df, subject = df$id[-1], control = ctl)),
         "`subject` must have one entry per row of `data`"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
  }
  # One subject that varies is enough for the within-subject correlation.
  varied <- subject_level
  varied$y[1] <- varied$y[1] + 1
  expect_s3_class(cs(varied), "quorle")
  # The edges of the accepted ranges are accepted.
  expect_s3_class(quorle_prior(coef_sd = c(1e-8, 1e8), rho_init = 0.99), "quorle_prior")
})

test_that("designs the data cannot fully separate are fitted with a warning that says why", {
  set.seed(704)
  df <- api_data(40)
  df$x1_copy <- df$x1
  df$h <- as.character(df$g)
  ctl <- tiny_control()
  cases <- list(
    list(quote(quorle(y ~ x1 | z + x1, data = df, control = ctl)),
         paste("x1 is both a covariate and an effect modifier: the intercept, a function of",
               "the modifiers, can then vary with it as well")),
    list(quote(quorle(y ~ x1 + x2 | z + log(x2 + 10), data = df, control = ctl)),
         "x2 is both a covariate and an effect modifier"),
    list(quote(quorle(df["x1"], df$y, data.frame(z = df$z, m = df$x1), control = ctl)),
         "x1 is both a covariate and an effect modifier"),
    list(quote(quorle(y ~ x1 + x1_copy | z, data = df, control = ctl)),
         "The covariate columns x1_copy are linear combinations of the other columns"),
    list(quote(quorle(y ~ x1 | z + exp(z), data = df, control = ctl)),
         "The modifiers `z` and `exp(z)` order the observations identically"),
    list(quote(quorle(y ~ x1 | z + g + h, data = df, control = ctl)),
         "The modifiers `g` and `h` order the observations identically"),
    list(quote(quorle(y ~ x1 | z + g, data = api_data(40, empty_level = TRUE), control = ctl)),
         "The modifier `g` has levels that no observation has: none. Splits place them at random"))
  for (case in cases) {
    expect_warning(fit <- eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]])[1])
    expect_s3_class(fit, "quorle")
  }
  # A graph places an empty level next to its neighbours: no warning then.
  path <- data.frame(from = c("lo", "mid", "hi"), to = c("mid", "hi", "none"))
  expect_warning(quorle(y ~ x1 | z + g, data = api_data(40, empty_level = TRUE), control = ctl,
                        graphs = list(g = path)), NA)
})

test_that("equivalent modifiers are found from the first rows' patterns as from the whole data's", {
  # The full patterns are made only for modifiers whose patterns on the first rows agree with
  # another's; the warning must be the one comparing every full pattern gives (head_rows as
  # large as the data), whichever rows come first.
  set.seed(705)
  n <- 60
  z <- runif(n)
  late <- z
  late[41:60] <- rev(late[41:60])  # the order of z on the first 40 rows only
  g <- factor(sample(c("a", "b", "c"), n, replace = TRUE))
  # Ranks 1, ..., 5, 6, 6, ...: the codes of a factor whose first five levels come once, in
  # order, and whose last takes the other rows.
  steps <- c(1:5, rep(6, n - 5))
  named <- factor(c(letters[1:5], rep("f", n - 5)))
  columns <- data.frame(z = z, late = late, ez = exp(z), g = g, h = factor(letters[4:6][g]),
                        steps = steps, named = named)
  info <- lapply(columns, function(x) {
    list(type = if (is.factor(x)) "categorical" else "continuous")
  })
  warning_of <- function(cols, head_rows) {
    tryCatch({
      QUORLE:::warn_equivalent_modifiers(cols, info[names(cols)], head_rows)
      NULL
    }, warning = conditionMessage)
  }
  subsets <- list(c("z", "late"), c("z", "ez", "late"), c("g", "h", "z"),
                  c("steps", "named", "z"), names(columns))
  for (cols in subsets) {
    for (rows in list(seq_len(n), sample(n))) {
      data <- columns[rows, cols]
      full <- warning_of(data, n)
      for (head_rows in c(1, 3, 40)) {
        expect_identical(warning_of(data, head_rows), full,
                         info = paste(paste(cols, collapse = " "), head_rows))
      }
    }
  }
  # The comparisons themselves: z and late differ; z and exp(z), g and its relabelling, and the
  # steps and the factor of the same pattern agree.
  expect_null(warning_of(columns[c("z", "late")], 3))
  expect_match(warning_of(columns, 3), "`z` and `ez`, `g` and `h`, `steps` and `named`",
               fixed = TRUE)
})
