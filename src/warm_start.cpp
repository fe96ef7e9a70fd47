// Grow-from-root trees. At a node with observations O the choices are "stay a leaf", with weight
// (1 - p(d)) L(O), and every split s, with weight p(d) r(s) L(left) L(right), where p(d) is the
// depth prior, r(s) the rule proposal's probability of s given the ancestors (the tree prior's
// rule term) and L the likelihood of a leaf with its value integrated out against its normal
// prior. One choice is drawn in proportion to these weights, and the children are grown in turn.
// For a continuous modifier with uniform cutpoints the likelihood is constant between
// consecutive observed values, so the integral over the cutpoint is a finite sum over those
// intervals (the cutpoint is then drawn uniformly inside the chosen one); on a grid every
// admissible cutpoint is one choice; for a categorical modifier a few level splits drawn from
// the rule proposal stand in for the sum over all 2^k of them.
#include "warm_start.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "graph_partition.h"
#include "leaf_posterior.h"
#include "rule_proposal.h"
#include "tree_passes.h"

namespace quorle {

namespace {

// Level splits drawn per categorical modifier and node.
constexpr int level_draws = 4;

struct leaf_sums {
  double xx = 0.0, xr = 0.0;
};

// One choice in proportion to exp(log_w), by inversion with one uniform: a node can offer
// thousands of cutpoint intervals, and a Gumbel draw for each would dominate the growing.
std::size_t draw_choice(const std::vector<double>& log_w, RNG& gen) {
  const double top = *std::max_element(log_w.begin(), log_w.end());
  std::vector<double> cumulative(log_w.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < log_w.size(); ++k) cumulative[k] = sum += std::exp(log_w[k] - top);
  const double u = gen.uniform(0.0, 1.0) * sum;
  const std::size_t k = static_cast<std::size_t>(
      std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
  return std::min(k, log_w.size() - 1);
}

struct choice {
  rule_t rule;
  double lower = 0.0, upper = 0.0;  // uniform cutpoints: the interval the cutpoint is drawn in
  bool interval = false;
};

struct grower {
  const data_info& di;
  const tree_prior_info& pi;
  int j;
  bool unit_x;
  double sigma;
  RNG& gen;
  double log_theta_total = 0.0;
  std::vector<double> log_w;
  std::vector<choice> choices;

  double x(int i) const { return unit_x ? 1.0 : di.x_at(i, j); }
  leaf_sums sums(const std::vector<int>& obs) const {
    leaf_sums s;
    for (int i : obs) {
      const double xi = x(i);
      s.xx += xi * xi;
      s.xr += xi * di.rp[i];
    }
    return s;
  }
  double log_lik(const leaf_sums& s) const { return leaf_log_lik(s.xx, s.xr, sigma, pi); }
  void add(double w, choice c) {
    log_w.push_back(w);
    choices.push_back(std::move(c));
  }

  // Splits of continuous modifier v at `node`.
  void continuous(const tree& node, int v, const std::vector<int>& obs, double log_split) {
    std::vector<std::pair<double, int>> sorted;
    sorted.reserve(obs.size());
    for (int i : obs) {
      const double z = di.z_cont_at(i, v);
      if (std::isnan(z)) return;  // a rule on v could not place this observation
      sorted.emplace_back(z, i);
    }
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    std::vector<leaf_sums> prefix(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
      const int i = sorted[k].second;
      prefix[k + 1].xx = prefix[k].xx + x(i) * x(i);
      prefix[k + 1].xr = prefix[k].xr + x(i) * di.rp[i];
    }
    const leaf_sums total = prefix[n];
    // The two children's log likelihood when the first `left` sorted observations go left.
    auto split_lik = [&](std::size_t left) {
      const leaf_sums l = prefix[left];
      const leaf_sums r{total.xx - l.xx, total.xr - l.xr};
      return log_lik(l) + log_lik(r);
    };
    auto below = [&](double c) {  // observations with z < c
      return static_cast<std::size_t>(
          std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(c, -1)) - sorted.begin());
    };
    choice c;
    c.rule.is_aa = true;
    c.rule.is_cat = false;
    c.rule.v_aa = v;
    if (pi.unif_cuts[v] != 0) {
      const cut_interval range = open_cut_interval(node, v, pi);
      const double lower = range.lower, upper = range.upper;
      // Breakpoints: the range's ends and the distinct values strictly inside it. A cutpoint in
      // (b_k, b_k+1) sends left exactly the observations with z <= b_k.
      std::vector<double> b = {lower};
      for (const auto& [z, i] : sorted)
        if (z > b.back() && z < upper) b.push_back(z);
      b.push_back(upper);
      const double log_width = std::log(upper - lower);
      for (std::size_t k = 0; k + 1 < b.size(); ++k) {
        const double len = b[k + 1] - b[k];
        if (!(len > 0.0)) continue;
        const std::size_t left = static_cast<std::size_t>(
            std::upper_bound(sorted.begin(), sorted.end(),
                             std::make_pair(b[k], std::numeric_limits<int>::max())) -
            sorted.begin());
        c.lower = b[k];
        c.upper = b[k + 1];
        c.interval = true;
        add(log_split + std::log(len) - log_width + split_lik(left), c);
      }
      return;
    }
    const std::set<double>& S = pi.cutpoints->at(v);
    if (S.empty()) return;
    const std::vector<double> inside = open_grid_points(S, open_cut_interval(node, v, pi));
    const double log_n = std::log(static_cast<double>(inside.size()));
    for (double cut : inside) {
      c.rule.c = cut;
      add(log_split - log_n + split_lik(below(cut)), c);
    }
  }

  // A few splits of categorical modifier v at `node`, drawn as the rule proposal draws them.
  void categorical(const tree& node, int v, const std::vector<int>& obs, double log_split) {
    const std::set<int> available = open_levels(node, v, pi);
    const bool graph = pi.graph_split[v] == 1 && !pi.edges->at(v).empty();
    for (int draw = 0; draw < level_draws; ++draw) {
      choice c;
      c.rule.is_aa = false;
      c.rule.is_cat = true;
      c.rule.v_cat = v;
      if (graph) {
        std::set<int> left, right;
        graph_partition(available, left, right, pi.edges->at(v), pi.graph_cut_type, gen,
                        pi.walk_between_bridges);
        c.rule.l_vals = left;
        c.rule.r_vals = right;
      } else {
        do {
          c.rule.l_vals.clear();
          c.rule.r_vals.clear();
          for (int level : available)
            (gen.uniform(0.0, 1.0) <= 0.5 ? c.rule.l_vals : c.rule.r_vals).insert(level);
        } while (c.rule.l_vals.empty() || c.rule.r_vals.empty());
      }
      leaf_sums l, r;
      bool placed = true;
      for (int i : obs) {
        const int level = di.z_cat_row(i)[v];
        leaf_sums& side = c.rule.l_vals.count(level) ? l : r;
        if (!c.rule.l_vals.count(level) && !c.rule.r_vals.count(level)) placed = false;
        side.xx += x(i) * x(i);
        side.xr += x(i) * di.rp[i];
      }
      if (!placed) continue;
      add(log_split - std::log(static_cast<double>(level_draws)) + log_lik(l) + log_lik(r), c);
    }
  }

  bool goes_left(const rule_t& rule, int i) const {
    if (rule.is_aa) return di.z_cont_at(i, rule.v_aa) < rule.c;
    return rule.l_vals.count(di.z_cat_row(i)[rule.v_cat]) > 0;
  }

  // Grows the subtree at node id `nid` of `t` over the observations `obs`.
  void grow(tree& t, int nid, std::vector<int> obs) {
    struct pending {
      int nid;
      std::vector<int> obs;
    };
    std::vector<pending> stack;
    stack.push_back({nid, std::move(obs)});
    while (!stack.empty()) {
      pending node = std::move(stack.back());
      stack.pop_back();
      tree* at = t.get_ptr(node.nid);
      const int d = at->get_depth();
      const double p_d = split_prob(d, pi);
      log_w.clear();
      choices.clear();
      add(std::log1p(-p_d) + log_lik(sums(node.obs)), choice{});
      if (p_d > 0.0) {
        // Random-combination rules are not grown; they keep their share of the prior.
        const double rc = pi.rc_split ? std::log1p(-*pi.prob_rc) : 0.0;
        const std::vector<double>& theta = *pi.theta;
        for (int v = 0; v < di.R; ++v) {
          if (!(theta[v] > 0.0)) continue;
          const double log_split = std::log(p_d) + rc + std::log(theta[v]) - log_theta_total;
          if (v < di.R_cont)
            continuous(*at, v, node.obs, log_split);
          else
            categorical(*at, v - di.R_cont, node.obs, log_split);
        }
      }
      const std::size_t k = draw_choice(log_w, gen);
      if (k == 0) continue;
      choice& c = choices[k];
      if (c.interval) c.rule.c = gen.uniform(c.lower, c.upper);
      std::vector<int> left, right;
      for (int i : node.obs) (goes_left(c.rule, i) ? left : right).push_back(i);
      t.birth(node.nid, c.rule);
      stack.push_back({2 * node.nid + 1, std::move(right)});
      stack.push_back({2 * node.nid, std::move(left)});
    }
  }
};

}  // namespace

void regrow_tree(tree_state& ts, int j, double sigma, data_info& di_train, const data_info& di_test,
                 const tree_prior_info& pi, bool unit_x, bool compound_symmetry, RNG& gen) {
  const int N = di_train.N;
  auto x = [&](int i) { return unit_x ? 1.0 : di_train.x_at(i, j); };
  for (int i = 0; i < N; ++i) di_train.rp[i] += x(i) * ts.t.get_ptr(ts.slots.nid[ts.train[i]])->mu;

  double total = 0.0;
  for (double w : *pi.theta) total += w;
  grower g{di_train, pi, j, unit_x, sigma, gen, std::log(total), {}, {}};
  tree fresh;
  std::vector<int> all(static_cast<std::size_t>(N));
  std::iota(all.begin(), all.end(), 0);
  g.grow(fresh, 1, std::move(all));

  ts.t = std::move(fresh);
  plant_tree(ts, j, di_train, di_test, unit_x, compound_symmetry);
  // Leaf values from their posterior given the shape (leaves in increasing id).
  std::vector<int> by_id;
  ts.slots.by_id(by_id);
  std::vector<double> xr(ts.slots.nid.size(), 0.0);
  for (int i = 0; i < N; ++i) xr[ts.train[i]] += x(i) * di_train.rp[i];
  std::vector<double> mu(ts.slots.nid.size(), 0.0);
  for (int slot : by_id) {
    const leaf_canonical leaf = leaf_canonical_form(ts.xx[slot], xr[slot], sigma, pi);
    mu[slot] = leaf.Theta / leaf.P + gen.normal(0.0, 1.0) / std::sqrt(leaf.P);
    ts.t.get_ptr(ts.slots.nid[slot])->mu = mu[slot];
  }
  for (int i = 0; i < N; ++i) di_train.rp[i] -= x(i) * mu[ts.train[i]];
}

void count_rules(const tree& t, int R_cont, std::vector<int>& var_count) {
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* n : nodes) {
    if (n->is_leaf()) continue;
    if (n->rule.is_aa)
      ++var_count.at(n->rule.v_aa);
    else if (n->rule.is_cat)
      ++var_count.at(R_cont + n->rule.v_cat);
  }
}

}  // namespace quorle
