# The R interface's own fit routine (data and settings as named lists): the same chain as the
# registered fits, the settings they cannot reach, and its argument checks.

test_that("with the registered fits' settings it runs their chains exactly", {
  set.seed(3)
  d <- simulate_vc(120)
  larger <- fit_args(d$Y, d$X, d$Zc, d$Zk, subj = rep(0:29, each = 4), X_test = d$X[1:9, ],
                     Zc_test = d$Zc[1:9, ], Zk_test = d$Zk[1:9, , drop = FALSE], M = 8L,
                     nd = 30L, burn = 20L, thin = 3L, sparse = TRUE, save_trees = TRUE)
  cases <- list(list(name = "characterization", args = characterization_args()),
                list(name = "larger", args = larger))
  for (case in cases) {
    for (errors in c("independent", "compound_symmetry")) {
      set.seed(99)
      registered <- if (errors == "independent") call_ind_fit(case$args) else
        call_cs_fit(case$args, rho_init = 0.3)
      state_after <- .Random.seed
      set.seed(99)
      entry <- call_fit_entry(case$args, errors = errors, rho_init = 0.3)
      expect_identical(entry, registered, info = paste(case$name, errors))
      expect_identical(.Random.seed, state_after, info = paste(case$name, errors))
    }
  }
})

# The entry's data for an intercept-only fit, with the same chain's variations through every
# block of the chain: scale moves, the moves beyond grow and prune, the warm start, joint leaf
# redraws, redrawn errors, compound symmetry, a binary outcome and random effects.
intercept_only_cases <- function(d) {
  n <- length(d$Y)
  scales <- list(learn_scales = TRUE, scale_shares = TRUE, interweave_scales = TRUE)
  moves <- list(move_probs = c(0.3, 0.3, 0.2, 0.2), warm_start = 2L, ensemble_every = 3L)
  groups <- list(list(level = rep(0:5, length.out = n), n_levels = 6L, W = matrix(1, 1, n),
                      nu0 = 2, S0 = matrix(0.1)))
  list(list(name = "plain", errors = "independent"),
       list(name = "scales and moves", errors = "independent", extra = c(scales, moves)),
       list(name = "redrawn errors", errors = "independent", extra = list(redraw_errors = TRUE)),
       list(name = "compound symmetry", errors = "compound_symmetry", extra = scales),
       list(name = "probit", errors = "independent", extra = list(family = "probit"),
            data = list(Y = as.numeric(d$Y > stats::median(d$Y)), shift = rep(0.2, n))),
       list(name = "random effects", errors = "independent", data = list(random = groups)))
}

test_that("an intercept-only fit given no column of ones runs the chain of one given it", {
  # The R interface leaves the covariates out when the only one is the intercept: every block
  # that reads them (leaf updates, scale moves, joint leaf redraws, the warm start, the fits of
  # kept draws) must take 1 for them and run the same chain, bit for bit, with test data too.
  set.seed(5)
  d <- simulate_vc(90)
  args <- fit_args(d$Y, d$X[, 1, drop = FALSE], d$Zc, d$Zk, subj = rep(0:29, each = 3),
                   X_test = d$X[1:5, 1, drop = FALSE], Zc_test = d$Zc[1:5, ],
                   Zk_test = d$Zk[1:5, , drop = FALSE], M = 6L, nd = 25L, burn = 15L)
  for (case in intercept_only_cases(d)) {
    set.seed(21)
    given <- call_fit_entry(args, case$errors, rho_init = 0.3, extra = as.list(case$extra),
                            data_extra = as.list(case$data))
    set.seed(21)
    without <- call_fit_entry(args, case$errors, rho_init = 0.3, extra = as.list(case$extra),
                              data_extra = c(as.list(case$data), list(X = NULL)))
    expect_identical(without, given, info = case$name)
  }
  # Without covariates the response gives the number of observations, which the modifiers must
  # match.
  short <- args
  short$Y_train <- short$Y_train[-1]
  expect_output(
    expect_error(call_fit_entry(short, data_extra = list(X = NULL)),
                 "Z_cont_train, Z_cat_train, and Y_train must have same number of rows!",
                 fixed = TRUE),
    "Y_train has 89 rows")
})

