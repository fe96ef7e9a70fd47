// Small hand-made data sets, prior settings and trees for the tests of leaf membership, leaf
// posteriors and tree moves, plus independent reference computations (tree prior, marginal
// likelihood by dense linear algebra) that those tests compare against.
#ifndef QUORLE_TEST_TREE_FIXTURES_H
#define QUORLE_TEST_TREE_FIXTURES_H

#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "model_records.h"
#include "suff_stat.h"
#include "tree.h"

namespace fixtures {

// Captures what the library prints to R's console (see testing_r::capture_console).
using r_console_capture = testing_r::capture_console;

// One data set in the layout of the transposed host matrices: observation i's p covariates,
// R_cont continuous and R_cat categorical modifiers are contiguous. `info()` points into the
// vectors, so they must not be resized while the record is in use.
struct data_set {
  int N = 0, n = 0, p = 1, R_cont = 0, R_cat = 0;
  std::vector<double> x, z_cont, rp;
  std::vector<int> z_cat, subj_id, ni;

  quorle::data_info info() {
    quorle::data_info di;
    di.N = N;
    di.n = n;
    di.p = p;
    di.R_cont = R_cont;
    di.R_cat = R_cat;
    di.R = R_cont + R_cat;
    di.subj_id = subj_id.empty() ? nullptr : subj_id.data();
    di.ni = ni.empty() ? nullptr : ni.data();
    di.x = x.empty() ? nullptr : x.data();
    di.z_cont = R_cont > 0 ? z_cont.data() : nullptr;
    di.z_cat = R_cat > 0 ? z_cat.data() : nullptr;
    di.rp = rp.empty() ? nullptr : rp.data();
    return di;
  }
  double x_at(int i, int j) const { return x[j + p * i]; }
};

// One coefficient's ensemble settings with the storage its pointers refer to. Continuous
// modifiers use uniform cutpoints; categorical modifiers are split without graphs.
struct prior_setup {
  double alpha = 0.95, beta = 2.0, prob_grow = 0.5, tau = 1.0, mu0 = 0.0;
  bool rc_split = false;
  double prob_rc = 0.0, theta_rc = 0.0;
  std::vector<double> theta;
  std::vector<int> var_count, unif_cuts, graph_split, K;
  std::vector<std::set<int>> cat_levels;
  std::vector<quorle::edge_list> edges;

  prior_setup(int R_cont, const std::vector<std::set<int>>& levels = {})
      : var_count(R_cont + levels.size(), 0),
        unif_cuts(std::max(R_cont, 1), 1),
        graph_split(std::max<std::size_t>(levels.size(), 1), 0),
        cat_levels(levels),
        edges(levels.size()) {
    const std::size_t R = R_cont + levels.size();
    theta.assign(R, 1.0 / R);
    for (const auto& l : levels) K.push_back(static_cast<int>(l.size()));
  }

  quorle::tree_prior_info info() {
    quorle::tree_prior_info pi;
    pi.alpha = alpha;
    pi.beta = beta;
    pi.prob_grow = prob_grow;
    pi.tau = tau;
    pi.mu0 = mu0;
    pi.theta = &theta;
    pi.var_count = &var_count;
    pi.unif_cuts = unif_cuts.data();
    if (!cat_levels.empty()) {
      pi.cat_levels = &cat_levels;
      pi.edges = &edges;
      pi.K = &K;
      pi.graph_split = graph_split.data();
    }
    pi.rc_split = rc_split;
    if (rc_split) {
      pi.prob_rc = &prob_rc;
      pi.theta_rc = &theta_rc;
    }
    return pi;
  }
};

// The informed proposal's law of the level sets of `levels` at a node, by explicit
// enumeration: the random component gives each of the 2^k - 2 ordered splits 1 / (2^k - 2);
// the informed one orders the levels by (xr + mu0 s) / (xx + s), ties by level code, and gives
// each (cut, side) pair 1 / (2 (k - 1)).
inline std::map<std::set<int>, double> enumerated_level_law(const std::vector<int>& levels,
                                                     const std::vector<double>& xr,
                                                     const std::vector<double>& xx, double w,
                                                     double shrink, double mu0) {
  const std::size_t k = levels.size();
  std::map<std::set<int>, double> law;
  const double n_splits = std::pow(2.0, static_cast<double>(k)) - 2.0;
  for (unsigned mask = 1; mask + 1 < (1u << k); ++mask) {
    std::set<int> left;
    for (std::size_t b = 0; b < k; ++b)
      if ((mask >> b) & 1u) left.insert(levels[b]);
    law[left] += w / n_splits;
  }
  std::vector<std::pair<double, int>> keyed;
  for (int l : levels) keyed.emplace_back((xr[l] + mu0 * shrink) / (xx[l] + shrink), l);
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t cut = 1; cut < k; ++cut) {
    std::set<int> first, second;
    for (std::size_t m = 0; m < k; ++m) (m < cut ? first : second).insert(keyed[m].second);
    law[first] += (1.0 - w) / (2.0 * (k - 1.0));   // first part left
    law[second] += (1.0 - w) / (2.0 * (k - 1.0));  // first part right
  }
  return law;
}


