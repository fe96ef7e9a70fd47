# Every setting of quorle_control() and quorle_prior() reaches what its help page says it
# changes: one row per setting, a value other than the default, and the elements of the chain's
# spec (its settings and data lists) that must differ from a default fit's, and no
# others; or, for settings that act outside the chain, what they change in the fit or its run.
# A new setting without a row fails the first test.

settings_data <- function() {
  set.seed(3)
  n <- 60
  d <- data.frame(x = rnorm(n), z1 = runif(n), z2 = runif(n),
                  g = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                  id = rep(seq_len(n / 3), each = 3))
  d$y <- d$x * d$z1 + rnorm(n, sd = 0.3)
  d
}

settings_rows <- list(
  # quorle_control()
  list(setting = "n_trees", value = 7, differs = c("trees/n_trees", "trees/leaf_sd")),
  list(setting = "n_draws", value = 12, differs = "output/n_draws"),
  list(setting = "n_burn", value = 13, differs = "output/n_burn"),
  list(setting = "thin", value = 2, differs = "output/thin"),
  list(setting = "keep_draws", value = TRUE, differs = "output/keep_draws"),
  list(setting = "keep_trees", value = FALSE, differs = "output/tree_table"),
  list(setting = "progress", value = TRUE, differs = character(), progress = TRUE),
  list(setting = "verbose", value = TRUE, differs = character(), progress = TRUE),
  list(setting = "print_every", value = 7, differs = character()),
  list(setting = "convergence_warning", value = FALSE, differs = character(), fit = TRUE),
  list(setting = "rho_update", value = "conditional", model = "cs",
       differs = "errors/joint_sigma_rho"),
  list(setting = "rho_steps", value = 2, model = "cs", differs = "errors/rho_steps"),
  list(setting = "rho_step", value = 0.3, model = "cs",
       differs = c("errors/rho_step", "errors/adapt_rho_step")),
  list(setting = "moves", value = c(0.4, 0.4, 0.1, 0.1), differs = "moves/probs"),
  list(setting = "warm_start", value = 2, differs = "moves/warm_start"),
  list(setting = "ensemble_every", value = 3, differs = "moves/ensemble_every"),
  list(setting = "threads", value = 2, differs = "output/threads"),
  list(setting = "scale_moves", value = "shares", differs = "scales/interweave"),
  list(setting = "level_proposal", value = "informed", differs = "moves/level_proposal"),
  list(setting = "level_mix", value = 0.2, differs = "moves/level_mix"),
  list(setting = "subject_terms", value = FALSE, model = "cs", differs = "subject_terms/keep"),
  # quorle_prior()
  list(setting = "coef_sd", value = 0.3, differs = "trees/leaf_sd"),
  list(setting = "coef_mean", value = 0.2, differs = "trees/leaf_mean"),
  list(setting = "sigma_df", value = 5, differs = c("errors/sigma_df", "errors/lambda")),
  list(setting = "sigma_quantile", value = 0.5, differs = "errors/lambda"),
  list(setting = "sigma_scale", value = 0.2, differs = "errors/lambda"),
  list(setting = "sparse", value = FALSE, differs = "sparsity/sparse"),
  list(setting = "sparse_a", value = 2, differs = "sparsity/sparse_a"),
  list(setting = "sparse_b", value = 2, differs = "sparsity/sparse_b"),
  list(setting = "random_combinations", value = TRUE,
       differs = "trees/random_combinations"),
  list(setting = "prob_combination", value = 0.5, differs = "trees/prob_combination"),
  list(setting = "rho_init", value = 0.5, model = "cs", differs = "errors/rho_init"),
  list(setting = "tree_base", value = 0.8, differs = "trees/tree_base"),
  list(setting = "tree_power", value = 1, differs = "trees/tree_power"),
  list(setting = "learn_coef_sd", value = FALSE,
       differs = c("scales/learn", "scales/shares", "scales/interweave")),
  list(setting = "random_scale", value = 1, model = "random", differs = "data/random/1/S0"),
  list(setting = "negative_rho", value = TRUE, model = "cs",
       differs = c("errors/rho_lower", "subject_terms/keep")),
  list(setting = "constant_sd", value = 3, model = "constant",
       differs = "constant/prior_precision"))

