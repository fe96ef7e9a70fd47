# Thin wrappers around the registered routines: the only place that knows their argument lists.

# The R interface's fit: the data and the settings as two named lists, the settings as one
# sub-list per consumer in the chain (errors, trees, moves, scales, sparsity, subject_terms,
# output, test_hooks); src/entry_interface.h documents the layout, and the native side refuses
# unknown or missing names and numbers out of range. `X` is NULL when the only covariate is the
# intercept, and `subj_id` and `ni` are both NULL under independent errors when every
# observation is its own subject: the chain then holds no per-observation copy of either.
# `alpha` and `beta` are the tree-depth prior; `progress`, when not NULL, is called as
# progress(done, total) with the number of iterations done. The rho_* and joint_sigma_rho
# settings choose the compound-symmetry error update (their defaults give the fixed-argument
# routine's kernel); `redraw_errors` is a test hook for joint-distribution checks.
# `family = "probit"` fits a 0/1 response `Y` through latent normal variables whose means are
# `shift` (the offset and the latent centre; `shift_test` for the test rows) plus the trees' fit;
# the fits it returns are then probabilities. `learn_scales` gives each coefficient's leaf sd a
# half-Cauchy prior whose scale is its `tau`; `scale_shares` draws it with the trees' shares of
# the function's level integrated out, `interweave_scales` adds the interweaving draw.
# `rho_lower` (below 0) extends rho's uniform prior down to it, no further than
# -1 / (n_max - 1). `move_probs` are the probabilities of proposing a grow, prune, change or swap
# in a tree of several nodes, `warm_start` the number of grow-from-root sweeps before the chain,
# `ensemble_every` how often each ensemble's leaf values (and learnt scale) are redrawn jointly
# (the defaults: the fixed-argument routines' chain). `graph_walk` = "between_bridges" draws the
# spanning trees of level graphs from the same law as the fixed-argument routines
# ("whole_graph"), walking only between the graphs' bridges, so that long chains of levels and
# weak bridges cost no walking (a different stream of random numbers). `Z_cont_columns` (a list
# of numeric vectors, one per continuous modifier) and `Z_cont_range` (2 x modifiers: each one's
# least and greatest value) give the continuous modifiers column by column, uncoded, with
# `Z_cont = NULL`: the chain codes them to [-1, 1] into its own copy, so that the data are not
# held once more in observation-major order for the length of the fit. `subject_effects`
# (compound symmetry, rho >= 0) keeps each subject's shared error term in the chain's state, so
# that the trees are updated as under independent errors. `compact` holds the optional settings
# of the compact results: `tree_table` and `draw_summaries` (flags), `monitor_rows` (0-based
# training rows) and `moment_transform` (a p x p matrix).
native_fit <- function(errors, Y, subj_id, ni, X, Z_cont, Z_cat, X_test, Z_cont_test,
                       Z_cat_test, unif_cuts, cutpoints_list, cat_levels_list, edge_mat_list,
                       graph_split, rc_split, prob_rc, sparse, a_u, b_u, mu0, tau, lambda, nu,
                       M, nd, burn, thin, save_samples, save_trees, verbose, print_every,
                       rho_init, alpha = 0.95, beta = 2, progress = NULL, rho_step = 0.1,
                       adapt_rho_step = FALSE, rho_accept_target = 0.44, rho_steps = 1L,
                       joint_sigma_rho = FALSE, redraw_errors = FALSE,
                       graph_walk = "between_bridges", compact = list(),
                       family = "gaussian", shift = NULL, shift_test = NULL,
                       learn_scales = FALSE, random = NULL, rho_lower = 0,
                       move_probs = c(0.5, 0.5, 0, 0), warm_start = 0L,
                       ensemble_every = 0L, scale_shares = FALSE,
                       interweave_scales = FALSE, Z_cont_columns = NULL, Z_cont_range = NULL,
                       subject_effects = FALSE) {
  data <- list(Y = Y, subj_id = subj_id, ni = ni, X = X, Z_cont = Z_cont, Z_cat = Z_cat,
               X_test = X_test, Z_cont_test = Z_cont_test, Z_cat_test = Z_cat_test,
               unif_cuts = unif_cuts, cutpoints_list = cutpoints_list,
               cat_levels_list = cat_levels_list, edge_mat_list = edge_mat_list,
               graph_split = graph_split)
  if (!is.null(Z_cont_columns)) {
    data$Z_cont_columns <- Z_cont_columns
    data$Z_cont_range <- Z_cont_range
  }
  if (!is.null(shift)) data$shift <- as.numeric(shift)
  if (!is.null(shift_test)) data$shift_test <- as.numeric(shift_test)
  if (!is.null(random)) data$random <- random
  settings <- list(
    errors = list(structure = errors, family = family, rho_init = rho_init, lambda = lambda,
                  sigma_df = nu, rho_lower = as.numeric(rho_lower), rho_step = rho_step,
                  adapt_rho_step = adapt_rho_step, rho_accept_target = rho_accept_target,
                  rho_steps = rho_steps, joint_sigma_rho = joint_sigma_rho),
    trees = list(n_trees = M, tree_base = alpha, tree_power = beta, leaf_mean = mu0,
                 leaf_sd = tau, random_combinations = rc_split, prob_combination = prob_rc,
                 graph_walk = graph_walk),
    moves = list(probs = as.numeric(move_probs), warm_start = warm_start,
                 ensemble_every = ensemble_every),
    scales = list(learn = learn_scales, shares = scale_shares, interweave = interweave_scales),
    sparsity = list(sparse = sparse, sparse_a = a_u, sparse_b = b_u),
    subject_terms = list(keep = subject_effects),
    output = c(list(n_draws = nd, n_burn = burn, thin = thin, keep_draws = save_samples,
                    tree_texts = save_trees, verbose = verbose, print_every = print_every,
                    progress = progress),
               compact),
    test_hooks = list(redraw_errors = redraw_errors))
  .Call(`_QUORLE_quorle_fit`, data, settings)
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
