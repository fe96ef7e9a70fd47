// Rule proposal: the draw and its log-probability. Cutpoints respect the ancestors' rules: a node
// only proposes cutpoints inside the interval, and levels inside the set, that its ancestors
// leave open for the modifier (open_cut_interval, open_grid_points, open_levels, shared by both).
// Continuous modifiers live on [-1, 1].
#include "rule_proposal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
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
    const cut_interval range = open_cut_interval(node, v, tree_pi);
    rule.c = gen.uniform(range.lower, range.upper);
    return;
  }
  const std::set<double>& S = tree_pi.cutpoints->at(v);
  if (S.empty()) fail("[draw_rule]: no cutpoints available for continuous modifier");
  const cut_interval range = open_cut_interval(node, v, tree_pi);
  if (!S.count(range.lower) || !S.count(range.upper)) {
    print_line("[grow tree]: attempting to select a cutpoint from given set");
    print_line("  lower bound is: ", range.lower, " count in set is ", S.count(range.lower));
    print_line("  upper bound is: ", range.upper, " count in set is ", S.count(range.upper));
    fail("we should never have a c that is outside the pre-defined set of cutpoints!");
  }
  const std::vector<double> inside = open_grid_points(S, range);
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

// log r of a valid split of k open levels: each level left or right with probability 1/2,
// redrawn until both sides hold one.
double log_random_levels(std::size_t k) {
  const double kd = static_cast<double>(k);
  return kd * std::log(0.5) - std::log1p(-2.0 * std::pow(0.5, kd));
}

// The open levels at `node` (as open_levels() finds them, read without copying a set) with
// their evidence, in increasing level code. Pairs compare by value, then by level code: a strict
// order that depends on the evidence alone.
using keyed_level = std::pair<double, int>;
void key_levels(const tree& node, int v_cat, const tree_prior_info& pi,
                const level_informer& inf, std::vector<keyed_level>& keyed) {
  std::vector<double> xr, xx;
  inf.sum_levels(v_cat, xr, xx);
  keyed.clear();
  auto key = [&](int level) {
    const bool seen = level >= 0 && static_cast<std::size_t>(level) < xr.size();
    const double a = seen ? xr[level] : 0.0, b = seen ? xx[level] : 0.0;
    double value = (a + inf.mu0 * inf.shrink) / (b + inf.shrink);
    // A NaN (from NaN residuals, which the move then rejects) would break the ordering.
    if (std::isnan(value)) value = inf.mu0;
    keyed.emplace_back(value, level);
  };
  const level_set* reaching = levels_reaching(node, v_cat);
  if (reaching) {
    keyed.reserve(reaching->size());
    for (int level : *reaching) key(level);
  } else {
    const std::set<int>& all_levels = pi.cat_levels->at(v_cat);
    keyed.reserve(all_levels.size());
    for_each_level(all_levels, key);
  }
}

// The informed component: a cut at a uniform one of the k - 1 places of the order, the first
// part sent left or right with probability 1/2 each. The first part is the `cut` smallest
// levels, found by selection rather than by sorting them all.
void cut_levels(rule_t& rule, const std::vector<keyed_level>& keyed, RNG& gen) {
  const std::size_t k = keyed.size();
  std::size_t cut = 1 + static_cast<std::size_t>(std::floor((k - 1) * gen.uniform(0.0, 1.0)));
  if (cut > k - 1) cut = k - 1;
  const bool first_left = gen.uniform(0.0, 1.0) <= 0.5;
  std::vector<keyed_level> sorted = keyed;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(cut - 1),
                   sorted.end());
  const keyed_level last_of_first = sorted[cut - 1];
  rule.l_vals.clear();
  rule.r_vals.clear();
  // In increasing level code, so each side is built by appending.
  for (const keyed_level& kl : keyed) {
    const bool first = !(last_of_first < kl);
    (first == first_left ? rule.l_vals : rule.r_vals).insert(kl.second);
  }
}

// log q / r given the keyed open levels.
double log_level_ratio(const rule_t& rule, const std::vector<keyed_level>& keyed,
                       const level_informer& inf) {
  const std::size_t k = keyed.size(), n_left = rule.l_vals.size();
  const double log_w = std::log(inf.random_weight);
  if (k < 2 || n_left == 0 || n_left >= k) return log_w;
  // The left side is a cut of the order when all its levels come before all the right side's
  // (that cut, first part left) or all after them (the same cut, first part right); never
  // both, as both sides are non-empty. Each (cut, side) pair has probability 1 / (2 (k - 1)).
  const keyed_level lowest(-INFINITY, std::numeric_limits<int>::min());
  const keyed_level highest(INFINITY, std::numeric_limits<int>::max());
  keyed_level left_min = highest, left_max = lowest, right_min = highest, right_max = lowest;
  int top_level = 0;
  for (const keyed_level& kl : keyed) top_level = std::max(top_level, kl.second);
  std::vector<char> in_left(static_cast<std::size_t>(top_level) + 1, 0);
  for (int level : rule.l_vals)
    if (level >= 0 && level <= top_level) in_left[static_cast<std::size_t>(level)] = 1;
  for (const keyed_level& kl : keyed) {
    if (kl.second >= 0 && in_left[static_cast<std::size_t>(kl.second)]) {
      left_min = std::min(left_min, kl);
      left_max = std::max(left_max, kl);
    } else {
      right_min = std::min(right_min, kl);
      right_max = std::max(right_max, kl);
    }
  }
  const bool cut = left_max < right_min || right_max < left_min;
  if (!cut) return log_w;  // q = w r: only the random component reaches it
  // q / r = w + (1 - w) q_cut / r, summed in logs (r is about 2^-k).
  const double log_cut = std::log1p(-inf.random_weight) - std::log(2.0 * (k - 1.0)) -
                         log_random_levels(k);
  const double top = std::max(log_w, log_cut), low = std::min(log_w, log_cut);
  return top + std::log1p(std::exp(low - top));
}

}  // namespace

