# The R side of the native library: chain_spec(), the one translation of a prepared model and
# the user's settings into the two lists the chain's entry reads, and thin wrappers of the
# routines that predict from trees and rescale draws.

# The chain's data list and settings list (src/entry_interface.h documents both; the entry
# refuses unknown or missing names and numbers out of range). The settings carry the names of
# quorle_control() and quorle_prior() where they are the user's, one sub-list per consumer in
# the chain; the rest are derived, and this is the one place that says how:
#   errors$structure       quorle(errors)
#   errors$family          the family record's chain name
#   errors$lambda, sigma_df  the resolved prior of sigma^2 (sigma_scale or sigma_quantile;
#                          both 0 for a family without an error scale)
#   errors$rho_lower       0, or -1 / (n_max - 1) with negative_rho
#   errors$rho_step, adapt_rho_step   rho_step, or a step tuned during warm-up when it is NULL
#   errors$joint_sigma_rho rho_update == "joint"
#   trees$leaf_mean, leaf_sd  coef_mean / n_trees and coef_sd / sqrt(n_trees), per coefficient
#   trees$graph_walk       always "between_bridges" (the same law as the whole-graph walk)
#   moves$probs            moves (grow, prune, change, swap); ensemble_every is 0 under
#                          compound symmetry, which ignores it
#   moves$level_proposal, level_mix  level_proposal and level_mix (controls saved before
#                          these settings existed: "random")
#   scales$learn, shares, interweave  learn_coef_sd, and scale_moves when it is TRUE
#   subject_terms$keep     subject_terms, resolved by use_subject_terms()
#   output$tree_table      keep_trees (the chain's tree texts and console lines are never
#                          asked for, so print_every, deprecated, reaches nothing)
#   output$draw_summaries, monitor_rows, moment_transform  always: the compact results
# The chain's progress callback, output$progress, is added per chain by run_chains().
chain_spec <- function(model, inputs, random, resolved, monitor, prior, control) {
  list(data = chain_data(model, inputs, random),
       settings = chain_settings(model, resolved, monitor, prior, control))
}

chain_settings <- function(model, resolved, monitor, prior, control) {
  errors <- model$errors
  cs <- errors == "compound_symmetry"
  learn <- isTRUE(prior$learn_coef_sd)
  list(
    errors = list(structure = errors, family = family_record(model$family)$chain_family,
                  rho_init = prior$rho_init, lambda = resolved$lambda, sigma_df = resolved$nu,
                  rho_lower = if (cs && isTRUE(prior$negative_rho)) {
                    -1 / (max(model$subjects$ni) - 1)
                  } else 0,
                  rho_step = if (is.null(control$rho_step)) 0.1 else control$rho_step,
                  adapt_rho_step = is.null(control$rho_step), rho_steps = control$rho_steps,
                  joint_sigma_rho = control$rho_update == "joint"),
    trees = list(n_trees = control$n_trees, tree_base = prior$tree_base,
                 tree_power = prior$tree_power, leaf_mean = resolved$mu0,
                 leaf_sd = resolved$tau, random_combinations = prior$random_combinations,
                 prob_combination = prior$prob_combination, graph_walk = "between_bridges"),
    moves = list(probs = as.numeric(control$moves[c("grow", "prune", "change", "swap")]),
                 warm_start = control$warm_start,
                 level_proposal = level_proposal(control), level_mix = level_mix(control),
                 ensemble_every = if (cs) 0L else control$ensemble_every),
    scales = list(learn = learn, shares = learn && "shares" %in% scale_moves(control),
                  interweave = learn && "interweave" %in% scale_moves(control)),
    sparsity = list(sparse = prior$sparse, sparse_a = prior$sparse_a,
                    sparse_b = prior$sparse_b),
    subject_terms = list(keep = use_subject_terms(control, errors, prior)),
    constant = if (!is.null(model$data$constant)) {
      constant_prior(prior, ncol(model$data$constant$X))
    },
    output = list(n_draws = control$n_draws, n_burn = control$n_burn, thin = control$thin,
                  keep_draws = control$keep_draws, tree_table = control$keep_trees,
                  draw_summaries = TRUE, monitor_rows = monitor - 1L,
                  moment_transform = coefficient_map(model$scaling, ncol(model$data$X)),
                  threads = control$threads))
}

level_proposal <- function(control) {
  if (is.null(control$level_proposal)) "random" else control$level_proposal
}
level_mix <- function(control) if (is.null(control$level_mix)) 0.5 else control$level_mix