inline quorle::rule_t aa_rule(int v, double c) {
  quorle::rule_t r;
  r.is_aa = true;
  r.is_cat = false;
  r.v_aa = v;
  r.c = c;
  return r;
}

inline quorle::rule_t cat_rule(int v, std::set<int> left, std::set<int> right) {
  quorle::rule_t r;
  r.is_aa = false;
  r.is_cat = true;
  r.v_cat = v;
  r.l_vals = std::move(left);
  r.r_vals = std::move(right);
  return r;
}

inline quorle::rule_t rc_rule(std::map<int, double> weights, double c) {
  quorle::rule_t r;
  r.is_aa = false;
  r.is_cat = false;
  r.rc_weight = std::move(weights);
  r.c = c;
  return r;
}

inline bool same_rule(const quorle::rule_t& a, const quorle::rule_t& b) {
  return a.is_aa == b.is_aa && a.is_cat == b.is_cat && a.v_aa == b.v_aa &&
         a.rc_weight == b.rc_weight && a.c == b.c && a.v_cat == b.v_cat && a.l_vals == b.l_vals &&
         a.r_vals == b.r_vals;
}

// Same shape and the same rule at every interior node (leaf values are not compared).
inline bool same_shape(const quorle::tree& a, const quorle::tree& b) {
  if (a.is_leaf() != b.is_leaf()) return false;
  if (a.is_leaf()) return true;
  return same_rule(a.rule, b.rule) && same_shape(*a.l, *b.l) && same_shape(*a.r, *b.r);
}

// Leaf id -> leaf value, read through the tree's own pointers.
inline std::map<int, double> leaf_values(quorle::tree& t) {
  std::vector<quorle::tree*> bots;
  t.get_bots(bots);
  std::map<int, double> out;
  for (quorle::tree* b : bots) out[b->get_nid()] = b->mu;
  return out;
}

inline std::set<int> leaf_ids(quorle::tree& t) {
  std::set<int> out;
  for (const auto& entry : leaf_values(t)) out.insert(entry.first);
  return out;
}

inline std::set<int> map_keys(const quorle::suff_stat_map& map) {
  std::set<int> out;
  for (const auto& entry : map) out.insert(entry.first);
  return out;
}

// Log prior probability of the tree's shape: every interior node at depth d contributes
// log p(d), every leaf log(1 - p(d)), with p(d) = alpha (1 + d)^-beta.
inline double log_shape_prior(const quorle::tree& node, double alpha, double beta, int depth = 0) {
  const double p = alpha / std::pow(1.0 + depth, beta);
  if (node.is_leaf()) return std::log(1.0 - p);
  return std::log(p) + log_shape_prior(*node.l, alpha, beta, depth + 1) +
         log_shape_prior(*node.r, alpha, beta, depth + 1);
}

// Design matrix of tree `t` for coefficient j: column a holds x_ij for the observations that
// reach the leaf with the a-th smallest id.
inline arma::mat leaf_design(quorle::tree& t, data_set& d, int j) {
  const quorle::data_info di = d.info();
  std::vector<int> ids;
  for (int id : leaf_ids(t)) ids.push_back(id);
  arma::mat X(d.N, ids.size(), arma::fill::zeros);
  for (int i = 0; i < d.N; ++i) {
    const int id = t.get_bn(di.z_cont_row(i), di.z_cat_row(i))->get_nid();
    const auto pos = std::lower_bound(ids.begin(), ids.end(), id) - ids.begin();
    X(i, pos) = d.x_at(i, j);
  }
  return X;
}

// Error covariance of the data: sigma^2 within each subject's block, correlation rho between
// two observations of the same subject, independence across subjects (rho = 0 gives
// sigma^2 I). Without subject indices every observation is its own subject.
inline arma::mat error_covariance(const data_set& d, double rho, double sigma) {
  arma::mat S(d.N, d.N, arma::fill::zeros);
  for (int a = 0; a < d.N; ++a)
    for (int b = 0; b < d.N; ++b) {
      const bool same_subject = d.subj_id.empty() ? a == b : d.subj_id[a] == d.subj_id[b];
      if (a == b)
        S(a, b) = sigma * sigma;
      else if (same_subject)
        S(a, b) = rho * sigma * sigma;
    }
  return S;
}

// log density of the residuals with the tree's leaf values integrated out: r ~ N(mu0 X 1,
// Sigma + tau^2 X X'), by dense linear algebra.
inline double log_marginal(const arma::mat& X, const arma::vec& r, const arma::mat& Sigma,
                           double mu0, double tau) {
  const arma::vec mean = mu0 * X * arma::ones<arma::vec>(X.n_cols);
  const arma::mat V = Sigma + tau * tau * X * X.t();
  const arma::vec dev = r - mean;
  double ld = 0.0, sign = 0.0;
  arma::log_det(ld, sign, V);
  return -0.5 * arma::as_scalar(dev.t() * arma::solve(V, dev)) - 0.5 * ld -
         0.5 * r.n_elem * std::log(2.0 * M_PI);
}

}  // namespace fixtures

#endif