test_that("independent errors given no subjects run the chain of every observation its own", {
  # Under independent errors the R interface leaves the subjects out when every observation is
  # its own: the chain must be the one given the codes 0, ..., N - 1 with counts of 1, bit for
  # bit, in every variant (sigma's update, redrawn errors, a binary outcome, random effects),
  # and with the covariates left out too, as an intercept-only fit of the R interface has it.
  set.seed(6)
  d <- simulate_vc(90)
  full <- fit_args(d$Y, d$X, d$Zc, d$Zk, X_test = d$X[1:5, ], Zc_test = d$Zc[1:5, ],
                   Zk_test = d$Zk[1:5, , drop = FALSE], M = 6L, nd = 25L, burn = 15L)
  intercept <- fit_args(d$Y, d$X[, 1, drop = FALSE], d$Zc, d$Zk, M = 6L, nd = 25L, burn = 15L)
  expect_identical(full$subj_id, 0:89)
  no_subjects <- list(subj_id = NULL, ni = NULL)
  for (case in Filter(function(case) case$errors == "independent", intercept_only_cases(d))) {
    for (with_x in c(TRUE, FALSE)) {
      args <- if (with_x) full else intercept
      set.seed(22)
      given <- call_fit_entry(args, extra = as.list(case$extra), data_extra = as.list(case$data))
      set.seed(22)
      without <- call_fit_entry(args, extra = as.list(case$extra),
                                data_extra = c(as.list(case$data), no_subjects,
                                               if (!with_x) list(X = NULL)))
      expect_identical(without, given, info = paste(case$name, with_x))
    }
  }
  expect_error(call_fit_entry(full, data_extra = list(ni = NULL)),
               "data$subj_id and data$ni must both be given, or both be NULL", fixed = TRUE)
  expect_error(call_fit_entry(full, "compound_symmetry", rho_init = 0.3, data_extra = no_subjects),
               "compound-symmetry errors need the subjects", fixed = TRUE)
  # The fit object still records every observation as its own subject.
  fit <- quorle(NULL, d$Y, d$Zc, control = tiny_control(), chains = 1)
  expect_identical(fit$subject, 0:89)
})

