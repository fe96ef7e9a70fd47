// Kept trees as a table of flat arrays: what the R interface stores in a fit instead of one text
// per tree. Trees follow one another in the order (draw, coefficient, tree), and the nodes of
// each tree in pre-order (node, left subtree, right subtree); the kinds of the nodes in that
// order fix a tree's shape, so nothing else about the shape is stored. Tables of several chains
// are joined by concatenating their arrays. Leaf values and cutpoints are stored as the doubles
// the chain used, so a tree evaluates exactly as it did in the chain.
#ifndef QUORLE_TREE_TABLE_H
#define QUORLE_TREE_TABLE_H

#include <RcppArmadillo.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tree.h"

namespace quorle {

// Node kinds as stored in the table's `kind` array.
enum table_node_kind : int {
  leaf_node = 0,         // `value` is the leaf value
  axis_node = 1,         // continuous modifier `var` against the cutpoint `value`
  categorical_node = 2,  // levels of categorical modifier `var`: the node's level set (below)
                         // names the levels that go left and those that go right
  combination_node = 3   // sum of the node's entries of `rc_var` times `rc_weight`, against
                         // the cutpoint `value`
};

// Level sets are bit sets: level l of a modifier with K levels is bit l % 32 of word l / 32 of
// a set's ceil(K / 32) words (stored in R integers, so a word with bit 31 set is negative and
// one holding bit 31 alone reads as NA in R). A set is its left words followed by its right
// words. Only categorical nodes refer to a set (`level_set`, one entry per categorical node in
// node order), and a set that a tree keeps from one kept draw to the next is stored once: most
// draws leave most rules as they were, and a set of a many-level modifier outweighs the rest
// of its node many times over.
inline int level_words(int K) { return K / 32 + (K % 32 != 0); }

// The table as the chain builds it. Per node: kind, var (modifier index, -1 when none), value,
// n_side (the node's entries in `rc_var`/`rc_weight`, combination nodes only). Per categorical
// node: level_set. Per level set: set_var (its modifier) and its words in set_bits.
struct tree_table {
  int p = 0;
  int M = 0;
  int n_draws = 0;
  int n_cont = 0;
  std::vector<int> n_levels;  // per categorical modifier, its number of levels
  std::vector<int> tree_nodes;
  std::vector<int> kind, var, n_side;
  std::vector<double> value;
  std::vector<int> level_set;
  std::vector<int> set_var;
  std::vector<std::uint32_t> set_bits;
  std::vector<int> rc_var;
  std::vector<double> rc_weight;
  // Writing state: per tree of a draw (coefficient, tree), the categorical nodes it had in the
  // previous kept draw, and where in set_bits each set starts.
  struct kept_set {
    int nid;
    int set;
    unsigned long long drawn_id;  // the rule's rule_t::drawn_id
  };
  std::vector<std::vector<kept_set>> last_sets;
  std::vector<std::size_t> set_start;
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
// the side arrays start (for a categorical node, its level set's first word). Every index that
// evaluation follows is in range once this is built. Tables written before level sets were bit
// sets (a `levels` array holding each categorical node's levels, the first `n_left` of them
// going left) are checked as they are and their sets converted to words held by the view.
struct tree_table_view {
  int p = 0, M = 0, n_draws = 0, n_cont = 0, n_cat = 0;
  const int* n_levels = nullptr;
  const int* kind = nullptr;
  const int* var = nullptr;
  const double* value = nullptr;
  const int* n_side = nullptr;
  const int* rc_var = nullptr;
  const double* rc_weight = nullptr;
  std::vector<R_xlen_t> tree_start;  // one entry per tree, and the total number of nodes
  std::vector<int> right;            // offset from an interior node to its right child
  std::vector<R_xlen_t> side_start;  // first entry of a node in `rc_var`, or of its set's words
  const std::uint32_t* table_bits = nullptr;  // the table's own words (current layout)
  std::vector<std::uint32_t> converted_bits;  // the words of an earlier layout's sets

  const std::uint32_t* bits() const { return table_bits ? table_bits : converted_bits.data(); }
  // Side of `level` at categorical node k: 1 left, 2 right, 0 when the rule names it on
  // neither side. The level must lie in 0 .. K - 1 of the node's modifier.
  int side_of(R_xlen_t k, int level) const {
    const std::uint32_t* left = bits() + side_start[k];
    const std::uint32_t mask = std::uint32_t{1} << (level % 32);
    if (left[level / 32] & mask) return 1;
    if (left[level_words(n_levels[var[k]]) + level / 32] & mask) return 2;
    return 0;
  }
};

// Stops with a message naming the element at the first inconsistency: a missing or mistyped
// element, sizes that disagree, a kind outside 0..3, a modifier, level or set out of range, a
// level in both sets of a rule, a side with no level, weights not in increasing modifier order,
// a value that is not finite, or node kinds that do not form whole trees.
tree_table_view read_tree_table(const Rcpp::List& table);

}  // namespace quorle

#endif
