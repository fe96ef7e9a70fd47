// Text encoding of trees.
//
// Line formats (fields separated by one space):
//   leaf:                 <id> m <mu> \n
//   axis-aligned rule:    <id> r 1 0 <c> <v_aa>\n
//   categorical rule:     <id> r 0 1 <v_cat> <K> <left mask> <right mask> \n
//   random combination:   <id> r 0 0 <c> <k1> <w1> <k2> <w2> ... \n
// A mask has floor(K/4) + 1 hex digits; digit i covers levels 4i .. 4i+3, level 4i being its
// most significant bit.
#include "tree_text.h"

#include <climits>
#include <sstream>
#include <vector>

#include "diagnostics.h"

namespace quorle {

// Fills both tables from one loop so that they are exact inverses. The mask 8 >> k tests the
// highest bit first, so character 0 of a bit string is the most significant bit: value 10 gives
// "1010" and pairs with 'a'.
set_str_conversion::set_str_conversion() {
  const char digits[] = "0123456789abcdef";
  for (int value = 0; value < 16; ++value) {
    std::string bits(4, '0');
    for (int k = 0; k < 4; ++k)
      if (value & (8 >> k)) bits[k] = '1';
    str_to_hex_lookup[bits] = digits[value];
    hex_to_str_lookup[digits[value]] = bits;
  }
}

// Builds the mask one digit at a time from level membership. With K = 10 there are 10 / 4 + 1 = 3
// digits, and the levels {0, 5, 9} give "1000", "0100", "0100", hence "844". When K is a multiple
// of 4 the last digit covers levels from K upward and is 0 for a set within 0 .. K - 1; hex_to_set
// counts on that digit being there.
std::string set_to_hex(const std::map<std::string, char>& str_to_hex_lookup, int K,
                       const level_set& levels) {
  const int digits = K / 4 + 1;
  std::string hex;
  for (int i = 0; i < digits; ++i) {
    std::string bits(4, '0');
    for (int k = 0; k < 4; ++k)
      if (levels.count(4 * i + k)) bits[k] = '1';
    hex += str_to_hex_lookup.at(bits);
  }
  return hex;
}

std::set<int> set_str_conversion::hex_to_set(int K, const std::string& hex) const {
  // Must match the digit count in set_to_hex. Comparing in a signed wide type keeps a negative K
  // read from text from turning into a huge unsigned length.
  const long long digits = static_cast<long long>(K) / 4 + 1;
  if (static_cast<long long>(hex.size()) != digits) {
    print_line("[hex_to_set]: hex_str = ", hex, " is wrong size");
    print_line("[hex_to_set]: for K = ", K, " values, hex_str must be of length ", digits);
    fail("hex_str is of wrong size!");
  }
  std::set<int> levels;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // The table holds lower-case digits, so an upper-case 'A' is rejected like any other unknown
    // character.
    auto found = hex_to_str_lookup.find(hex[i]);
    if (found == hex_to_str_lookup.end()) {
      print_line("[hex_to_set]: character ", hex[i]);
      fail("character not found in hex_to_str_lookup!");
    }
    // Inverse of the packing in set_to_hex: in "844" the digit at i = 1 is '4', or "0100", so k =
    // 1 is set and level 4 * 1 + 1 = 5 is inserted.
    for (int k = 0; k < 4; ++k)
      if (found->second[k] == '1') levels.insert(static_cast<int>(4 * i) + k);
  }
  return levels;
}

std::string write_tree(const tree& t, const tree_prior_info& tree_pi,
                       const set_str_conversion& conv) {
  std::ostringstream out;
  // A double needs 17 significant digits to be read back unchanged, so 32 is ample. The setting
  // stays on the stream and covers leaf values, cutpoints and weights alike.
  out.precision(32);
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* node : nodes) {
    out << node->get_nid() << " ";
    if (node->is_leaf()) {
      out << "m " << node->mu << " \n";
      continue;
    }
    const rule_t& rule = node->rule;
    out << "r " << rule.is_aa << " " << rule.is_cat << " ";
    if (rule.is_aa && rule.is_cat) {
      fail("[write tree]: rule cannot be both axis-aligned and categorical!");
    } else if (rule.is_aa) {
      out << rule.c << " " << rule.v_aa << "\n";
    } else if (rule.is_cat) {
      // The rule does not hold K, so it is looked up here and written on the line: the reader
      // needs it to know how long the two masks must be.
      const int K = tree_pi.K->at(rule.v_cat);
      out << rule.v_cat << " " << K << " " << set_to_hex(conv.str_to_hex_lookup, K, rule.l_vals)
          << " " << set_to_hex(conv.str_to_hex_lookup, K, rule.r_vals) << " \n";
    } else {
      out << rule.c << " ";
      for (const auto& [k, w] : rule.rc_weight) out << k << " " << w << " ";
      out << "\n";
    }
  }
  return out.str();
}

