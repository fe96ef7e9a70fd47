// One Metropolis-Hastings update of one tree: a grow or a prune proposal with the leaf values
// integrated out, then a joint redraw of all leaf values. The independent and compound-symmetry
// variants share every step except the leaf posterior they compute.
#ifndef QUORLE_TREE_MOVES_H
#define QUORLE_TREE_MOVES_H

#include "leaf_posterior.h"
#include "model_records.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"

namespace quorle {

void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                     suff_stat_map& test_map, const data_info& di_train,
                     const data_info& di_test, tree_prior_info& tree_pi, RNG& gen);
// The same update, given the current tree's leaf posterior (computed by the caller from the
// same map, residuals and sigma, for example while taking the tree out of the fit) and whether
// covariate j is 1 for every training observation.
void update_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                     suff_stat_map& test_map, const data_info& di_train,
                     const data_info& di_test, tree_prior_info& tree_pi, RNG& gen,
                     const diag_posterior& current, bool unit_x);
void grow_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                   suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                   tree_prior_info& tree_pi, RNG& gen);
void prune_tree_ind(tree& t, int& accept, int j, double sigma, suff_stat_map& train_map,
                    suff_stat_map& test_map, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

void update_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                    suff_stat_map& train_map, suff_stat_map& test_map, const data_info& di_train,
                    const data_info& di_test, tree_prior_info& tree_pi, RNG& gen);
// The same update, given the subject weights for the current rho and sigma, the statistics of
// the current tree's leaves and its subjects' residual sums (computed by the caller from the
// same map and residuals), and scratch space. When the move is accepted, `current.leaves`
// becomes the statistics of the new tree's leaves, so that the caller can keep them.
void update_tree_cs(tree& t, int& accept, int j, suff_stat_map& train_map,
                    suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                    tree_prior_info& tree_pi, RNG& gen, const cs_subject_weights& weights,
                    cs_tree_stats& current, cs_leaf_accumulator& scratch);
void grow_tree_cs(tree& t, int& accept, int j, double rho, double sigma, suff_stat_map& train_map,
                  suff_stat_map& test_map, const data_info& di_train, const data_info& di_test,
                  tree_prior_info& tree_pi, RNG& gen);
void prune_tree_cs(tree& t, int& accept, int j, double rho, double sigma,
                   suff_stat_map& train_map, suff_stat_map& test_map, const data_info& di_train,
                   const data_info& di_test, tree_prior_info& tree_pi, RNG& gen);

// Prior probability that a node at depth d splits: alpha (1 + d)^-beta, and 0 at the deepest
// level a tree may reach.
double split_prob(int d, const tree_prior_info& tree_pi);

}  // namespace quorle

#endif
