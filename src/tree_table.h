// Kept trees as a table of flat arrays: what the R interface stores in a fit instead of one text
// per tree. Trees follow one another in the order (draw, coefficient, tree), and the nodes of
// each tree in pre-order (node, left subtree, right subtree); the kinds of the nodes in that
// order fix a tree's shape, so nothing else about the shape is stored. Tables of several chains
// are joined by concatenating their arrays. Leaf values and cutpoints are stored as the doubles
// the chain used, so a tree evaluates exactly as it did in the chain.
#ifndef QUORLE_TREE_TABLE_H
#define QUORLE_TREE_TABLE_H

#include <RcppArmadillo.h>

#include <vector>

#include "tree.h"

namespace quorle {

// Node kinds as stored in the table's `kind` array.
enum table_node_kind : int {
  leaf_node = 0,         // `value` is the leaf value
  axis_node = 1,         // continuous modifier `var` against the cutpoint `value`
  categorical_node = 2,  // levels of categorical modifier `var`: the node's first `n_left`
                         // entries of `levels` go left, its other entries go right
  combination_node = 3   // sum of the node's entries of `rc_var` times `rc_weight`, against
                         // the cutpoint `value`
};

// The table as the chain builds it. Per node: kind, var (modifier index, -1 when none), value,
// n_side (the node's entries in `levels` or in `rc_var`/`rc_weight`), n_left (categorical only).
struct tree_table {
  int p = 0;
  int M = 0;
  int n_draws = 0;
  int n_cont = 0;
  std::vector<int> n_levels;  // per categorical modifier, its number of levels
  std::vector<int> tree_nodes;
  std::vector<int> kind, var, n_side, n_left;
  std::vector<double> value;
  std::vector<int> levels;
  std::vector<int> rc_var;
  std::vector<double> rc_weight;
};

void start_tree_table(tree_table& table, int p, int M, int n_cont,
                      const std::vector<int>& n_levels);

// A kept draw is written as its p x M trees in the order (coefficient, tree), each appended
// with append_tree, and closed with end_draw.
void append_tree(tree_table& table, const tree& root);
void end_draw(tree_table& table);

// The table as a named R list of integer and double vectors.
SEXP tree_table_list(const tree_table& table);

// A table read back from R, checked in full, with what evaluation needs derived from it: where
// each tree starts, where each interior node's right child is, and where each node's entries in
// the side arrays start. Every index that evaluation follows is in range once this is built.
struct tree_table_view {
  int p = 0, M = 0, n_draws = 0, n_cont = 0, n_cat = 0;
  const int* n_levels = nullptr;
  const int* kind = nullptr;
  const int* var = nullptr;
  const double* value = nullptr;
  const int* n_left = nullptr;
  const int* n_side = nullptr;
  const int* levels = nullptr;
  const int* rc_var = nullptr;
  const double* rc_weight = nullptr;
  std::vector<R_xlen_t> tree_start;  // one entry per tree, and the total number of nodes
  std::vector<int> right;            // offset from an interior node to its right child
  std::vector<R_xlen_t> side_start;  // first entry of a node in `levels` or `rc_var`
};

// Stops with a message naming the element at the first inconsistency: a missing or mistyped
// element, sizes that disagree, a kind outside 0..3, a modifier or level out of range, a level
// in both sets of a rule, weights not in increasing modifier order, a value that is not finite,
// or node kinds that do not form whole trees.
tree_table_view read_tree_table(const Rcpp::List& table);

}  // namespace quorle

#endif
