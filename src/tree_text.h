// Trees as text: one line per node in pre-order, doubles with 32 significant digits (so a tree
// read back evaluates exactly as the one written) and categorical level sets as hexadecimal bit
// masks. The fits write trees with write_tree; prediction rebuilds them with read_tree.
#ifndef QUORLE_TREE_TEXT_H
#define QUORLE_TREE_TEXT_H

#include <map>
#include <set>
#include <string>

#include "model_records.h"
#include "tree.h"

namespace quorle {

// Lookup tables between 4-character bit strings ("0000" .. "1111") and hex digits '0' .. 'f'.
struct set_str_conversion {
  std::map<std::string, char> str_to_hex_lookup;
  std::map<char, std::string> hex_to_str_lookup;

  set_str_conversion();
  std::set<int> hex_to_set(int K, const std::string& hex) const;
};

std::string set_to_hex(const std::map<std::string, char>& str_to_hex_lookup, int K,
                       const level_set& levels);

std::string write_tree(const tree& t, const tree_prior_info& tree_pi,
                       const set_str_conversion& conv);

// With `level_counts`, also records the K of every categorical rule line that is used, by node
// id (the rule keeps only its level sets).
void read_tree(tree& t, const std::string& text, const set_str_conversion& conv,
               std::map<int, int>* level_counts = nullptr);

// Stops unless every rule of `t` uses modifiers that exist among R_cont continuous and R_cat
// categorical ones, so that routing never reads outside an observation's row.
void check_tree_modifiers(const tree& t, int R_cont, int R_cat);

// The levels of one categorical modifier as the stored trees of one fit write them: the level
// count K and the levels that a rule with no ancestor on the modifier splits.
struct stored_levels {
  int K = 0;
  std::set<int> levels;
};
using stored_level_map = std::map<int, stored_levels>;  // by categorical modifier

// Stops unless every categorical rule of `t` is one a fit could have written, so that every
// level a rule can receive is routed: K (from `level_counts`, node id -> K of its line) of at
// least 2, two non-empty, disjoint level sets; at a rule with no ancestor on its modifier they
// hold K levels, and below one they hold every level that can reach the rule (a sampler may
// split only the levels its ancestors leave open) and nothing that is not a level of the
// modifier. `seen` carries K and the levels of each modifier across the trees of one call,
// which must all agree.
void check_tree_levels(const tree& t, const std::map<int, int>& level_counts,
                       stored_level_map& seen);

// Reads the stored trees of one fit for evaluation on data with R_cont continuous and R_cat
// categorical modifiers: each text must parse (read_tree) and describe a tree that routes every
// observation (check_tree_modifiers, and check_tree_levels across all trees read).
class stored_tree_reader {
 public:
  stored_tree_reader(int R_cont, int R_cat) : R_cont_(R_cont), R_cat_(R_cat) {}
  void read(tree& t, const std::string& text);
  // The levels of each categorical modifier that the trees read so far split.
  const stored_level_map& levels() const { return seen_; }

 private:
  set_str_conversion conv_;
  int R_cont_;
  int R_cat_;
  stored_level_map seen_;
  std::map<int, int> level_counts_;
};

}  // namespace quorle

#endif
