// Which observations reach which leaf. A sufficient-statistic map takes a leaf's node id to the
// indices of the observations that reach it; every tree keeps one for the training data and one
// for the testing data. A grow re-routes only the observations of the split leaf and a prune
// only joins two lists, so no move routes the whole data set.
#ifndef QUORLE_SUFF_STAT_H
#define QUORLE_SUFF_STAT_H

#include <map>
#include <vector>

#include "model_records.h"
#include "tree.h"

namespace quorle {

using suff_stat_map = std::map<int, std::vector<int>>;

void tree_traversal(suff_stat_map& map, const tree& t, const data_info& di);

// The side `rule` sends observation i to (true: left), stopping the call with a diagnostic when
// the rule cannot decide (a NaN value, or a level in neither or both level sets).
bool rule_goes_left(const rule_t& rule, int i, const data_info& di);

// For a categorical rule with two non-empty level sets: the side of every level code from `lo`
// up, 1 for left only, 2 for right only, 0 for neither or both.
std::vector<unsigned char> level_sides(const rule_t& rule, int& lo);

// Splits a leaf's observations by `rule`: each goes to `left` or `right` in list order, and
// on_route(i, to_left) is called for each, in list order.
//
// The common rule kinds are routed without branching on each observation's side: every index
// is written to both lists and only the list it belongs to advances. An observation that
// cannot be routed is found again by the checked path, which reports it and stops.
template <typename OnRoute>
void split_observations(const std::vector<int>& obs, const rule_t& rule, const data_info& di,
                        std::vector<int>& left, std::vector<int>& right, OnRoute&& on_route) {
  const std::size_t n = obs.size();
  left.resize(n);
  right.resize(n);
  std::size_t n_left = 0, n_right = 0;
  bool undecided = false;
  auto place = [&](int i, bool to_left) {
    left[n_left] = i;
    right[n_right] = i;
    n_left += to_left;
    n_right += !to_left;
    on_route(i, to_left);
  };
  if (rule.is_aa && !rule.is_cat) {
    const double* z = di.z_cont + rule.v_aa;
    const std::size_t stride = di.R_cont;
    const double c = rule.c;
    for (int i : obs) {
      const double zi = z[stride * i];
      const bool to_left = zi < c;
      undecided |= !(to_left || zi >= c);
      place(i, to_left);
    }
  } else if (rule.is_cat && !rule.is_aa && !rule.l_vals.empty() && !rule.r_vals.empty()) {
    int lo = 0;
    const std::vector<unsigned char> side = level_sides(rule, lo);
    const int* z = di.z_cat + rule.v_cat;
    const std::size_t stride = di.R_cat;
    const std::size_t levels = side.size();
    for (int i : obs) {
      const std::size_t k = static_cast<std::size_t>(static_cast<long long>(z[stride * i]) - lo);
      const unsigned char where = k < levels ? side[k] : 0;
      undecided |= where == 0;
      place(i, where == 1);
    }
  } else {
    for (int i : obs) place(i, rule_goes_left(rule, i, di));
  }
  if (undecided)
    for (int i : obs) rule_goes_left(rule, i, di);  // stops at the first undecidable observation
  left.resize(n_left);
  right.resize(n_right);
}

inline void split_observations(const std::vector<int>& obs, const rule_t& rule,
                               const data_info& di, std::vector<int>& left,
                               std::vector<int>& right) {
  split_observations(obs, rule, di, left, right, [](int, bool) {});
}

void compute_suff_stat_grow(const suff_stat_map& current, suff_stat_map& proposed, int nx,
                            const rule_t& rule, const data_info& di);

void compute_suff_stat_prune(const suff_stat_map& current, suff_stat_map& proposed, int nxl,
                             int nxr, int np);

// fit[i] = sum over the trees, in order, of the leaf value that observation i reaches.
void fit_ensemble(std::vector<double>& fit, const std::vector<tree>& trees, const data_info& di);

}  // namespace quorle

#endif
