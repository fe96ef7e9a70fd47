// Proposal of the decision rule for a grow move at one leaf: an axis-aligned cut of a
// continuous modifier, a two-way split of a categorical modifier's levels (cutting its level
// graph when it has one), or a random linear combination of continuous modifiers.
#ifndef QUORLE_RULE_PROPOSAL_H
#define QUORLE_RULE_PROPOSAL_H

#include "model_records.h"
#include "rng.h"
#include "tree.h"

namespace quorle {

void draw_rule(rule_t& rule, const tree& t, int nid, const data_info& di,
               const tree_prior_info& tree_pi, RNG& gen);

}  // namespace quorle

#endif
