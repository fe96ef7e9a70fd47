// One Metropolis-Hastings update of one tree: a grow or a prune proposal (here) or a change or a
// swap (tree_reshape.h), each with the leaf values integrated out, then a joint redraw of all
// leaf values; and the record of a tree with its leaf index and kept statistics. The independent
// and compound-symmetry variants share every step except the leaf posterior they compute.
#ifndef QUORLE_TREE_MOVES_H
#define QUORLE_TREE_MOVES_H

#include <vector>

#include "leaf_posterior.h"
#include "model_records.h"
#include "rule_proposal.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"
#include "tree_passes.h"

namespace quorle {

// One tree with what it keeps between its updates: where each observation is, and the
// statistics of its leaves that depend on its shape only.
struct tree_state {
  tree t;
  leaf_slots slots;
  leaf_index train,
      test;  // per observation, the slot of its leaf (test: empty without testing data)
  std::vector<double> xx;    // per slot, the sum of x^2 over the leaf's training observations
  subject_entries subjects;  // compound symmetry: per (subject, leaf), the sum of x
  // compound symmetry: the same sums by slot, each leaf's subjects in increasing order (what a
  // prune joins without walking the other leaves' entries)
  std::vector<leaf_subjects> leaf_lists;
};

// Builds everything `ts` keeps from its tree `ts.t`: routes both data sets and sums the leaf
// statistics of coefficient j (the subject sums only for compound symmetry).
void plant_tree(tree_state& ts, int j, const data_info& di_train, const data_info& di_test,
                bool unit_x, bool compound_symmetry);

// Recomputes the tree's per-slot sums of x^2 from its leaf index: for covariates that change
// while the tree stands (rows rescaled by a latent precision).
void refresh_leaf_xx(tree_state& ts, int j, const data_info& di_train, bool unit_x);

// The leaf values of the tree's leaves, by slot (entry 0 and free slots 0).
void leaf_values_by_slot(const tree_state& ts, std::vector<double>& mu);

// How an update meets the residuals `rp` of the training data.
struct fit_link {
  // rp holds this tree's contribution on entry: it is taken out before the move (so that the
  // move sees the partial residual) and the new tree's contribution is put back after it.
  // Otherwise rp is the partial residual and is left as it is.
  bool in_fit = false;
  bool unit_x = false;     // covariate j is 1 for every training observation
  double* beta = nullptr;  // in fit: the new tree's leaf values are added here (kept draws)
  // Compound symmetry in fit: per subject, the sum of the residuals rp, kept current by the
  // update (from it and the tree's subject sums come the partial residuals' subject sums). When
  // null those are summed from rp directly.
  double* subject_residual = nullptr;
  // In fit with independent errors: a rejected move's second pass may be held in the
  // workspace (move_workspace::held) to run inside the next update's first pass; the caller
  // runs what is held with finish_put_back before anything else reads rp or beta.
  bool hold_put_back = false;
};

// Scratch space of the updates, reused from one to the next.
struct move_workspace {
  slot_sums sums;
  std::vector<int> slots_by_id, members, ids;
  std::vector<unsigned char> sides;  // per member of a split leaf, 1 when it goes left
  std::vector<tree*> nogs;
  std::vector<double> mu;  // per slot, the leaf value (before the move, then after it)
  diag_posterior post_current, post_proposed, post_fresh;
  // compound symmetry
  cs_subject_weights weights;
  std::vector<double> T, B, theta_factor;
  subject_accumulator left_sums, right_sums;
  int accumulator_subjects = -1;  // the number of subjects the accumulators are sized for
  std::vector<int> member_subjects, member_n_left, member_n_right;
  std::vector<double> member_left, member_right;
  leaf_subjects left_subjects, right_subjects;
  dense_posterior dense_current, dense_proposed;
  std::vector<fresh_leaf> fresh;
  subject_entries entries_next;
  held_put_back held;  // a second pass not yet run (fit_link::hold_put_back)
};

// The update the chain runs: grow, prune, change or swap as the prior's move probabilities say.
// The grow_ and prune_ forms run one move of that kind; they are the contract's move functions,
// reached only by the native tests (the chain always goes through the update).
void update_tree_ind(tree_state& ts, int& accept, int j, double sigma, const data_info& di_train,
                     const data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                     move_workspace& ws, const fit_link& link = fit_link());
void grow_tree_ind(tree_state& ts, int& accept, int j, double sigma, const data_info& di_train,
                   const data_info& di_test, tree_prior_info& tree_pi, RNG& gen, move_workspace& ws,
                   const fit_link& link = fit_link());
void prune_tree_ind(tree_state& ts, int& accept, int j, double sigma, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                    move_workspace& ws, const fit_link& link = fit_link());

void update_tree_cs(tree_state& ts, int& accept, int j, double rho, double sigma,
                    const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
                    RNG& gen, move_workspace& ws, const fit_link& link = fit_link());
void grow_tree_cs(tree_state& ts, int& accept, int j, double rho, double sigma,
                  const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
                  RNG& gen, move_workspace& ws, const fit_link& link = fit_link());
void prune_tree_cs(tree_state& ts, int& accept, int j, double rho, double sigma,
                   const data_info& di_train, const data_info& di_test, tree_prior_info& tree_pi,
                   RNG& gen, move_workspace& ws, const fit_link& link = fit_link());

// Per level code of categorical modifier v, the sums of x r and x x over the training rows whose
// leaf slot is marked in `in_node` (the leaves below one node), r the coefficient's partial
// residual: rp itself, or, with `mu` (per slot, the tree's leaf values, in a fit where rp still
// holds the tree's contribution), rp plus x times the row's leaf value.
void sum_levels(const tree_state& ts, const std::vector<char>& in_node, const double* mu, int v,
                int j, bool unit_x, const data_info& di, const tree_prior_info& pi,
                std::vector<double>& xr, std::vector<double>& xx);

// The informed level proposal at the node whose leaves are marked in `in_node`, for tree `ts`
// of coefficient j (tree_pi.level_random_weight < 1), or an inactive one.
level_informer informer_at(const tree_state& ts, const std::vector<char>* in_node,
                           const std::vector<double>* mu, int j, bool unit_x, double sigma,
                           const data_info& di, const tree_prior_info& pi);

// Prior probability that a node at depth d splits: alpha (1 + d)^-beta, and 0 at the deepest
// level a tree may reach.
double split_prob(int d, const tree_prior_info& tree_pi);

}  // namespace quorle

#endif
