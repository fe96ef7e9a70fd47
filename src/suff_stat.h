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

// Splits a leaf's observations by `rule`: each goes to `left` or `right` in list order.
void split_observations(const std::vector<int>& obs, const rule_t& rule, const data_info& di,
                        std::vector<int>& left, std::vector<int>& right);

void compute_suff_stat_grow(const suff_stat_map& current, suff_stat_map& proposed, int nx,
                            const rule_t& rule, const data_info& di);

void compute_suff_stat_prune(const suff_stat_map& current, suff_stat_map& proposed, int nxl,
                             int nxr, int np);

// fit[i] = sum over the trees, in order, of the leaf value that observation i reaches.
void fit_ensemble(std::vector<double>& fit, const std::vector<tree>& trees, const data_info& di);

}  // namespace quorle

#endif