# The leaves of a nested list as a named list, named by their paths ("errors/lambda").
settings_leaves <- function(x, prefix = NULL) {
  if (!is.list(x) || is.data.frame(x)) return(stats::setNames(list(x), prefix))
  keys <- if (is.null(names(x))) as.character(seq_along(x)) else names(x)
  out <- list()
  for (k in seq_along(x)) {
    out <- c(out, settings_leaves(x[[k]], paste(c(prefix, keys[k]), collapse = "/")))
  }
  out
}

# What differs between two captured chains: paths in either's settings or data lists.
settings_differences <- function(a, b) {
  la <- c(settings_leaves(a$spec$settings, "settings"), settings_leaves(a$spec$data, "data"))
  lb <- c(settings_leaves(b$spec$settings, "settings"), settings_leaves(b$spec$data, "data"))
  paths <- union(names(la), names(lb))
  differs <- paths[!vapply(paths, function(p) identical(la[[p]], lb[[p]]), logical(1))]
  sub("^settings/", "", differs)
}

settings_fit <- function(row, changed, d) {
  control_args <- list(n_trees = 5, n_draws = 10, n_burn = 5, progress = FALSE)
  prior_args <- list()
  if (changed) {
    if (row$setting %in% names(formals(quorle_control))) {
      control_args[row$setting] <- list(row$value)
    } else {
      prior_args[row$setting] <- list(row$value)
    }
  }
  control <- do.call(quorle_control, control_args)
  prior <- do.call(quorle_prior, prior_args)
  model <- if (is.null(row$model)) "ind" else row$model
  switch(model,
         ind = quorle(y ~ x | z1 + z2 + g, data = d, prior = prior, control = control, chains = 1),
         cs = quorle(y ~ x | z1 + z2, data = d, subject = ~ id, errors = "compound_symmetry",
                     prior = prior, control = control, chains = 1),
         random = quorle(y ~ x | z1 + z2, data = d, random = ~ 1 | g, prior = prior,
                         control = control, chains = 1),
         constant = quorle(y ~ x | z1 + z2, data = d, constant = ~ g, prior = prior,
                           control = control, chains = 1))
}

test_that("the table has one row for every setting of quorle_control() and quorle_prior()", {
  settings <- vapply(settings_rows, `[[`, "", "setting")
  expect_false(anyDuplicated(settings) > 0)
  expect_setequal(settings, c(names(formals(quorle_control)), names(formals(quorle_prior))))
})

test_that("every setting changes the chain spec where it says, and nowhere else", {
  d <- settings_data()
  for (row in settings_rows) {
    if (isTRUE(row$fit)) next
    base <- capture_chain(settings_fit(row, FALSE, d))
    changed <- capture_chain(settings_fit(row, TRUE, d))
    expect_identical(sort(settings_differences(base, changed)), sort(row$differs),
                     label = sprintf("what %s = %s changes", row$setting,
                                     paste(format(row$value), collapse = ", ")))
    # The progress bar is fed through the chain's callback, which only a bar needs.
    expect_identical(is.function(changed$progress), isTRUE(row$progress),
                     label = sprintf("%s: a progress callback", row$setting))
  }
})

test_that("convergence_warning = FALSE keeps a short chain's convergence warning back", {
  d <- settings_data()
  row <- settings_rows[[which(vapply(settings_rows, `[[`, "", "setting") ==
                                "convergence_warning")]]
  expect_warning(settings_fit(row, FALSE, d), "converge")
  expect_no_warning(settings_fit(row, TRUE, d))
})
