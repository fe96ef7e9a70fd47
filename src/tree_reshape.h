// The moves that keep a tree's shape and change its rules, beside grow and prune
// (tree_moves.h): a change redraws one interior node's rule from the rule proposal, a swap
// exchanges the rules of an interior node and its interior parent. Their acceptance ratios are
// derived in tree_reshape.cpp.
#ifndef QUORLE_TREE_RESHAPE_H
#define QUORLE_TREE_RESHAPE_H

#include "model_records.h"
#include "rng.h"
#include "tree_moves.h"

namespace quorle {

// One change (`change`) or swap proposal for tree `ts` of coefficient j, evaluated and decided
// on a copy of the tree routed afresh; the leaf values are redrawn whether or not it is accepted
// and, in a fit, the tree's contribution is taken out of and put back into the residuals.
// Compound symmetry (`cs`) evaluates the dense leaf posterior with rho.
void reshape_move(bool change, tree_state& ts, int& accept, int j, bool cs, double rho,
                  double sigma, const data_info& di_train, const data_info& di_test,
                  tree_prior_info& pi, RNG& gen, move_workspace& ws, const fit_link& link);

}  // namespace quorle

#endif
