// The R interface's door: `.Call(_QUORLE_quorle_fit, data, settings)`. The data list is read into
// the chain's data record, the settings list into the settings records, each sub-list by its own
// reader; every number is checked for finiteness and range where it is read, unknown names are
// errors, and the refusals that involve several settings are made here, before the chain's set-up.
// With settings equal to the registered fits' behaviour the chain is theirs, bit for bit.
//
// data: named list
//   Y (numeric, N), subj_id (integer, N, 0-based) and ni (integer, n), or both NULL under
//   independent errors (every observation its own subject); X (p x N numeric, or NULL: the
//   intercept alone); Z_cont (R_cont x N numeric, or NULL when given by column below), Z_cat
//   (R_cat x N integer codes; a 1 x 1 placeholder when none); X_test, Z_cont_test, Z_cat_test
//   (placeholders of length 1: no testing data); unif_cuts, cutpoints_list, cat_levels_list,
//   edge_mat_list, graph_split (the split sets, as in the registered fits).
//   Optional: Z_cont_columns (list of R_cont numeric vectors, uncoded) with Z_cont_range
//   (2 x R_cont: each one's least and greatest value), given together and with Z_cont = NULL;
//   shift and shift_test (numeric, one per training / testing row: the known part of a probit
//   model's latent means, or of a logit or negative-binomial model's linear predictor); trials (integer, one per
//   training row, each at least 1: a logit model's numbers of trials, Y then holding the
//   successes; left out, one trial per row); random (list, one element per grouping factor: level (integer,
//   0-based, N), n_levels, W (q x N numeric), nu0, S0 (q x q), and optionally centre (p x q,
//   columns finite or NaN throughout), report_scale (q positive numbers), report_dimnames
//   (list(NULL, L level names, q column names))).
//
// settings: named list of sub-lists, those marked [optional] may be left out. After each element,
//   in parentheses, its default when it is left out (the registered fits' behaviour) and its
//   range; an element without a default is required.
//   errors        structure ("independent" or "compound_symmetry"), family ("gaussian"; or
//                 "probit", or "logit" or "negbin": independent errors without random
//                 effects),
//                 rho_init (in (-1, 1); compound symmetry: in (0, 1)),
//                 lambda (>= 0), sigma_df (>= 0; sigma^2 ~ sigma_df lambda / chi^2),
//                 rho_lower (0; in [-1, 0]), rho_step (0.1; in (0, 10]), adapt_rho_step
//                 (FALSE), rho_accept_target (0.44; in (0, 1)), rho_steps (1; 1 to 1000),
//                 joint_sigma_rho (FALSE)
//   trees         n_trees (1 to 10000), tree_base (in (0, 1)), tree_power (in [0, 100]),
//                 leaf_mean, leaf_sd (at least p finite numbers each; leaf_sd > 0),
//                 random_combinations (FALSE), prob_combination (0; in [0, 1]), graph_walk
//                 ("whole_graph"; or "between_bridges")
//   moves         [optional] probs (c(0.5, 0.5, 0, 0): grow, prune, change, swap, summing to
//                 1, grow and prune positive), warm_start (0; 0 to 1000 sweeps), ensemble_every
//                 (0; 0 to 1e6 iterations), scale_steps (3; 0 to 1000)
//   scales        [optional] learn (FALSE), shares (FALSE), interweave (FALSE)
//   sparsity      [optional] sparse (FALSE), sparse_a (0.5), sparse_b (1; both positive)
//   subject_terms [optional] keep (FALSE)
//   output        n_draws (>= 1), n_burn (>= 0), thin (>= 1), keep_draws (FALSE), tree_texts
//                 (FALSE), verbose (FALSE), print_every (1; 0 only without verbose), progress
//                 (NULL, or a function called as progress(done, total)), tree_table (FALSE),
//                 draw_summaries (FALSE), monitor_rows (none; 0-based training rows),
//                 moment_transform (identity; p x p), threads (1; 1 to 1024: the draws are the
//                 same for any value)
//   test_hooks    [optional] redraw_errors (FALSE)
#ifndef QUORLE_ENTRY_INTERFACE_H
#define QUORLE_ENTRY_INTERFACE_H

#include <RcppArmadillo.h>

namespace quorle {

Rcpp::List quorle_fit(const Rcpp::List& data, const Rcpp::List& settings);

}  // namespace quorle

#endif
