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
                       const std::set<int>& levels);

std::string write_tree(const tree& t, const tree_prior_info& tree_pi,
                       const set_str_conversion& conv);

void read_tree(tree& t, const std::string& text, const set_str_conversion& conv);

// Stops unless every rule of `t` uses modifiers that exist among R_cont continuous and R_cat
// categorical ones, so that routing never reads outside an observation's row.
void check_tree_modifiers(const tree& t, int R_cont, int R_cat);

}  // namespace quorle

#endif
