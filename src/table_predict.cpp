// Routing through a tree table: an interior node's left child is the next node and its right
// child lies `right` nodes further on, so a descent is a walk forward through flat arrays.
// Inputs are checked before the walk, so every comparison decides and every index is in range.
#include "table_predict.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "tree_table.h"

namespace quorle {

namespace {

// The child of interior node k that one observation goes to.
R_xlen_t child(const tree_table_view& t, R_xlen_t k, const double* z_cont, const int* z_cat) {
  switch (t.kind[k]) {
    case axis_node:
      // Ties go right; the modifiers and cutpoints are finite, so one side always holds.
      return k + (z_cont[t.var[k]] < t.value[k] ? 1 : t.right[k]);
    case categorical_node: {
      const int level = z_cat[t.var[k]];
      const int side = t.side_of(k, level);
      if (side != 0) return k + (side == 1 ? 1 : t.right[k]);
      fail("a stored categorical rule sends level code " + std::to_string(level) +
           " of categorical modifier " + std::to_string(t.var[k] + 1) +
           " to neither side; the fit's trees do not match these data");
    }
    default: {
      // In increasing modifier order from 0.0, exactly as the chain routes it.
      const R_xlen_t first = t.side_start[k];
      double s = 0.0;
      for (int e = 0; e < t.n_side[k]; ++e)
        s += z_cont[t.rc_var[first + e]] * t.rc_weight[first + e];
      if (s < t.value[k]) return k + 1;
      if (s >= t.value[k]) return k + t.right[k];
      fail("a weighted sum of continuous modifiers overflowed; rescale the modifiers");
    }
  }
  return k;  // not reached: fail() throws
}

// The leaf value that one observation reaches in the tree whose root is node k.
double route(const tree_table_view& t, R_xlen_t k, const double* z_cont, const int* z_cat) {
  while (t.kind[k] != leaf_node) k = child(t, k, z_cont, z_cat);
  return t.value[k];
}

void check_modifiers(const tree_table_view& t, const Rcpp::NumericMatrix& Z_cont,
                     const Rcpp::IntegerMatrix& Z_cat) {
  if (Z_cont.nrow() != t.n_cont || Z_cat.nrow() != t.n_cat)
    fail("Z_cont must have " + std::to_string(t.n_cont) + " rows and Z_cat " +
         std::to_string(t.n_cat) + " (one per modifier of the fit), but they have " +
         std::to_string(Z_cont.nrow()) + " and " + std::to_string(Z_cat.nrow()));
  if (Z_cont.ncol() != Z_cat.ncol())
    fail("Z_cont and Z_cat must have one column per observation each, but have " +
         std::to_string(Z_cont.ncol()) + " and " + std::to_string(Z_cat.ncol()));
  const R_xlen_t n = Z_cont.ncol();
  for (R_xlen_t e = 0; e < n * t.n_cont; ++e)
    if (!std::isfinite(Z_cont[e]))
      fail("Z_cont has a value that is missing or not finite (observation " +
           std::to_string(e / t.n_cont + 1) + ")");
  for (R_xlen_t e = 0; e < n * t.n_cat; ++e) {
    const int level = Z_cat[e];
    const int K = t.n_levels[e % t.n_cat];
    if (level == NA_INTEGER || level < 0 || level >= K)
      fail("Z_cat has a level code outside 0.." + std::to_string(K - 1) + " (observation " +
           std::to_string(e / t.n_cat + 1) + ", categorical modifier " +
           std::to_string(e % t.n_cat + 1) + ")");
  }
}

// Whether a categorical rule at node k names `level` on one of its sides.
bool rule_knows(const tree_table_view& t, R_xlen_t k, int level) {
  return level != NA_INTEGER && t.side_of(k, level) != 0;
}

// The number of training observations that reach each node of the tree whose nodes are
// first..first + count.size() - 1 (training observations always have a side at every rule).
void count_visits(const tree_table_view& t, R_xlen_t first, const double* train_cont,
                  const int* train_cat, R_xlen_t n_train, std::vector<double>& count) {
  std::fill(count.begin(), count.end(), 0.0);
  for (R_xlen_t i = 0; i < n_train; ++i) {
    const double* zc = train_cont + i * t.n_cont;
    const int* zk = train_cat + i * t.n_cat;
    R_xlen_t k = first;
    for (;;) {
      count[k - first] += 1.0;
      if (t.kind[k] == leaf_node) break;
      k = child(t, k, zc, zk);
    }
  }
}

// route() for an observation that may have a level the fit never saw (NA_INTEGER). A rule names
// every level its ancestors can send to its node, so a known level always has a side and an
// unseen one never has: there the observation takes both children, weighted by the training
// observations that went each way, which averages the coefficient over the population at that
// node. A node that no training observation reached gives both children equal weight.
double route_averaged(const tree_table_view& t, R_xlen_t k, R_xlen_t first, const double* z_cont,
                      const int* z_cat, const std::vector<double>& count) {
  while (t.kind[k] != leaf_node) {
    if (t.kind[k] == categorical_node && !rule_knows(t, k, z_cat[t.var[k]])) {
      const R_xlen_t left = k + 1, right = k + t.right[k];
      const double n_left = count[left - first], n_right = count[right - first];
      const double share = n_left + n_right > 0 ? n_left / (n_left + n_right) : 0.5;
      return share * route_averaged(t, left, first, z_cont, z_cat, count) +
             (1.0 - share) * route_averaged(t, right, first, z_cont, z_cat, count);
    }
    k = child(t, k, z_cont, z_cat);
  }
  return t.value[k];
}

}  // namespace

Rcpp::NumericVector predict_tree_table(const Rcpp::List& table, const Rcpp::NumericMatrix& Z_cont,
                                       const Rcpp::IntegerMatrix& Z_cat,
                                       const Rcpp::IntegerVector& draws) {
  const tree_table_view t = read_tree_table(table);
  check_modifiers(t, Z_cont, Z_cat);
  for (R_xlen_t s = 0; s < draws.size(); ++s)
    if (draws[s] == NA_INTEGER || draws[s] < 1 || draws[s] > t.n_draws)
      fail("draws must be draw numbers between 1 and " + std::to_string(t.n_draws));

  const R_xlen_t n = Z_cont.ncol(), n_sel = draws.size(), p = t.p, M = t.M;
  // Sized and checked before anything is written: the dimensions come from the caller, and a
  // product that wrapped would leave the writes below outside the array.
  Rcpp::NumericVector result =
      zero_array({n_sel, n, p}, "the predicted coefficients (draws x observations x coefficients)");
  double* out = result.begin();
  const double* z_cont = Z_cont.begin();
  const int* z_cat = Z_cat.begin();
  interrupt_clock clock;
  for (R_xlen_t s = 0; s < n_sel; ++s) {
    const R_xlen_t d = draws[s] - 1;
    for (R_xlen_t j = 0; j < p; ++j) {
      const R_xlen_t first_tree = (d * p + j) * M;
      for (R_xlen_t i = 0; i < n; ++i) {
        const double* zc = z_cont + i * t.n_cont;
        const int* zk = z_cat + i * t.n_cat;
        double fit = 0.0;
        for (R_xlen_t m = 0; m < M; ++m) fit += route(t, t.tree_start[first_tree + m], zc, zk);
        out[s + n_sel * i + n_sel * n * j] = fit;
        if ((i & 1023) == 1023) clock.poll();
      }
      clock.poll();
    }
  }
  return result;
}

Rcpp::NumericVector predict_tree_table_unseen(const Rcpp::List& table,
                                              const Rcpp::NumericMatrix& Z_cont,
                                              const Rcpp::IntegerMatrix& Z_cat,
                                              const Rcpp::IntegerVector& draws,
                                              const Rcpp::NumericMatrix& train_cont,
                                              const Rcpp::IntegerMatrix& train_cat) {
  const tree_table_view t = read_tree_table(table);
  // Unknown levels are checked as level 0, so that every other code is still range-checked.
  Rcpp::IntegerMatrix known = Rcpp::clone(Z_cat);
  for (R_xlen_t e = 0; e < known.size(); ++e)
    if (known[e] == NA_INTEGER) known[e] = 0;
  check_modifiers(t, Z_cont, known);
  check_modifiers(t, train_cont, train_cat);
  for (R_xlen_t s = 0; s < draws.size(); ++s)
    if (draws[s] == NA_INTEGER || draws[s] < 1 || draws[s] > t.n_draws)
      fail("draws must be draw numbers between 1 and " + std::to_string(t.n_draws));

  const R_xlen_t n = Z_cont.ncol(), n_sel = draws.size(), p = t.p, M = t.M;
  const R_xlen_t n_train = train_cont.ncol();
  Rcpp::NumericVector result = zero_array({n_sel, n, p});
  double* out = result.begin();
  const double* z_cont = Z_cont.begin();
  const int* z_cat = Z_cat.begin();
  std::vector<double> count;
  interrupt_clock clock;
  for (R_xlen_t s = 0; s < n_sel; ++s) {
    const R_xlen_t d = draws[s] - 1;
    for (R_xlen_t j = 0; j < p; ++j) {
      // Trees outside, observations inside, so that each tree's training counts are made once;
      // each observation still sums the trees in order from 0.0, as predict_tree_table does.
      for (R_xlen_t m = 0; m < M; ++m) {
        const R_xlen_t tree = (d * p + j) * M + m;
        const R_xlen_t first = t.tree_start[tree];
        count.assign(t.tree_start[tree + 1] - first, 0.0);
        bool categorical = false;
        for (R_xlen_t k = first; k < t.tree_start[tree + 1] && !categorical; ++k)
          categorical = t.kind[k] == categorical_node;
        if (categorical) count_visits(t, first, train_cont.begin(), train_cat.begin(), n_train,
                                      count);
        for (R_xlen_t i = 0; i < n; ++i) {
          const double* zc = z_cont + i * t.n_cont;
          const int* zk = z_cat + i * t.n_cat;
          out[s + n_sel * i + n_sel * n * j] +=
              categorical ? route_averaged(t, first, first, zc, zk, count)
                          : route(t, first, zc, zk);
        }
        clock.poll();
      }
    }
  }
  return result;
}

}  // namespace quorle
