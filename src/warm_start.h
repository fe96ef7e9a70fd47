// A warm start for the chain: trees grown from their roots, each split drawn in proportion to
// its prior probability times the likelihood of the data it separates, so that a chain starts
// near a mode of the posterior over tree shapes instead of at single leaves. It only sets the
// chain's initial state; every draw the chain keeps still comes from the Markov chain.
#ifndef QUORLE_WARM_START_H
#define QUORLE_WARM_START_H

#include <vector>

#include "model_records.h"
#include "rng.h"
#include "tree.h"
#include "tree_moves.h"

namespace quorle {

// Replaces the tree of `ts` (coefficient j) by one grown from its root against the partial
// residual. di_train.rp holds the tree's contribution on entry and the new tree's on return.
// The leaf values are drawn from their posterior given the new shape, with independent errors
// of scale sigma (also for compound symmetry, whose within-subject correlation the warm start
// ignores: it only has to reach a good region, not to sample it).
void regrow_tree(tree_state& ts, int j, double sigma, data_info& di_train, const data_info& di_test,
                 const tree_prior_info& pi, bool unit_x, bool compound_symmetry, RNG& gen);

// Adds the rules of `t` to `var_count` (per modifier, continuous first).
void count_rules(const tree& t, int R_cont, std::vector<int>& var_count);

}  // namespace quorle

#endif
