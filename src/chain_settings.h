// Every setting of a chain, as one record per consumer: the tree prior, the tree moves, the
// error model and its updates, the coefficient scales, the sparsity weights, the subjects'
// shared error terms, the output and the test hooks. Each record checks itself; each block of
// the chain reads only its own record. The defaults are what the registered fits use for the
// settings their fixed argument lists cannot set, so that equal settings give the identical
// chain through either door. Names follow the R interface's settings where the quantity is the
// same (quorle_control(), quorle_prior()); the registered door maps its contract arguments onto
// these records in one place (entry_registered.cpp).
#ifndef QUORLE_CHAIN_SETTINGS_H
#define QUORLE_CHAIN_SETTINGS_H

#include <functional>
#include <vector>

#include "global_updates.h"

namespace quorle {

// The trees' prior and the split rules they may use.
struct tree_prior_settings {
  int n_trees = 1;  // per coefficient
  // Depth prior: a node at depth d splits with probability tree_base (1 + d)^-tree_power.
  double tree_base = 0.95;
  double tree_power = 2.0;
  // Each coefficient's leaf prior N(leaf_mean[j], leaf_sd[j]^2) (at least one value per
  // coefficient; checked against p in check_leaf_prior).
  std::vector<double> leaf_mean;
  std::vector<double> leaf_sd;
  // Random-combination rules, proposed with probability prob_combination.
  bool random_combinations = false;
  double prob_combination = 0.0;
  // Level graphs: Wilson's walks run only between the graphs' bridges (the R interface), or
  // over the whole graph, as the registered fits do; both draw splits from the same law.
  bool walk_between_bridges = false;
  void check() const;
  void check_leaf_prior(int p) const;
};

// The tree moves and the moves on whole ensembles.
struct move_settings {
  // The probabilities of proposing a grow, a change and a swap in a tree of several nodes (a
  // prune takes the rest). Change and swap are off in the registered fits.
  double grow = 0.5;
  double change = 0.0;
  double swap = 0.0;
  // Grow-from-root sweeps over every tree before the chain's first iteration (0: the chain
  // starts from single leaves, as the registered fits do).
  int warm_start = 0;
  // Splits of a categorical modifier's levels: the share of random level sets in the informed
  // proposal (rule_proposal.h), in (0, 1]; 1 is the random proposal alone, as in the registered
  // fits.
  double level_random_weight = 1.0;
  // Every `ensemble_every` iterations (0: never) each ensemble's leaf values are redrawn jointly
  // after its trees, with `scale_steps` steps for a learnt scale with the leaves integrated out
  // (independent errors only).
  int ensemble_every = 0;
  int scale_steps = 3;
  void check() const;
};

// The error model and how its parameters are redrawn after each sweep.
struct error_settings {
  bool compound_symmetry = false;
  // A binary (0/1) response with a probit link, fitted through latent normal variables.
  bool probit = false;
  // A binomial response (successes of a number of trials per row) with a logit link, fitted
  // through Polya-Gamma precisions: sigma is fixed at 1, as for the probit.
  bool logit = false;
  // A count with a negative-binomial likelihood under the log link, its size learnt, fitted
  // through Polya-Gamma precisions as the logit (logit_outcome.h).
  bool negbin = false;
  // Whether sigma is the model's (a Gaussian response) or fixed at 1 by a latent family.
  bool fixed_scale() const { return probit || logit || negbin; }
  bool polya_gamma() const { return logit || negbin; }
  double rho_init = 0.0;
  // sigma^2 ~ sigma_df lambda / chi^2_sigma_df.
  double lambda = 0.0;
  double sigma_df = 0.0;
  // How sigma and rho are redrawn (compound symmetry).
  error_update_settings update;
  void check() const;
};

// Learnt coefficient scales: each tau_j gets a half-Cauchy prior with scale tau_j, drawn after
// the sweep over coefficient j's trees given its leaf values. With `shares` that draw integrates
// out how the function's level is shared among the trees (and runs before the sweep); with
// `interweave` a second draw, before the sweep, is given the standardised leaves and the data
// (the coefficient function rescaled).
struct scale_settings {
  bool learn = false;
  bool shares = false;
  bool interweave = false;
};

// Sparsity: each ensemble's splitting probabilities redrawn after its trees (Dirichlet with a
// Beta(sparse_a, sparse_b) concentration).
struct sparsity_settings {
  bool sparse = false;
  double sparse_a = 0.5;
  double sparse_b = 1.0;
  void check() const;
};

// Compound symmetry through each subject's shared error term (subject_effects.h): the trees are
// updated as under independent errors given the terms, which the error block redraws after
// sigma and rho. Gaussian or probit with rho >= 0 and no random effects; off in the registered
// fits.
struct subject_term_settings {
  bool keep = false;
};

// The schedule and what the chain records and prints.
struct output_settings {
  static constexpr int max_threads = 1024;
  int n_draws = 1;  // kept draws
  int n_burn = 0;   // warm-up iterations
  int thin = 1;
  bool keep_draws = false;  // per-draw fits and coefficients
  bool tree_texts = false;  // every kept tree as text
  bool verbose = false;
  int print_every = 1;
  // Called now and then with the number of iterations done and the total; may be empty.
  std::function<void(int, int)> progress;
  // Compact results for the R interface, off for the registered fits (whose result lists they
  // would only extend): the kept trees as a table, and per-draw summaries (coefficient averages,
  // fits at `monitor_rows`, pointwise moments of moment_transform * beta, identity when empty).
  bool tree_table = false;
  bool draw_summaries = false;
  std::vector<int> monitor_rows;
  std::vector<double> moment_transform;
  // Threads for the passes over the observations (the R interface's fits); the draws do not
  // depend on it.
  int threads = 1;
  void check() const;
  // Iterations in all, warm-up included.
  int iterations() const { return n_burn + (n_draws - 1) * thin + 1; }
  bool kept(int t) const { return t >= n_burn && (t - n_burn) % thin == 0; }
  int draw_of(int t) const { return (t - n_burn) / thin; }
};

// Test hook: every iteration the data are redrawn from the model given the parameters (the
// residuals from sigma and rho; for a binary outcome the latent values and the outcome), so that
// the chain samples parameters and data jointly (the joint distribution checks of the kernels
// rest on it).
struct test_hook_settings {
  bool redraw_errors = false;
};

// Constant coefficients' normal prior on the chain's scale: mean (q entries) and precision
// (q x q, column-major; zero for a flat prior). Empty when the model has none (the block is off
// and draws nothing).
struct constant_settings {
  std::vector<double> prior_mean;
  std::vector<double> prior_precision;
};

struct chain_settings {
  tree_prior_settings trees;
  move_settings moves;
  error_settings errors;
  scale_settings scales;
  sparsity_settings sparsity;
  subject_term_settings subject_terms;
  output_settings output;
  test_hook_settings test_hooks;
  constant_settings constant;
  // Every record's own check (the cross-record refusals are the doors').
  void check() const;
};

}  // namespace quorle

#endif
