// Rule proposal. Cutpoints respect the ancestors' rules: a node only proposes cutpoints inside
// the interval, and levels inside the set, that its ancestors leave open for the modifier.
// Continuous modifiers live on [-1, 1].
#include "rule_proposal.h"

#include <atomic>
#include <cmath>
#include <vector>

#include "diagnostics.h"
#include "graph_partition.h"

namespace quorle {

namespace {

constexpr int max_attempts = 1000;

void draw_rc_rule(rule_t& rule, const data_info& di, const tree_prior_info& tree_pi, RNG& gen) {
  rule.is_aa = false;
  rule.is_cat = false;
  double abs_sum = 0.0;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    rule.rc_weight.clear();
    abs_sum = 0.0;
    for (int j = 0; j < di.R_cont; ++j) {
      if (gen.uniform(0.0, 1.0) < *tree_pi.theta_rc) {
        const double w = gen.uniform(-1.0, 1.0);
        rule.rc_weight[j] = w;
        abs_sum += std::fabs(w);
      }
    }
    if (rule.rc_weight.size() >= 2) break;
  }
  if (rule.rc_weight.size() < 2)
    fail("[propose_rule]: failed to generate a valid random combination rule in 1000 attempts!");
  // |sum w_j z_j| <= sum |w_j| on [-1, 1], so the cutpoint falls inside the attainable range.
  rule.c = gen.uniform(-1.0, 1.0) * abs_sum;
}

void draw_aa_cutpoint(rule_t& rule, const tree& node, int v, const tree_prior_info& tree_pi,
                      RNG& gen) {
  if (tree_pi.unif_cuts[v] != 0) {
    double lower = -1.0, upper = 1.0;
    node.get_rg_aa(v, lower, upper);
    if (lower >= upper) {
      lower = -1.0;
      upper = 1.0;
    }
    rule.c = gen.uniform(lower, upper);
    return;
  }
  const std::set<double>& S = tree_pi.cutpoints->at(v);
  if (S.empty()) fail("[draw_rule]: no cutpoints available for continuous modifier");
  double lower = *S.begin(), upper = *S.rbegin();
  node.get_rg_aa(v, lower, upper);
  if (lower >= upper) {
    lower = *S.begin();
    upper = *S.rbegin();
  }
  if (!S.count(lower) || !S.count(upper)) {
    print_line("[grow tree]: attempting to select a cutpoint from given set");
    print_line("  lower bound is: ", lower, " count in set is ", S.count(lower));
    print_line("  upper bound is: ", upper, " count in set is ", S.count(upper));
    fail("we should never have a c that is outside the pre-defined set of cutpoints!");
  }
  std::vector<double> inside;
  for (double c : S)
    if (c > lower && c < upper) inside.push_back(c);
  if (inside.empty()) inside.assign(S.begin(), S.end());
  const double u = gen.uniform(0.0, 1.0);
  rule.c = inside[static_cast<std::size_t>(std::floor(inside.size() * u))];
}

// The side of the nearest ancestor's rule on modifier v that leads to `node`: the levels that
// reach it. Null when no ancestor splits on v or that side holds fewer than two levels, where a
// rule splits all of the modifier's levels.
const level_set* levels_reaching(const tree& node, int v) {
  for (const tree* from = &node; from->p; from = from->p) {
    const tree* anc = from->p;
    if (!anc->rule.is_cat || anc->rule.v_cat != v) continue;
    if (from != anc->l && from != anc->r)
      fail("[get_rg_cat]: this was not equal to either left or right child of its parent!");
    const level_set& side = from == anc->l ? anc->rule.l_vals : anc->rule.r_vals;
    return side.size() < 2 ? nullptr : &side;
  }
  return nullptr;
}

// Calls visit(level) for each of a modifier's levels in increasing order. The R interface codes
// levels 0 .. K - 1: distinct integers from the first to the last, which the loop counts
// through instead of walking the set's nodes.
template <class Visit>
void for_each_level(const std::set<int>& levels, Visit visit) {
  if (levels.empty()) return;
  const long long first = *levels.begin(), last = *levels.rbegin();
  if (last - first + 1 == static_cast<long long>(levels.size())) {
    for (long long level = first; level <= last; ++level) visit(static_cast<int>(level));
    return;
  }
  for (int level : levels) visit(level);
}

void draw_cat_levels(rule_t& rule, const tree& node, const tree_prior_info& tree_pi, RNG& gen) {
  const int v = rule.v_cat;
  const std::set<int>& all_levels = tree_pi.cat_levels->at(v);
  const level_set* reaching = levels_reaching(node, v);
  rule.l_vals.clear();
  rule.r_vals.clear();

  if (tree_pi.graph_split[v] == 1 && !tree_pi.edges->at(v).empty()) {
    std::set<int> left, right, reaching_set;
    if (reaching) reaching_set = *reaching;
    graph_partition(reaching ? reaching_set : all_levels, left, right, tree_pi.edges->at(v),
                    tree_pi.graph_cut_type, gen, tree_pi.walk_between_bridges);
    if (left.empty() || right.empty()) {
      print_line("[draw_rule]: proposed an invalid categorical rule");
      fail("proposed an invalid categorical rule!");
    }
    rule.l_vals = left;
    rule.r_vals = right;
    return;
  }
  // One uniform per level in increasing level order, per attempt; the levels arrive in
  // increasing order, so each side is built by appending.
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    rule.l_vals.clear();
    rule.r_vals.clear();
    auto place = [&](int level) {
      (gen.uniform(0.0, 1.0) <= 0.5 ? rule.l_vals : rule.r_vals).insert(level);
    };
    if (reaching) {
      for (int level : *reaching) place(level);
    } else {
      for_each_level(all_levels, place);
    }
    if (!rule.l_vals.empty() && !rule.r_vals.empty()) return;
  }
  fail("failed to generate valid categorical split in 1000 attempts");
}

}  // namespace

void draw_rule(rule_t& rule, const tree& t, int nid, const data_info& di,
               const tree_prior_info& tree_pi, RNG& gen) {
  rule.clear();
  const tree* node = t.get_ptr(nid);
  if (!node) fail("[draw_rule]: no node with this id in the tree");
  // This draw is made on every call, whether or not random combinations are enabled.
  const double u = gen.uniform(0.0, 1.0);
  if (tree_pi.rc_split && u <= *tree_pi.prob_rc) {
    draw_rc_rule(rule, di, tree_pi, gen);
    return;
  }
  if (tree_pi.rc_split && !(u > *tree_pi.prob_rc))
    fail("[draw_rule]: unable to draw a rule. check values of rc_split & prob_rc");

  const int v = gen.categorical(tree_pi.theta);
  if (v < di.R_cont) {
    rule.is_aa = true;
    rule.is_cat = false;
    rule.v_aa = v;
    draw_aa_cutpoint(rule, *node, v, tree_pi, gen);
  } else {
    rule.is_aa = false;
    rule.is_cat = true;
    rule.v_cat = v - di.R_cont;
    draw_cat_levels(rule, *node, tree_pi, gen);
    static std::atomic<unsigned long long> last_id{0};
    rule.drawn_id = ++last_id;
  }
}

}  // namespace quorle
