// The fit routines. Each runs one Markov chain by Bayesian backfitting: every tree of every
// coefficient is updated in turn against the partial residual that excludes it, then the
// error-model parameters are redrawn. The two registered fits (independent errors, compound
// symmetry within subjects) take fixed argument lists; the R interface's fit takes the data and
// a named list of settings, which also reaches what the fixed lists cannot (the tree-depth
// prior, progress reporting). All three run the same chain.
#ifndef QUORLE_SAMPLER_H
#define QUORLE_SAMPLER_H

#include <RcppArmadillo.h>

#include <functional>
#include <vector>

#include "global_updates.h"

namespace quorle {

// The data of one fit, as R objects read in place (matrices transposed: one column per
// observation).
struct chain_data {
  Rcpp::NumericVector Y_train;
  Rcpp::IntegerVector subj_id;
  Rcpp::IntegerVector ni;
  Rcpp::NumericMatrix X_train;
  Rcpp::NumericMatrix Z_cont_train;
  Rcpp::IntegerMatrix Z_cat_train;
  Rcpp::RObject X_test;
  Rcpp::RObject Z_cont_test;
  Rcpp::RObject Z_cat_test;
  Rcpp::LogicalVector unif_cuts;
  Rcpp::Nullable<Rcpp::List> cutpoints_list;
  Rcpp::Nullable<Rcpp::List> cat_levels_list;
  Rcpp::Nullable<Rcpp::List> edge_mat_list;
  Rcpp::LogicalVector graph_split;
  // Binary outcomes: the known part of each latent mean (NULL: zeros).
  Rcpp::RObject shift = R_NilValue;
  Rcpp::RObject shift_test = R_NilValue;
  // Random effects: NULL, or a list with one element per grouping factor, each a list of
  // `level` (0-based integer codes), `n_levels`, `W` (q x N), `nu0` and `S0` (q x q).
  Rcpp::RObject random = R_NilValue;
  // What the R interface leaves out when a fit has no use for it (the registered fits always
  // give both): the covariates when the only one is the all-ones intercept (X_train is then
  // not read and p = 1), and under independent errors the subjects when every observation is
  // its own (subj_id and ni are then not read, and n = N).
  bool intercept_only = false;
  bool own_subjects = false;
  // The R interface's continuous modifiers, when given modifier by modifier: the columns as
  // they are (the model frame's own vectors, not copied) and each one's range, by which the
  // chain maps it to [-1, 1] in its own column copy; Z_cont_train is then not read, and no
  // observation-major copy exists.
  bool by_column = false;
  Rcpp::List Z_cont_columns = Rcpp::List();
  Rcpp::NumericMatrix Z_cont_range = Rcpp::NumericMatrix();
};

// Every setting of a chain. The defaults of the fields that the registered fits cannot set are
// what those fits use, so that equal settings give the identical chain through either door.
struct chain_settings {
  bool compound_symmetry = false;
  // A binary (0/1) response with a probit link, fitted through latent normal variables.
  bool probit = false;
  double rho_init = 0.0;
  bool rc_split = false;
  double prob_rc = 0.0;
  bool sparse = false;
  double a_u = 0.5;
  double b_u = 1.0;
  std::vector<double> mu0;
  std::vector<double> tau;
  double lambda = 0.0;
  double nu = 0.0;
  int M = 1;
  int nd = 1;
  int burn = 0;
  int thin = 1;
  bool save_samples = false;
  bool save_trees = false;
  bool verbose = false;
  int print_every = 1;
  // Learnt coefficient scales: each tau_j gets a half-Cauchy prior with scale tau_j, drawn after
  // the sweep over coefficient j's trees given its leaf values. With `scale_shares` that draw
  // integrates out how the function's level is shared among the trees (and runs before the
  // sweep); with `interweave_scales` a second draw, before the sweep, is given the
  // standardised leaves and the data (the coefficient function rescaled).
  bool learn_scales = false;
  bool scale_shares = false;
  bool interweave_scales = false;
  // Depth prior: a node at depth d splits with probability alpha (1 + d)^-beta.
  double alpha = 0.95;
  double beta = 2.0;
  // Tree moves: the probabilities of proposing a grow, a change and a swap in a tree of several
  // nodes (a prune takes the rest). Change and swap are off in the registered fits.
  double prob_grow = 0.5;
  double prob_change = 0.0;
  double prob_swap = 0.0;
  // Grow-from-root sweeps over every tree before the chain's first iteration (0: the chain
  // starts from single leaves, as the registered fits do).
  int warm_start = 0;
  // Every `ensemble_every` iterations (0: never) each ensemble's leaf values are redrawn jointly
  // after its trees, with `scale_steps` steps for a learnt scale with the leaves integrated out
  // (independent errors only).
  int ensemble_every = 0;
  int scale_steps = 3;
  // How sigma and rho are redrawn after each sweep (compound symmetry).
  error_update_settings error;
  // Compound symmetry through each subject's shared error term (subject_effects.h): the trees
  // are updated as under independent errors given the terms, which the error block redraws
  // after sigma and rho. Gaussian responses with rho >= 0 only; off in the registered fits.
  bool subject_effects = false;
  // Test hook: every iteration the data are redrawn from the model given the parameters (the
  // residuals from sigma and rho; for a binary outcome the latent values and the outcome), so
  // that the chain samples parameters and data jointly (the joint distribution checks of the
  // kernels rest on it).
  bool redraw_errors = false;
  // Level graphs: Wilson's walks run only between the graphs' bridges (the R interface), or
  // over the whole graph, as the registered fits do; both draw splits from the same law.
  bool walk_between_bridges = false;
  // Called now and then with the number of iterations done and the total; may be empty.
  std::function<void(int, int)> progress;
  // Compact results for the R interface, off for the registered fits (whose result lists they
  // would only extend): the kept trees as a table, and per-draw summaries (coefficient averages,
  // fits at `monitor_rows`, pointwise moments of moment_transform * beta, identity when empty).
  bool tree_table = false;
  bool draw_summaries = false;
  std::vector<int> monitor_rows;
  std::vector<double> moment_transform;
};

Rcpp::List run_chain(const chain_data& data, const chain_settings& settings);

Rcpp::List quorle_ind_fit(
    const Rcpp::NumericVector& Y_train, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test,
    const Rcpp::RObject& Z_cat_test, const Rcpp::LogicalVector& unif_cuts,
    Rcpp::Nullable<Rcpp::List> cutpoints_list, Rcpp::Nullable<Rcpp::List> cat_levels_list,
    Rcpp::Nullable<Rcpp::List> edge_mat_list, const Rcpp::LogicalVector& graph_split,
    int reserved_int, bool rc_split, double prob_rc, double reserved_real_1,
    double reserved_real_2, bool sparse, double a_u, double b_u, const Rcpp::NumericVector& mu0,
    const Rcpp::NumericVector& tau, double lambda, double nu, int M, int nd, int burn, int thin,
    bool save_samples, bool save_trees, bool verbose, int print_every);

Rcpp::List quorle_cs_fit(
    const Rcpp::NumericVector& Y_train, double rho_init, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test,
    const Rcpp::RObject& Z_cat_test, const Rcpp::LogicalVector& unif_cuts,
    Rcpp::Nullable<Rcpp::List> cutpoints_list, Rcpp::Nullable<Rcpp::List> cat_levels_list,
    Rcpp::Nullable<Rcpp::List> edge_mat_list, const Rcpp::LogicalVector& graph_split,
    int reserved_int, bool rc_split, double prob_rc, double reserved_real_1,
    double reserved_real_2, bool sparse, double a_u, double b_u, const Rcpp::NumericVector& mu0,
    const Rcpp::NumericVector& tau, double lambda, double nu, int M, int nd, int burn, int thin,
    bool save_samples, bool save_trees, bool verbose, int print_every);

// The R interface's fit: `data` holds the data elements of chain_data by name, `settings` every
// setting by name (see fit_settings_from_list in sampler.cpp for the names); unknown or missing
// names are errors. `X` may be NULL (the intercept alone), and `subj_id` and `ni` may both be
// NULL under independent errors (every observation its own subject).
Rcpp::List quorle_fit(const Rcpp::List& data, const Rcpp::List& settings);

}  // namespace quorle

#endif