namespace {
[[noreturn]] void malformed(const std::string& line, const char* what) {
  fail(std::string("[read_tree]: ") + what + " in tree line \"" + line + "\"");
}
}  // namespace

void read_tree(tree& t, const std::string& text, const set_str_conversion& conv,
               std::map<int, int>* level_counts) {
  // Cleared first because the caller may reuse one map for many trees, and node ids repeat from
  // tree to tree.
  if (level_counts) level_counts->clear();
  // Leaves and rules are collected by node id before the tree is touched, so the order of the
  // lines in the text does not matter.
  std::map<int, double> leaves;
  std::map<int, rule_t> rules;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    int nid = 0;
    char type = 0;
    if (!(fields >> nid >> type)) {
      // A line of blanks alone is skipped like an empty one; anything else without an id and a
      // type is an error.
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      malformed(line, "could not read a node id and line type");
    }
    if (type == 'm') {
      double mu = 0.0;
      if (!(fields >> mu)) malformed(line, "could not read a leaf value");
      leaves.emplace(nid, mu);
    } else if (type == 'r') {
      rule_t rule;
      char aa = 0, cat = 0;
      if (!(fields >> aa >> cat)) malformed(line, "could not read the rule type");
      rule.is_aa = aa != '0';
      rule.is_cat = cat != '0';
      if (rule.is_aa && rule.is_cat) {
        fail("[read tree]: rule cannot be axis-aligned and categorical");
      } else if (rule.is_aa) {
        if (!(fields >> rule.c >> rule.v_aa)) malformed(line, "could not read an axis-aligned rule");
      } else if (rule.is_cat) {
        int K = 0;
        std::string left, right;
        if (!(fields >> rule.v_cat >> K >> left >> right))
          malformed(line, "could not read a categorical rule");
        rule.l_vals = conv.hex_to_set(K, left);
        rule.r_vals = conv.hex_to_set(K, right);
        // Tested before the rule is stored below: emplace keeps the first rule for an id, so the
        // count recorded must also come from that first line.
        if (level_counts && !rules.count(nid)) level_counts->emplace(nid, K);
      } else {
        if (!(fields >> rule.c)) malformed(line, "could not read a random-combination rule");
        int k = 0;
        double w = 0.0;
        while (fields >> k >> w) rule.rc_weight.emplace(k, w);
      }
      rules.emplace(nid, std::move(rule));
    }
  }

  // Parents have smaller ids than their children, so births in increasing id grow the tree
  // from the root down.
  t.to_null();
  // The map iterates in increasing id, which gives the order needed. With rules at 1, 2 and 5,
  // node 2 exists once 1 is split, and node 5 once 2 is split.
  for (auto& [nid, rule] : rules) t.birth(nid, rule);
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* leaf : bots) {
    const int nid = leaf->get_nid();
    // The rules alone decide which nodes are leaves. Each of those needs a leaf line, while a leaf
    // line for any other id goes unused.
    auto found = leaves.find(nid);
    if (found == leaves.end()) {
      print_line("[read_tree]: we didn't read a leaf node with nid", nid);
      fail("mistake in reading in tree");
    }
    leaf->mu = found->second;
  }
}

// Modifier indices are zero-based within their own kind, so axis-aligned and combination rules are
// held against R_cont and categorical ones against R_cat.
void check_tree_modifiers(const tree& t, int R_cont, int R_cat) {
  std::vector<const tree*> nodes;
  t.get_nodes(nodes);
  for (const tree* node : nodes) {
    if (node->is_leaf()) continue;
    const rule_t& rule = node->rule;
    bool ok = true;
    if (rule.is_aa) {
      ok = rule.v_aa >= 0 && rule.v_aa < R_cont;
    } else if (rule.is_cat) {
      ok = rule.v_cat >= 0 && rule.v_cat < R_cat;
    } else {
      for (const auto& entry : rule.rc_weight) ok = ok && entry.first >= 0 && entry.first < R_cont;
    }
    if (!ok) {
      std::ostringstream msg;
      msg << "a stored tree splits on a modifier that the data do not have (node " << node->get_nid()
          << "; " << R_cont << " continuous and " << R_cat << " categorical modifiers supplied)";
      fail(msg.str());
    }
  }
}