test_that("continuous modifiers given column by column run the chain of their coded copy", {
  # The R interface gives the chain the model frame's columns and their ranges, and the chain
  # codes them to [-1, 1] into its only copy: the chain must be the one given the codes made in R
  # as to_unit_interval() makes them, bit for bit, in every variant of the chain, with and
  # without covariates and categorical modifiers. The raw columns have awkward ranges, so that
  # a coding that differs in its last bit would move a split.
  set.seed(7)
  d <- simulate_vc(90)
  raw <- lapply(seq_len(ncol(d$Zc)), function(k) 1e3 * k + exp(k) * d$Zc[, k] / 3)
  range <- vapply(raw, function(x) c(min(x), max(x)), numeric(2))
  coded <- vapply(seq_along(raw), function(k) {
    2 * (raw[[k]] - range[1, k]) / (range[2, k] - range[1, k]) - 1
  }, numeric(90))
  by_column <- list(Z_cont = NULL, Z_cont_columns = raw, Z_cont_range = range)
  with_x <- fit_args(d$Y, d$X, coded, d$Zk, subj = rep(0:29, each = 3), X_test = d$X[1:5, ],
                     Zc_test = coded[1:5, ], Zk_test = d$Zk[1:5, , drop = FALSE], M = 6L,
                     nd = 25L, burn = 15L)
  intercept <- fit_args(d$Y, d$X[, 1, drop = FALSE], coded, d$Zk, subj = rep(0:29, each = 3),
                        M = 6L, nd = 25L, burn = 15L)
  cont_only <- fit_args(d$Y, d$X, coded, NULL, subj = rep(0:29, each = 3), M = 6L, nd = 25L,
                        burn = 15L)
  # Grid cutpoints at the coded values of every third observation: a coding one bit off would
  # send those observations to the other side of their splits.
  at_codes <- with_x
  at_codes$unif_cuts <- rep(FALSE, ncol(coded))
  at_codes$cutpoints_list <- lapply(seq_len(ncol(coded)), function(k) sort(coded[seq(1, 90, 3), k]))
  variants <- list(covariates = with_x, `intercept only` = intercept,
                   `continuous only` = cont_only, `grid at the codes` = at_codes)
  for (case in intercept_only_cases(d)) {
    for (variant in names(variants)) {
      args <- variants[[variant]]
      data <- as.list(case$data)
      if (variant == "intercept only") data["X"] <- list(NULL)
      set.seed(23)
      given <- call_fit_entry(args, case$errors, rho_init = 0.3, extra = as.list(case$extra),
                              data_extra = data)
      set.seed(23)
      columns <- call_fit_entry(args, case$errors, rho_init = 0.3, extra = as.list(case$extra),
                                data_extra = c(data, by_column))
      expect_identical(columns, given, info = paste(case$name, variant))
    }
  }
  # Checked before the chain: the columns' number and lengths, the ranges, the values.
  bad <- list(
    list(data = list(Z_cont = NULL), message = "data$Z_cont must be NULL exactly when"),
    list(data = list(Z_cont_columns = raw, Z_cont_range = range),
         message = "data$Z_cont must be NULL exactly when"),
    list(data = list(Z_cont = NULL, Z_cont_columns = raw),
         message = "data$Z_cont must be NULL exactly when"),
    list(data = list(Z_cont = NULL, Z_cont_columns = raw[[1]], Z_cont_range = range),
         message = "data$Z_cont_columns must be a list of numeric vectors"),
    list(data = list(Z_cont = NULL, Z_cont_columns = raw, Z_cont_range = range[, 1:4]),
         message = "Z_cont_range must have two rows and one column per element of Z_cont_columns"),
    list(data = list(Z_cont = NULL, Z_cont_columns = replace(raw, 2, list(raw[[2]][-1])),
                     Z_cont_range = range),
         message = "Z_cont_columns[[2]] must be a numeric vector with one value per row of X_train"),
    list(data = list(Z_cont = NULL, Z_cont_columns = raw,
                     Z_cont_range = replace(range, 6, range[5])),
         message = "Z_cont_range[, 3] must be two finite numbers, the second greater"),
    list(data = list(Z_cont = NULL, Z_cont_columns = replace(raw, 4, list(replace(raw[[4]], 9, NaN))),
                     Z_cont_range = range),
         message = "Z_cont_columns[[4]] holds value 9, which is not a finite number"))
  for (case in bad) {
    expect_error(suppressWarnings(capture.output(call_fit_entry(with_x, data_extra = case$data))),
                 case$message, fixed = TRUE, info = case$message)
  }
})

# With leaf values whose prior sd is negligible, every tree's integrated likelihood is the same
# whatever its shape, so the grow and prune moves sample the tree prior, under which the root
# is a leaf with probability 1 - alpha.
test_that("the depth prior's alpha reaches the trees", {
  set.seed(4)
  d <- simulate_vc(60)
  args <- fit_args(d$Y, d$X[, 1, drop = FALSE], d$Zc, tau = 1e-8, M = 20L, nd = 400L,
                   burn = 50L, save_samples = FALSE)
  root_leaf_share <- function(alpha) {
    fit <- call_fit_entry(args, extra = list(alpha = alpha, beta = 2))
    strings <- unlist(fit$trees)
    mean(!grepl("\n", trimws(strings)))
  }
  # 20 trees x 400 draws; a root's state changes in about a third of its updates, so the
  # effective sample is above 1,500 and the standard error below sqrt(0.25 / 1500) = 0.013:
  # 0.06 is more than four standard errors.
  for (alpha in c(0.5, 0.8)) {
    expect_lt(abs(root_leaf_share(alpha) - (1 - alpha)), 0.06, label = paste("alpha", alpha))
  }
})

