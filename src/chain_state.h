// Everything one chain works on, between its set-up (chain_data.h) and its result (chain_result.h):
// the data records the tree code reads, the trees with their leaf indices, each coefficient's
// prior and splitting state, and the non-tree blocks' states. Nothing here knows R's types: the
// data records point into R's memory, which the door keeps alive for the length of the chain.
#ifndef QUORLE_CHAIN_STATE_H
#define QUORLE_CHAIN_STATE_H

#include <cstddef>
#include <set>
#include <vector>

#include "chain_settings.h"
#include "coefficient_scales.h"
#include "constant_coefficients.h"
#include "ensemble_leaves.h"
#include "error_compound_symmetry.h"
#include "error_independent.h"
#include "graph.h"
#include "latent_outcome.h"
#include "logit_outcome.h"
#include "model_records.h"
#include "offset_array.h"
#include "random_effects.h"
#include "sparsity.h"
#include "subject_effects.h"
#include "tree.h"
#include "tree_moves.h"

namespace quorle {

// The coefficient values beta_j(z_i) (coefficient by coefficient, at j * stride + i) and fits
// sum_j x_ij beta_j(z_i) of one data set at a kept draw; the chain itself needs only the
// residuals. For the training data the coefficient values are summed while the trees are put
// back into the residuals.
struct fit_buffers {
  std::vector<double> fit;
  offset_array<double> beta;
  std::size_t stride = 0;

  void allocate(int N, int p, std::size_t offset) {
    fit.assign(static_cast<std::size_t>(N), 0.0);
    stride = page_column_stride<double>(static_cast<std::size_t>(N));
    beta.assign(stride * p, 0.0, offset);
  }
  double* column(int j) { return beta.data() + stride * j; }
  double at(int i, int j) const { return beta[stride * j + i]; }
  // Adds d to coefficient j's values at every observation (a shift traded with a block).
  void shift_column(int j, int N, double d) {
    double* b = column(j);
    for (int i = 0; i < N; ++i) b[i] += d;
  }
};

// Everything one chain works on. The data records point into the buffers, so a state is built
// in place by set_up and never copied or moved.
struct chain_state {
  int N = 0, n = 0, p = 0, R = 0, R_cont = 0, R_cat = 0, N_test = 0;
  int T = 0;  // iterations in all, warm-up included

  // Split sets, shared by every coefficient.
  std::vector<std::set<double>> cutpoints;
  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  std::vector<edge_list> edges;

  fit_buffers train, test;
  offset_array<double> rp;
  std::vector<double> r_sum, r2_sum;
  offset_array<double> z_cont_cols;
  offset_array<int> z_cat_cols;
  data_info di_train, di_test;

  // Per coefficient: prior record, accepted moves in the current iteration, and whether its
  // covariate is 1 everywhere.
  std::vector<tree_prior_info> tree_pi;
  std::vector<int> accept;
  std::vector<char> unit_x;

  // The non-tree blocks: the error model (independent, or compound symmetry) and, for a binary
  // outcome, the latent variables.
  bool compound_symmetry = false;
  bool probit = false;
  error_ind_block ind;
  error_cs_block cs;
  latent_outcome_block latent;
  bool logit = false, negbin = false;
  logit_outcome_block logit_block;  // a binomial or negative-binomial outcome
  sparsity_block sparsity;         // splitting probabilities and counts, per coefficient
  coefficient_scale_block scales;  // learnt coefficient scales (when switched on)
  random_effects_block random;     // random effects of grouping factors (when given)
  std::vector<double> shift_test;  // binary outcomes: the latent shift of the testing data
  bool fixed_scale() const { return probit || logit || negbin; }
  bool polya_gamma() const { return logit || negbin; }
  double sigma() const { return compound_symmetry ? cs.sigma : ind.sigma; }
  double rho() const { return compound_symmetry ? cs.rho : 0.0; }
  // Compound symmetry through the subjects' shared error terms (subject_effects.h): the trees
  // then see independent errors of sd tree_sigma() on the residuals without the terms.
  bool subject_effects = false;
  subject_effects_block effects;
  int centred_coefficient = -1;  // the first all-ones covariate (-1: none)
  // Constant coefficients (q = 0: none) with their covariates, training and testing. Their part
  // of the fit is out of the residuals at all times. The integrated draw under one grouping
  // factor reads that factor's columns in observation order (random_w; the factor's own copy is
  // in level order), and with the subjects' shared terms the all-ones column (ones).
  constant_coefficients_block constant;
  constant_covariates constant_x;
  const double* constant_x_test = nullptr;
  // The constant columns' means that the chain's columns have taken out: the first
  // coefficient (the intercept) holds gamma' centre besides its own value, which recorded
  // values give back (empty: the columns are as given).
  std::vector<double> constant_centre;
  std::vector<double> random_w, ones;
  bool correlated_trees() const { return compound_symmetry && !subject_effects; }
  double tree_sigma() const { return subject_effects ? within_subject_sd(cs) : sigma(); }

  // p x M trees with their leaf indices and kept statistics (tree m of coefficient j at
  // j * M + m), and the scratch space of their updates.
  int M = 0;
  std::vector<tree_state> trees;
  move_workspace workspace;
  std::vector<ensemble_scale_walk> scale_walks;  // per coefficient (joint ensemble redraws)

  chain_state() = default;
  chain_state(const chain_state&) = delete;
  chain_state& operator=(const chain_state&) = delete;

  std::size_t tree_index(int j, int m) const { return static_cast<std::size_t>(j) * M + m; }
  tree_state& tree_of(int j, int m) { return trees[tree_index(j, m)]; }
  const tree_state& tree_of(int j, int m) const { return trees[tree_index(j, m)]; }
};

// Coefficient j's ensemble: its trees, read-only or to change, or with their leaf indices and
// kept statistics.
std::vector<const tree*> ensemble_trees(const chain_state& s, int j);
std::vector<tree*> ensemble_trees_mutable(chain_state& s, int j);
std::vector<tree_state*> ensemble_states(chain_state& s, int j);

}  // namespace quorle

#endif
