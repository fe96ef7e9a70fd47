// The law of a proposed decision rule at one node, in one place: its draw (for a grow, a change
// and the tests) and its log-probability (for change and swap, whose acceptance ratios hold the
// tree prior's rule terms, and for the warm start, which weighs every split by it), both built
// on the same functions for the cutpoints and levels that the ancestors' rules leave open. A rule
// is an axis-aligned cut of a continuous modifier, a two-way split of a categorical modifier's
// levels (cutting its level graph when it has one), or a random linear combination of
// continuous modifiers.
#ifndef QUORLE_RULE_PROPOSAL_H
#define QUORLE_RULE_PROPOSAL_H

#include <functional>
#include <set>
#include <vector>

#include "model_records.h"
#include "rng.h"
#include "tree.h"

namespace quorle {

// The informed proposal of a split of a categorical modifier's levels. With many levels a
// split that sends each level left or right at random almost never puts together the levels
// that share a coefficient; for a normal leaf model the best two-way partition is a cut of the
// levels ordered by their mean effect. So, with probability 1 - random_weight, the node's open
// levels are ordered by the evidence of the coefficient's partial residual and cut at a uniform
// one of the k - 1 places, the first part going left or right with probability 1/2; otherwise
// they are split at random as without it (so every partition stays reachable). The tree prior
// keeps the random law r of the level sets; the moves carry q / r, q the mixture.
//
// The partial residual does not involve the tree being moved, so the order is the same for a
// grow and for the prune that undoes it: q is a fixed function of the chain's state at that
// node. Level graphs (ordered factors among them) keep their spanning-tree cuts (a cut of the
// order would mostly leave disconnected sides). Change moves and the warm start draw from the
// random law, which leaves their ratios and weights as they were: a cut would meet there the
// same prior, about 2^-k for one split of k levels, that limits what it gains in a grow.
struct level_informer {
  double random_weight = 1.0;  // in (0, 1]; 1: the random proposal alone
  // A level's evidence is its value as a lone leaf under the leaf prior: (xr + mu0 shrink) /
  // (xx + shrink), shrink = sigma^2 / tau^2, the weighted least-squares value pulled towards the
  // prior mean. A level without rows at the node sits at the prior mean, and a level with few
  // rows is not sent to the ends of the order by its noise alone.
  double shrink = 1.0;
  double mu0 = 0.0;
  // Fills xr and xx, indexed by level code, with the sums over the node's training rows of
  // x r and x x (r the partial residual, x the coefficient's covariate).
  std::function<void(int v_cat, std::vector<double>& xr, std::vector<double>& xx)> sum_levels;

  bool active() const { return random_weight < 1.0 && sum_levels != nullptr; }
};

// Whether `inf` shapes the proposal of splits of categorical modifier v_cat (not for level
// graphs).
bool informs(const level_informer* inf, int v_cat, const tree_prior_info& pi);

// log q(levels) - log r(levels) of a categorical rule at `node`: q the informed mixture (its
// order computed there from inf.sum_levels), r the random law; 0 for a rule that `inf` does not
// inform. A level's place in the order is its evidence, ties broken by level code.
double log_level_ratio(const tree& node, const rule_t& rule, const tree_prior_info& pi,
                       const level_informer* inf);
// The rule proposal's draw at node `nid` of `t`: one uniform (random combination or not, drawn
// whether or not they are enabled), then the modifier by Gumbel-max over theta, then its cutpoint
// or levels. With an active informer, a categorical modifier's levels take one more uniform (the
// mixture's component) and then either the random draws or two uniforms (cut, side); its
// log q / r is written to *level_ratio (0 for every other rule).
void draw_rule(rule_t& rule, const tree& t, int nid, const data_info& di,
               const tree_prior_info& tree_pi, RNG& gen, const level_informer* inf = nullptr,
               double* level_ratio = nullptr);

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