test_that("progress is reported during the chain and at its end", {
  set.seed(5)
  d <- simulate_vc(50)
  args <- fit_args(d$Y, d$X, d$Zc, M = 3L, nd = 40L, burn = 10L, thin = 2L)
  calls <- list()
  record <- function(done, total) calls[[length(calls) + 1]] <<- c(done, total)
  fit <- call_fit_entry(args, extra = list(progress = record))
  seen <- do.call(rbind, calls)
  total <- 10 + 39 * 2 + 1
  expect_true(all(seen[, 2] == total))
  expect_equal(seen[nrow(seen), 1], total)
  expect_false(is.unsorted(seen[, 1], strictly = TRUE))
  # A failing callback stops the fit with its own error, and R carries on.
  expect_error(call_fit_entry(args, extra = list(progress = function(done, total) stop("halt"))),
               "halt")
  expect_equal(sum(1:3), 6)
})

test_that("the settings list is checked by name and value", {
  set.seed(6)
  d <- simulate_vc(30)
  args <- fit_args(d$Y, d$X, d$Zc, M = 2L, nd = 5L, burn = 2L)
  # The smallest valid list runs, and gives the registered fit's chain.
  set.seed(7)
  registered <- call_ind_fit(args)
  set.seed(7)
  minimal <- call_entry(entry_data(args), entry_settings(args))
  expect_identical(minimal[names(registered)], registered[names(registered)])
  set_at <- function(settings, path, value) {
    settings[[path]] <- value
    settings
  }
  cases <- list(
    list(path = c("trees", "alpah"), value = 0.9,
         message = "settings$trees has an unknown element \"alpah\""),
    list(path = "tree", value = list(), message = "settings has an unknown element \"tree\""),
    list(path = c("trees", "tree_base"), value = 1,
         message = "settings$trees$tree_base must be a finite number in (0, 1), but is 1"),
    list(path = c("trees", "tree_power"), value = -1,
         message = "settings$trees$tree_power must be a finite number in [0, 100]"),
    list(path = c("output", "progress"), value = 3,
         message = "settings$output$progress must be a function or NULL"),
    list(path = c("errors", "structure"), value = "ar1",
         message = "settings$errors$structure must be one of \"independent\", \"compound_symmetry\""),
    list(path = c("trees", "n_trees"), value = c(2L, 3L),
         message = "settings$trees$n_trees must be a single number"),
    list(path = "output", value = 1, message = "settings$output must be a list"))
  for (case in cases) {
    expect_error(call_entry(entry_data(args), set_at(entry_settings(args), case$path, case$value)),
                 case$message, fixed = TRUE, info = paste(case$path, collapse = "$"))
  }
  expect_error(call_entry(entry_data(args), entry_settings(args)[c("errors", "output")]),
               "settings has no element \"trees\"", fixed = TRUE)
  expect_error(call_entry(list(Y = args$Y_train), list()), "data has no element \"subj_id\"",
               fixed = TRUE)
})

test_that("every number of the settings list must be finite and in range", {
  # Adversarial values for each numeric setting, through .Call as a caller other than quorle()
  # could send them: each must be refused before the chain starts (an infinite sigma_df used to
  # run past any time limit, an infinite lambda to return non-finite traces), naming the
  # setting, and R must stay usable.
  set.seed(8)
  d <- simulate_vc(30)
  args <- fit_args(d$Y, d$X, d$Zc, M = 2L, nd = 5L, burn = 2L)
  cs_settings <- entry_settings(args, "compound_symmetry", rho_init = 0.3)
  # Each numeric setting with a value just outside its documented range (src/entry_interface.h).
  out_of_range <- list(
    errors = list(rho_init = 1, lambda = -1, sigma_df = -1, rho_lower = 0.5, rho_step = 0,
                  rho_accept_target = 1, rho_steps = 1e9),
    trees = list(n_trees = 0, tree_base = 0, tree_power = 101, prob_combination = 1.5),
    moves = list(warm_start = 1001, ensemble_every = -1, scale_steps = 2.5),
    sparsity = list(sparse_a = 0, sparse_b = -1),
    output = list(n_draws = 0, n_burn = -1, thin = 1.5, print_every = -1))
  # Non-finite, missing, text and vectors are refused everywhere.
  bad_values <- list(Inf, -Inf, NaN, NA_real_, "1", c(1, 2))
  for (record in names(out_of_range)) {
    for (name in names(out_of_range[[record]])) {
      for (value in c(bad_values, out_of_range[[record]][name])) {
        settings <- cs_settings
        if (is.null(settings[[record]])) settings[[record]] <- list()
        settings[[record]][[name]] <- value
        expect_error(call_entry(entry_data(args), settings),
                     paste0("settings$", record, "$", name), fixed = TRUE,
                     info = paste0(record, "$", name, " = ", format(value)))
      }
    }
  }
  vectors <- list(c("trees", "leaf_mean"), c("trees", "leaf_sd"))
  for (path in vectors) {
    for (value in list(c(0.1, Inf, 0.1), c(NaN, 0.1, 0.1), c(0.1, NA, 0.1))) {
      settings <- cs_settings
      settings[[path[1]]][[path[2]]] <- value
      expect_error(call_entry(entry_data(args), settings),
                   paste0("settings$", path[1], "$", path[2], " must hold finite numbers"),
                   fixed = TRUE)
    }
  }
  settings <- cs_settings
  settings$moves <- list(probs = c(0.5, NaN, 0, 0.5))
  expect_error(call_entry(entry_data(args), settings), "settings$moves$probs", fixed = TRUE)
  settings$moves <- list(probs = c(Inf, 0.5, 0, 0))
  expect_error(call_entry(entry_data(args), settings), "settings$moves$probs", fixed = TRUE)
  # After all of that R still fits.
  expect_silent(fit <- call_entry(entry_data(args), cs_settings))
  expect_true(all(is.finite(fit$sigma)) && all(is.finite(fit$rho)))
})

