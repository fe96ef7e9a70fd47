// The law of a proposed decision rule at one node, in one place: its draw (for a grow, a change
// and the tests) and its log-probability (for change and swap, whose acceptance ratios hold the
// tree prior's rule terms, and for the warm start, which weighs every split by it), both built
// on the same functions for the cutpoints and levels that the ancestors' rules leave open. A rule
// is an axis-aligned cut of a continuous modifier, a two-way split of a categorical modifier's
// levels (cutting its level graph when it has one), or a random linear combination of
// continuous modifiers.
#ifndef QUORLE_RULE_PROPOSAL_H
#define QUORLE_RULE_PROPOSAL_H

#include <set>
#include <vector>

#include "model_records.h"
#include "rng.h"
#include "tree.h"

namespace quorle {

// The rule proposal's draw at node `nid` of `t`: one uniform (random combination or not, drawn
// whether or not they are enabled), then the modifier by Gumbel-max over theta, then its cutpoint
// or levels.
void draw_rule(rule_t& rule, const tree& t, int nid, const data_info& di,
               const tree_prior_info& tree_pi, RNG& gen);

// log r(rule | ancestors of `node`), the probability with which draw_rule draws `rule` at that
// node (a density in the cutpoint for uniform cutpoints); -inf for a rule it cannot draw there.
// Not for random combinations or level graphs, whose law has no closed form here (the fits that
// use them propose neither change nor swap, and weigh graph cuts by drawing them).
double log_rule_prob(const tree& node, const rule_t& rule, const data_info& di,
                     const tree_prior_info& pi);

// The open interval (lower, upper) of cutpoints the ancestors leave on continuous modifier v at
// `node`: within [-1, 1] for uniform cutpoints, within the grid's ends for a supplied grid; when
// the ancestors leave it empty, the whole range (the proposal then falls back to it).
struct cut_interval {
  double lower = -1.0, upper = 1.0;
};
cut_interval open_cut_interval(const tree& node, int v, const tree_prior_info& pi);

// The grid points strictly inside `range`, or the whole grid when none is.
std::vector<double> open_grid_points(const std::set<double>& grid, const cut_interval& range);

// The levels of categorical modifier v_cat that reach `node`: the side of the nearest ancestor's
// rule on it, or all of the modifier's levels when none splits on it or that side holds fewer
// than two.
std::set<int> open_levels(const tree& node, int v_cat, const tree_prior_info& pi);

}  // namespace quorle

#endif