# The native routines take a matrix with a single entry for "no such data", so a single test
# row reaches the chain twice (see duplicate_single()), and assemble_test() keeps the first.
chain_data <- function(model, inputs, random) {
  info <- model$design$modifiers
  test <- model$test
  codes <- encode_modifiers(info, model$design$modifier_data, continuous = FALSE)
  cont <- continuous_columns(info, model$design$modifier_data)
  sets <- split_sets(info)
  if (!is.null(test) && test$n == 1) {
    test$Xs <- test$Xs[c(1, 1), , drop = FALSE]
    if (!is.null(test$X_const)) test$X_const <- test$X_const[c(1, 1), , drop = FALSE]
    test$codes <- duplicate_single(test$codes, info)
  }
  out <- list(Y = inputs$ys, subj_id = model$subjects$subj_id, ni = model$subjects$ni,
              X = if (!intercept_only(inputs$Xs)) t(inputs$Xs),
              Z_cont = if (is.null(cont)) codes$Z_cont, Z_cat = codes$Z_cat,
              X_test = if (is.null(test)) matrix(0, 1, 1) else t(test$Xs),
              Z_cont_test = if (is.null(test)) matrix(0, 1, 1) else test$codes$Z_cont,
              Z_cat_test = if (is.null(test)) matrix(0L, 1, 1) else test$codes$Z_cat,
              unif_cuts = sets$unif_cuts, cutpoints_list = sets$cutpoints_list,
              cat_levels_list = sets$cat_levels_list, edge_mat_list = sets$edge_mat_list,
              graph_split = sets$graph_split)
  if (!is.null(cont)) {
    out$Z_cont_columns <- cont$columns
    out$Z_cont_range <- cont$range
  }
  if (!length(info)) out <- placeholder_modifier(out, model$data$n, test)
  const <- model$data$constant
  if (!is.null(const)) {
    out$X_const <- inputs$Xc
    out$X_const_centre <- const$centre / const$scale
    if (!is.null(test)) out$X_const_test <- constant_chain_columns(const, NULL, test$X_const)
  }
  family <- family_record(model$family)
  if (!is.null(family$chain_trials) && !is.null(model$data$trials)) {
    out$trials <- as.integer(family$chain_trials(model$data))
  }
  shift <- family$latent_shift(model$data, model$scaling)
  if (!is.null(shift)) {
    out$shift <- shift
    if (!is.null(test)) out$shift_test <- rep_len(test_shift(model$test, model$scaling),
                                                  ncol(out$X_test))
  }
  if (!is.null(random)) {
    out$random <- lapply(random, function(r) {
      c(r$native, list(centre = if (ncol(inputs$Xs)) random_centre(r$native$W, inputs$Xs),
                       report_scale = model$scaling$y_sd / r$scale,
                       report_dimnames = list(NULL, r$levels, r$columns)))
    })
  }
  out
}

# A model without varying coefficients has no trees; the chain still reads a modifier, given
# as one continuous column of zeros that nothing splits.
placeholder_modifier <- function(out, n, test) {
  out$Z_cont <- matrix(0, 1, n)
  out$Z_cat <- matrix(0L, 1, 1)
  out$unif_cuts <- TRUE
  out$graph_split <- logical(0)
  if (!is.null(test)) out$Z_cont_test <- matrix(0, 1, ncol(out$X_test))
  out
}

# Runs one chain of a chain spec; `progress`, when not NULL, is called as progress(done,
# total) with the iterations done. The chain spec's threads = "auto" is resolved here.
native_chain <- function(spec, progress = NULL) {
  spec$settings$output["progress"] <- list(progress)
  # Resolved here, in the process that runs the chain (a future worker's cores are its own).
  if (identical(spec$settings$output$threads, "auto")) {
    spec$settings$output$threads <- default_threads()
  }
  .Call(`_QUORLE_quorle_fit`, spec$data, spec$settings)
}

# Coefficient draws (chain scale) from a tree table: draws x observations x coefficients, for
# the 1-based kept draws `draws`. The modifier matrices have one row per modifier of the fit
# (none when it has none of that kind) and one column per observation.
native_predict_table <- function(table, Z_cont, Z_cat, draws) {
  .Call(`_QUORLE_predict_tree_table`, table, Z_cont, Z_cat, draws)
}

# As native_predict_table, for modifiers whose categorical codes may be NA (a level the fit never
# saw): such an observation is averaged over both sides of every rule on that modifier, weighted
# by the training observations (coded in `train_cont`, `train_cat`) that went each way.
native_predict_table_unseen <- function(table, Z_cont, Z_cat, draws, train_cont, train_cat) {
  .Call(`_QUORLE_predict_tree_table_unseen`, table, Z_cont, Z_cat, draws, train_cont,
        train_cat)
}

native_predict <- function(trees, p, M, Z_cont, Z_cat, verbose = FALSE) {
  .Call(`_QUORLE_predict_quorle`, trees, p, M, Z_cont, Z_cat, verbose)
}

native_rescale_draws <- function(beta, y_mean, y_sd, x_mean, x_sd) {
  .Call(`_QUORLE_rescale_beta`, beta, y_mean, y_sd, x_mean, x_sd)
}

native_rescale_mean <- function(beta, y_mean, y_sd, x_mean, x_sd) {
  .Call(`_QUORLE_rescale_beta_mean`, beta, y_mean, y_sd, x_mean, x_sd)
}