namespace {

// The message counts modifiers from 1, although v is zero-based.
[[noreturn]] void bad_levels(const tree& node, int v, const std::string& what) {
  std::ostringstream msg;
  msg << "a stored tree has an invalid categorical rule at node " << node.get_nid()
      << " (categorical modifier " << v + 1 << "): " << what;
  fail(msg.str());
}

std::string level_text(int level) {
  return "level " + std::to_string(level);
}

// `reach` holds, for each categorical modifier that an ancestor of `node` splits, the levels
// that can reach `node`: those on the taken side of every such ancestor.
void check_levels_below(const tree& node, std::map<int, std::set<int>>& reach,
                        const std::map<int, int>& level_counts, stored_level_map& seen) {
  if (node.is_leaf()) return;
  const rule_t& rule = node.rule;
  // A rule that is not categorical leaves the reachable levels as they are, so both subtrees get
  // the same `reach`.
  if (!rule.is_cat || rule.is_aa) {
    check_levels_below(*node.l, reach, level_counts, seen);
    check_levels_below(*node.r, reach, level_counts, seen);
    return;
  }
  const int v = rule.v_cat;
  auto counted = level_counts.find(node.get_nid());
  if (counted == level_counts.end()) bad_levels(node, v, "its level count was not read");
  const int K = counted->second;
  if (K < 2) bad_levels(node, v, "a split needs at least 2 levels, but K = " + std::to_string(K));
  if (rule.l_vals.empty() || rule.r_vals.empty())
    bad_levels(node, v,
               std::string("it sends no level ") + (rule.l_vals.empty() ? "left" : "right"));
  for (int level : rule.l_vals)
    if (rule.r_vals.count(level)) bad_levels(node, v, level_text(level) + " is in both level sets");
  std::set<int> both = rule.l_vals;
  both.insert(rule.r_vals.begin(), rule.r_vals.end());

  auto above = reach.find(v);
  // True when no ancestor splits v. It decides which levels arrive here and how `reach` is
  // restored at the end.
  const bool top = above == reach.end();
  auto known = seen.find(v);
  if (known == seen.end()) {
    // Rules are met from the root down, so the first rule on a modifier has no ancestor on it.
    if (both.size() != static_cast<std::size_t>(K))
      bad_levels(node, v,
                 "its level sets hold " + std::to_string(both.size()) + " levels, but K = " +
                     std::to_string(K) + ": every level must go left or right");
    // The first rule met on a modifier sets the K and the levels that later rules are compared
    // with, in this tree and in later ones sharing `seen`.
    known = seen.emplace(v, stored_levels{K, both}).first;
  }
  const stored_levels& modifier = known->second;
  if (K != modifier.K)
    bad_levels(node, v,
               "K = " + std::to_string(K) +
                   ", but other rules on this modifier have K = " + std::to_string(modifier.K));
  // Without an ancestor on the modifier every level reaches the rule; below one, the levels
  // left open.
  const std::set<int>& arriving = top ? modifier.levels : above->second;
  // This loop and the next bound the rule from both sides. Without an ancestor on v they force its
  // levels to equal the modifier's; below one, the rule may also name known levels that cannot
  // arrive.
  for (int level : arriving)
    if (!both.count(level))
      bad_levels(node, v, level_text(level) + " can reach this node but is in neither level set");
  for (int level : both)
    if (!modifier.levels.count(level))
      bad_levels(
          node, v,
          level_text(level) + " is not one of the levels that other rules on this modifier split");

  // A copy is needed because reach[v] is overwritten for each side below. Suppose {0, 1} arrive
  // and the rule sends {0, 2} left and {1} right: level 2 is dropped as unreachable, so the left
  // subtree sees {0} and the right one {1}.
  const std::set<int> saved = top ? std::set<int>() : above->second;
  for (int side = 0; side < 2; ++side) {
    std::set<int> open;
    for (int level : side == 0 ? rule.l_vals : rule.r_vals)
      if (top || saved.count(level)) open.insert(level);
    reach[v] = std::move(open);
    check_levels_below(side == 0 ? *node.l : *node.r, reach, level_counts, seen);
  }
  // Puts `reach` back as it was on entry, so that a sibling subtree does not see the levels of
  // this one.
  if (top) {
    reach.erase(v);
  } else {
    reach[v] = saved;
  }
}

}  // namespace

void check_tree_levels(const tree& t, const std::map<int, int>& level_counts,
                       stored_level_map& seen) {
  // Starts empty for each tree, since at the root no level has been ruled out yet; `seen` is what
  // carries over between trees.
  std::map<int, std::set<int>> reach;
  check_levels_below(t, reach, level_counts, seen);
}

void stored_tree_reader::read(tree& t, const std::string& text) {
  // Refills level_counts_ for this tree, which the level check below relies on. The tree is
  // already built when the two checks run, so it should not be evaluated before this method
  // returns.
  read_tree(t, text, conv_, &level_counts_);
  check_tree_modifiers(t, R_cont_, R_cat_);
  check_tree_levels(t, level_counts_, seen_);
}

}  // namespace quorle
