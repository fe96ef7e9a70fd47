// The two plain records the tree code works with. `data_info` describes one data set (training
// or testing) and `tree_prior_info` one coefficient's ensemble. Neither owns anything: they hold
// sizes, constants and pointers into R's memory and into the sampler's buffers, all of which
// outlive them.
//
// Glossary of the names the compatibility contract fixed (kept so that its readers find them):
//   nog          an interior node with no grandchildren (both children leaves): what a prune
//                may collapse
//   get_bn       "get bottom node": the leaf an observation's modifiers lead to
//   lil          a tree's log integrated likelihood (leaf values integrated out)
//   rp           the partial residual of the data given every tree but the one being updated
//   r_sum, r2_sum  per subject, the sum and the sum of squares of rp
//   ni, n        observations per subject, and the number of subjects
//   nd, burn, thin, M   kept draws, warm-up iterations, iterations between kept draws, trees per
//                coefficient (settings: output.n_draws, output.n_burn, output.thin,
//                trees.n_trees)
//   mu0, tau     a leaf value's prior mean and sd (settings: trees.leaf_mean, trees.leaf_sd)
//   alpha, beta  the depth prior: a node at depth d splits with probability alpha (1 + d)^-beta
//                (settings: trees.tree_base, trees.tree_power)
//   nu, lambda   sigma^2 ~ nu lambda / chi^2_nu (settings: errors.sigma_df, errors.lambda)
//   aa, cat, rc  axis-aligned, categorical, random-combination rules (rc_split, prob_rc,
//                theta_rc: whether, how often and with which inclusion probability)
//   theta, u, a_u, b_u  splitting probabilities, their concentration and its Beta prior
//   P, Theta     a tree's leaf posterior in canonical form (precision, precision times mean)
//   nid, nx      a node's id (root 1, children 2n and 2n + 1); the node a move acts on
//   unif_cuts, K, graph_split  per modifier: uniform cutpoints, number of levels, cut its graph
// Console messages fixed by the contract: the sizes printed with verbose (" p = ...",
// "N_train = ...", "N_test = ...", "Finished initial tree traversal"), the progress lines
// ("  MCMC Iteration: t of T; Warmup|Sampling"), and every diagnostic that starts with a
// routine's name in brackets ("[get_bn]: ...", "[draw_rule]: ...", "[grow tree]: ...",
// "[prune tree]: ...", "[[compute_lil]]: ...", "[update_sigma_cs]: ...", "[read_tree]: ...",
// "[hex_to_set]: ...", "[parse_graphs]: ...", "[graph_partition]: ...", "[wilson]: ...",
// "[boruvka]: ...", "[dfs]: ...") with the stop messages that follow them. Messages of the R
// interface's door (entry_interface.cpp) and of the checks the contract left to the implementer
// are this package's own.
#ifndef QUORLE_MODEL_RECORDS_H
#define QUORLE_MODEL_RECORDS_H

#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "graph.h"

namespace quorle {

struct data_info {
  int N = 0;       // observations
  int n = 0;       // subjects (0 for testing data)
  int p = 0;       // covariates, intercept included
  int R = 0;       // modifiers: R_cont + R_cat
  int R_cont = 0;  // continuous modifiers
  int R_cat = 0;   // categorical modifiers
  // Subject of each observation (N entries); null when every observation is its own subject,
  // in order (independent errors only: n = N, and ni is null too).
  const int* subj_id = nullptr;
  // Every subject's observations are consecutive (subj_id never returns to an earlier subject),
  // which lets subject sums run in registers.
  bool subjects_sorted = false;
  const int* ni = nullptr;       // observations per subject (n entries)
  // Covariate j of observation i at j + p * i; null when the only covariate is the all-ones
  // intercept (p = 1).
  const double* x = nullptr;
  const double* z_cont = nullptr;  // continuous modifier k of observation i at k + R_cont * i
  const int* z_cat = nullptr;      // categorical modifier k of observation i at k + R_cat * i
  // Optional copies of the modifiers stored modifier by modifier (modifier k of observation i at
  // k * cols_stride + i), which the passes over a tree's observations read contiguously; the
  // continuous copy is only given when no value is NaN.
  const double* z_cont_cols = nullptr;
  const int* z_cat_cols = nullptr;
  std::size_t cols_stride = 0;
  double* rp = nullptr;            // partial residuals (training data only)
  // Per subject, the sum of rp and the sum of rp squared: each is kept (non-null) only when a
  // block of the chain reads it (see keep_subject_sums in chain_state.cpp).
  double* r_sum = nullptr;
  double* r2_sum = nullptr;

  // Row pointers of observation i, null when the data set has no modifiers of that kind. The
  // continuous modifiers of a data set given modifier by modifier only (z_cont null, see the
  // sampler) are read from the column copy: modifier k of the row at k * z_cont_step().
  const double* z_cont_row(int i) const {
    if (z_cont) return z_cont + static_cast<std::size_t>(R_cont) * i;
    return z_cont_cols ? z_cont_cols + i : nullptr;
  }
  std::size_t z_cont_step() const { return z_cont ? 1 : cols_stride; }
  double z_cont_at(int i, int k) const {
    return z_cont_row(i)[static_cast<std::size_t>(k) * z_cont_step()];
  }
  const int* z_cat_row(int i) const {
    return z_cat ? z_cat + static_cast<std::size_t>(R_cat) * i : nullptr;
  }
  // Covariate j of observation i.
  double x_at(int i, int j) const { return x ? x[static_cast<std::size_t>(p) * i + j] : 1.0; }
  int subject_of(int i) const { return subj_id ? subj_id[i] : i; }
};

struct tree_prior_info {
  double alpha = 0.95;    // a node at depth d splits with probability alpha (1 + d)^-beta
  double beta = 2.0;
  double prob_grow = 0.5;  // probability of proposing a grow when the tree has several nodes
  // Probabilities of proposing a change (one rule redrawn) or a swap (a parent's and a child's
  // rules exchanged) when the tree has several nodes; a prune takes what is left. Both 0 in the
  // registered fits, whose updates then draw exactly as grow/prune alone.
  double prob_change = 0.0;
  double prob_swap = 0.0;
  double prob_prune() const { return 1.0 - prob_grow - prob_change - prob_swap; }

  std::vector<double>* theta = nullptr;  // splitting probabilities, R entries, continuous first
  std::vector<int>* var_count = nullptr;  // rules using each modifier, same indexing

  const int* unif_cuts = nullptr;  // per continuous modifier: non-zero = uniform cutpoints
  std::vector<std::set<double>>* cutpoints = nullptr;
  std::vector<std::set<int>>* cat_levels = nullptr;
  std::vector<edge_list>* edges = nullptr;
  std::vector<int>* K = nullptr;
  const int* graph_split = nullptr;  // per categorical modifier: exactly 1 = cut its graph
  int graph_cut_type = 0;
  bool walk_between_bridges = false;  // Wilson's walks only between bridges (same law, faster)

  bool rc_split = false;            // random-combination rules may be proposed
  const double* prob_rc = nullptr;  // probability that a proposed rule is a random combination
  double* theta_rc = nullptr;       // inclusion probability of a modifier in such a rule

  // Share of random level-set proposals in the informed proposal of categorical splits
  // (rule_proposal.h); 1 (the registered fits): the random proposal alone.
  double level_random_weight = 1.0;

  double tau = 1.0;  // prior sd of a leaf value
  double mu0 = 0.0;  // prior mean of a leaf value
};

}  // namespace quorle

#endif
