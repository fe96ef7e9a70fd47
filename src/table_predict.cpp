// Routing through a tree table: an interior node's left child is the next node and its right
// child lies `right` nodes further on, so a descent is a walk forward through flat arrays.
// Inputs are checked before the walk, so every comparison decides and every index is in range.
#include "table_predict.h"

#include <cmath>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "tree_table.h"

namespace quorle {

namespace {

// The leaf value that one observation reaches in the tree whose root is node k.
double route(const tree_table_view& t, R_xlen_t k, const double* z_cont, const int* z_cat) {
  for (;;) {
    switch (t.kind[k]) {
      case leaf_node:
        return t.value[k];
      case axis_node:
        // Ties go right; the modifiers and cutpoints are finite, so one side always holds.
        k += z_cont[t.var[k]] < t.value[k] ? 1 : t.right[k];
        break;
      case categorical_node: {
        const int level = z_cat[t.var[k]];
        const int* first = t.levels + t.side_start[k];
        int side = 0;  // 1: left, 2: right
        for (int e = 0; e < t.n_side[k] && side == 0; ++e)
          if (first[e] == level) side = e < t.n_left[k] ? 1 : 2;
        if (side == 0)
          fail("a stored categorical rule sends level code " + std::to_string(level) +
               " of categorical modifier " + std::to_string(t.var[k] + 1) +
               " to neither side; the fit's trees do not match these data");
        k += side == 1 ? 1 : t.right[k];
        break;
      }
      default: {
        // In increasing modifier order from 0.0, exactly as the chain routes it.
        const R_xlen_t first = t.side_start[k];
        double s = 0.0;
        for (int e = 0; e < t.n_side[k]; ++e)
          s += z_cont[t.rc_var[first + e]] * t.rc_weight[first + e];
        if (s < t.value[k]) {
          k += 1;
        } else if (s >= t.value[k]) {
          k += t.right[k];
        } else {
          fail("a weighted sum of continuous modifiers overflowed; rescale the modifiers");
        }
      }
    }
  }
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

}  // namespace quorle