test_that("compound-symmetry fits tune the rho walk in warm-up and report it", {
  skip_if_not_installed("nlme")
  orth <- as.data.frame(nlme::Orthodont)
  set.seed(9)
  fit <- quorle(distance ~ age | Sex, data = orth, subject = ~Subject,
                errors = "compound_symmetry",
                control = quorle_control(n_trees = 10, n_draws = 400, n_burn = 400,
                                         convergence_warning = FALSE), chains = 1)
  expect_equal(dim(fit$rho_tuning), c(2, 1))
  # Tuned toward 0.44; over 400 kept iterations of 5 steps the rate's standard error is below
  # 0.025 even with strongly correlated steps, and tuning lands within a few points of target.
  expect_lt(abs(fit$rho_tuning["acceptance", 1] - 0.44), 0.1)
  expect_gt(fit$rho_tuning["step", 1], 0.1)
  # The fixed-argument routine's kernel is still available, and then there is nothing to tune.
  set.seed(9)
  plain <- quorle(distance ~ age | Sex, data = orth, subject = ~Subject,
                  errors = "compound_symmetry",
                  control = quorle_control(n_trees = 10, n_draws = 50, n_burn = 50,
                                           rho_update = "conditional", rho_steps = 1,
                                           rho_step = 0.1, convergence_warning = FALSE), chains = 1)
  expect_null(plain$rho_tuning)
  expect_error(quorle_control(rho_step = -1), "rho_step")
  expect_error(quorle_control(rho_update = "gibbs"), "rho_update")
  expect_error(quorle_prior(tree_base = 1), "tree_base")
})

