# Thin wrappers around the registered routines: the only place that knows their argument lists.

native_fit <- function(errors, Y, subj_id, ni, X, Z_cont, Z_cat, X_test, Z_cont_test,
                       Z_cat_test, unif_cuts, cutpoints_list, cat_levels_list, edge_mat_list,
                       graph_split, rc_split, prob_rc, sparse, a_u, b_u, mu0, tau, lambda, nu,
                       M, nd, burn, thin, save_samples, save_trees, verbose, print_every,
                       rho_init) {
  common <- list(subj_id, ni, X, Z_cont, Z_cat, X_test, Z_cont_test, Z_cat_test, unif_cuts,
                 cutpoints_list, cat_levels_list, edge_mat_list, graph_split, 0L, rc_split,
                 prob_rc, 0, 0, sparse, a_u, b_u, mu0, tau, lambda, nu, M, nd, burn, thin,
                 save_samples, save_trees, verbose, print_every)
  if (errors == "compound_symmetry") {
    do.call(.Call, c(list(`_QUORLE_quorle_cs_fit`, Y, rho_init), common))
  } else {
    do.call(.Call, c(list(`_QUORLE_quorle_ind_fit`, Y), common))
  }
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