bool informs(const level_informer* inf, int v_cat, const tree_prior_info& pi) {
  if (!inf || !inf->active()) return false;
  const bool graph = pi.graph_split && pi.graph_split[v_cat] == 1 && pi.edges &&
                     !pi.edges->at(v_cat).empty();
  return !graph;
}

double log_level_ratio(const tree& node, const rule_t& rule, const tree_prior_info& pi,
                       const level_informer* inf) {
  if (!rule.is_cat || rule.is_aa || !informs(inf, rule.v_cat, pi)) return 0.0;
  std::vector<keyed_level> keyed;
  key_levels(node, rule.v_cat, pi, *inf, keyed);
  return log_level_ratio(rule, keyed, *inf);
}

cut_interval open_cut_interval(const tree& node, int v, const tree_prior_info& pi) {
  cut_interval whole;
  if (pi.unif_cuts[v] == 0) {
    const std::set<double>& S = pi.cutpoints->at(v);
    if (!S.empty()) whole = {*S.begin(), *S.rbegin()};
  }
  cut_interval range = whole;
  node.get_rg_aa(v, range.lower, range.upper);
  return range.lower >= range.upper ? whole : range;
}

std::vector<double> open_grid_points(const std::set<double>& grid, const cut_interval& range) {
  std::vector<double> inside;
  for (double c : grid)
    if (c > range.lower && c < range.upper) inside.push_back(c);
  if (inside.empty()) inside.assign(grid.begin(), grid.end());
  return inside;
}

std::set<int> open_levels(const tree& node, int v_cat, const tree_prior_info& pi) {
  const level_set* reaching = levels_reaching(node, v_cat);
  return reaching ? std::set<int>(*reaching) : pi.cat_levels->at(v_cat);
}

// The same steps as draw_rule: the modifier with probability theta_v / sum(theta) (Gumbel-max),
// then uniformly on the open interval (a density), uniformly among the open grid points, or
// every open level left or right with probability 1/2, redrawn until both sides hold one.
double log_rule_prob(const tree& node, const rule_t& rule, const data_info& di,
                     const tree_prior_info& pi) {
  if (!rule.is_aa && !rule.is_cat) return -INFINITY;
  const int v = rule.is_aa ? rule.v_aa : di.R_cont + rule.v_cat;
  const std::vector<double>& theta = *pi.theta;
  double total = 0.0;
  for (double w : theta) total += w;
  const double log_v = std::log(theta[v]) - std::log(total);
  if (rule.is_aa) {
    if (pi.unif_cuts[v] != 0) {
      const cut_interval range = open_cut_interval(node, v, pi);
      if (!(rule.c > range.lower && rule.c < range.upper)) return -INFINITY;
      return log_v - std::log(range.upper - range.lower);
    }
    const std::set<double>& S = pi.cutpoints->at(v);
    if (S.empty()) return -INFINITY;
    const std::vector<double> inside = open_grid_points(S, open_cut_interval(node, v, pi));
    if (!std::binary_search(inside.begin(), inside.end(), rule.c)) return -INFINITY;
    return log_v - std::log(static_cast<double>(inside.size()));
  }
  const std::set<int> available = open_levels(node, rule.v_cat, pi);
  if (rule.l_vals.empty() || rule.r_vals.empty()) return -INFINITY;
  if (rule.l_vals.size() + rule.r_vals.size() != available.size()) return -INFINITY;
  for (int level : rule.l_vals)
    if (!available.count(level) || rule.r_vals.count(level)) return -INFINITY;
  for (int level : rule.r_vals)
    if (!available.count(level)) return -INFINITY;
  const double k = static_cast<double>(available.size());
  return log_v + k * std::log(0.5) - std::log1p(-2.0 * std::pow(0.5, k));
}

void draw_rule(rule_t& rule, const tree& t, int nid, const data_info& di,
               const tree_prior_info& tree_pi, RNG& gen, const level_informer* inf,
               double* level_ratio) {
  rule.clear();
  if (level_ratio) *level_ratio = 0.0;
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
    if (informs(inf, rule.v_cat, tree_pi)) {
      std::vector<keyed_level> keyed;
      key_levels(*node, rule.v_cat, tree_pi, *inf, keyed);
      if (gen.uniform(0.0, 1.0) < inf->random_weight || keyed.size() < 2)
        draw_cat_levels(rule, *node, tree_pi, gen);
      else
        cut_levels(rule, keyed, gen);
      if (level_ratio) *level_ratio = log_level_ratio(rule, keyed, *inf);
    } else {
      draw_cat_levels(rule, *node, tree_pi, gen);
    }
    static std::atomic<unsigned long long> last_id{0};
    rule.drawn_id = ++last_id;
  }
}

}  // namespace quorle