test_that("every element the settings reader knows reaches the chain or its result", {
  # Each optional element, given a value other than its default, must change the fit against
  # the same list without it (a reader that read a name into nothing, or into a field no block
  # reads, would leave the fit unchanged); where the result names the setting, it must carry the
  # value given. `base` holds what the element needs to matter (e.g. learnt scales for the
  # shares draw); both fits start from the same seed.
  set.seed(12)
  d <- simulate_vc(80)
  args <- fit_args(d$Y, d$X, d$Zc, d$Zk, subj = rep(0:19, each = 4), M = 4L, nd = 20L,
                   burn = 20L)
  cases <- list(
    list(cs = TRUE, path = c("errors", "rho_step"), value = 0.5),
    list(cs = TRUE, path = c("errors", "adapt_rho_step"), value = TRUE),
    list(cs = TRUE, path = c("errors", "rho_accept_target"), value = 0.2,
         base = list(errors = list(adapt_rho_step = TRUE))),
    list(cs = TRUE, path = c("errors", "rho_steps"), value = 3),
    list(cs = TRUE, path = c("errors", "joint_sigma_rho"), value = TRUE),
    list(cs = TRUE, path = c("errors", "rho_lower"), value = -0.1),
    list(path = c("errors", "lambda"), value = 2),
    list(path = c("errors", "sigma_df"), value = 10),
    list(path = c("trees", "tree_base"), value = 0.5),
    list(path = c("trees", "tree_power"), value = 0.5),
    list(path = c("trees", "random_combinations"), value = TRUE,
         base = list(trees = list(prob_combination = 0.5))),
    list(path = c("trees", "prob_combination"), value = 0.5,
         base = list(trees = list(random_combinations = TRUE))),
    list(path = c("moves", "probs"), value = c(0.4, 0.4, 0.1, 0.1)),
    list(path = c("moves", "warm_start"), value = 1),
    list(path = c("moves", "level_proposal"), value = "informed"),
    list(path = c("moves", "level_mix"), value = 0.2,
         base = list(moves = list(level_proposal = "informed"))),
    list(path = c("moves", "ensemble_every"), value = 2),
    list(path = c("moves", "scale_steps"), value = 1,
         base = list(moves = list(ensemble_every = 1), scales = list(learn = TRUE))),
    list(path = c("scales", "learn"), value = TRUE),
    list(path = c("scales", "shares"), value = TRUE, base = list(scales = list(learn = TRUE))),
    list(path = c("scales", "interweave"), value = TRUE,
         base = list(scales = list(learn = TRUE))),
    list(path = c("sparsity", "sparse"), value = TRUE),
    list(path = c("sparsity", "sparse_a"), value = 3, base = list(sparsity = list(sparse = TRUE))),
    list(path = c("sparsity", "sparse_b"), value = 3, base = list(sparsity = list(sparse = TRUE))),
    list(cs = TRUE, path = c("subject_terms", "keep"), value = TRUE),
    list(path = c("output", "keep_draws"), value = FALSE),
    list(path = c("output", "tree_texts"), value = FALSE),
    list(path = c("output", "tree_table"), value = TRUE),
    list(path = c("output", "draw_summaries"), value = TRUE),
    list(path = c("output", "monitor_rows"), value = 0:2,
         base = list(output = list(draw_summaries = TRUE))),
    list(path = c("output", "moment_transform"), value = diag(c(2, 1, 1)),
         base = list(output = list(draw_summaries = TRUE))),
    list(path = c("test_hooks", "redraw_errors"), value = TRUE))
  for (case in cases) {
    settings <- if (isTRUE(case$cs)) entry_settings(args, "compound_symmetry", 0.3) else
      entry_settings(args)
    settings <- utils::modifyList(settings, as.list(case$base))
    given <- settings
    given[[case$path[1]]][[case$path[2]]] <- case$value
    set.seed(13)
    without <- call_entry(entry_data(args), settings)
    set.seed(13)
    with <- call_entry(entry_data(args), given)
    expect_false(identical(with, without), info = paste(case$path, collapse = "$"))
  }
  # Where the result names what a setting chose.
  cs <- entry_settings(args, "compound_symmetry", 0.3)
  cs$errors$rho_step <- 0.5
  expect_equal(call_entry(entry_data(args), cs)$rho_step, 0.5)
  plain <- entry_settings(args)
  plain$output[c("keep_draws", "tree_texts")] <- list(FALSE, FALSE)
  plain$output$tree_table <- TRUE
  plain$sparsity <- list(sparse = TRUE)
  plain$scales <- list(learn = TRUE)
  fit <- call_entry(entry_data(args), plain)
  expect_null(fit[["fit_train"]])  # [[ ]]: $ would match fit_train_mean
  expect_null(fit[["trees"]])
  expect_false(is.null(fit$tree_table))
  expect_equal(dim(fit$theta), c(20 + 20, 6, 3))
  expect_equal(dim(fit$coef_scale), c(20 + 20, 3))
  # The console settings: progress lines every print_every iterations.
  verbose <- entry_settings(args)
  verbose$output[c("verbose", "print_every")] <- list(TRUE, 10)
  lines <- capture.output(call_entry(entry_data(args), verbose))
  expect_equal(sum(grepl("MCMC Iteration", lines)), 5)
})
