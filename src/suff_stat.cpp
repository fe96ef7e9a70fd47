// Building and updating sufficient-statistic maps.
#include "suff_stat.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "diagnostics.h"

namespace quorle {

void tree_traversal(suff_stat_map& map, const tree& t, const data_info& di) {
  map.clear();
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* node : nodes)
    if (node->is_leaf()) map[node->get_nid()];
  for (int i = 0; i < di.N; ++i) {
    const tree* leaf = t.get_bn(di.z_cont_row(i), di.z_cat_row(i));
    if (!leaf) {
      print_line("i = ", i);
      t.print(true);
      fail("[tree_traversal]: could not find bottom node!");
    }
    auto entry = map.find(leaf->get_nid());
    if (entry == map.end())
      fail("[tree_traversal]: bottom node not included in sufficient statistic map!");
    entry->second.push_back(i);
  }
}

namespace {

// Which child of a node splitting by `rule` observation i goes to: the decision of tree routing
// for one step, but an undecidable observation stops the call here.
bool goes_left(const rule_t& rule, int i, const data_info& di) {
  if (rule.is_aa) {
    if (rule.is_cat) fail("[compute_ss_grow]: cannot resolve the type of decision rule!");
    const double z = di.z_cont_row(i)[rule.v_aa];
    if (z < rule.c) return true;
    if (z >= rule.c) return false;
    print_line("  i = ", i, " v = ", rule.v_aa + 1, "  value = ", z, " cutpoint = ", rule.c);
    fail(
        "[compute_ss_grow]: could not assign observation to left or right child in axis-aligned "
        "decision!");
  }
  if (rule.is_cat) {
    const int k = di.z_cat_row(i)[rule.v_cat];
    const bool left = rule.l_vals.count(k) > 0;
    const bool right = rule.r_vals.count(k) > 0;
    if (left && !right) return true;
    if (right && !left) return false;
    if (left && right) fail("[compute_ss_grow]: observation goes to both left and right child!");
    print_line("  i = ", i, " v = ", rule.v_cat + 1, "  value = ", k);
    std::ostringstream lv, rv;
    lv << "left values:";
    for (int level : rule.l_vals) lv << " " << level;
    rv << "right values:";
    for (int level : rule.r_vals) rv << " " << level;
    print_line(lv.str());
    print_line(rv.str());
    fail(
        "[compute_ss_grow]: could not assign observation to left or right child in categorical "
        "rule!");
  }
  const double* z = di.z_cont_row(i);
  double s = 0.0;
  for (const auto& [k, w] : rule.rc_weight) s += z[k] * w;
  if (s < rule.c) return true;
  if (s >= rule.c) return false;
  print_line("  i = ", i, " tmp_z = ", s, " cutpoint = ", rule.c);
  fail("[compute_ss_grow]: could not resolve random combination rule!");
}

}  // namespace

void compute_suff_stat_grow(const suff_stat_map& current, suff_stat_map& proposed, int nx,
                            const rule_t& rule, const data_info& di) {
  auto parent = current.find(nx);
  if (parent == current.end()) fail("[compute_ss_grow]: leaf to split is not in the map!");
  if (nx > INT_MAX / 2) fail("[compute_ss_grow]: child ids of the leaf would overflow!");
  proposed = current;
  std::vector<int>& left = proposed[2 * nx];
  std::vector<int>& right = proposed[2 * nx + 1];
  proposed.erase(nx);
  split_observations(parent->second, rule, di, left, right);
}

std::vector<unsigned char> level_sides(const rule_t& rule, int& lo) {
  lo = std::min(*rule.l_vals.begin(), *rule.r_vals.begin());
  const int hi = std::max(*rule.l_vals.rbegin(), *rule.r_vals.rbegin());
  std::vector<unsigned char> side(static_cast<std::size_t>(hi) - lo + 1, 0);
  for (int k : rule.l_vals) side[k - lo] = 1;
  for (int k : rule.r_vals) side[k - lo] = side[k - lo] == 1 ? 0 : 2;
  return side;
}

bool rule_goes_left(const rule_t& rule, int i, const data_info& di) {
  return goes_left(rule, i, di);
}

void compute_suff_stat_prune(const suff_stat_map& current, suff_stat_map& proposed, int nxl,
                             int nxr, int np) {
  auto left = current.find(nxl);
  if (left == current.end()) fail("[compute_ss_prune]: did not find left node in suff stat map");
  auto right = current.find(nxr);
  if (right == current.end()) fail("[compute_ss_prune]: did not find right node in suff stat map");
  proposed = current;
  proposed[np];
  proposed.erase(nxl);
  proposed.erase(nxr);
  auto merged = proposed.find(np);
  if (merged == proposed.end())
    fail("[compute_ss_prune]: didn't create element in new suff stat map for np correctly");
  merged->second.insert(merged->second.end(), left->second.begin(), left->second.end());
  merged->second.insert(merged->second.end(), right->second.begin(), right->second.end());
}

void fit_ensemble(std::vector<double>& fit, const std::vector<tree>& trees, const data_info& di) {
  if (static_cast<int>(fit.size()) != di.N) fail("[fit_ensemble]: size of fit must be equal to di.N!");
  for (int i = 0; i < di.N; ++i) {
    fit[i] = 0.0;
    for (const tree& t : trees) fit[i] += t.evaluate(di.z_cont_row(i), di.z_cat_row(i));
  }
}

}  // namespace quorle
