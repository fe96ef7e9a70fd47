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

std::string set_to_hex(const std::map<std::string, char>& str_to_hex_lookup, int K,
                       const std::set<int>& levels) {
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
  const long long digits = static_cast<long long>(K) / 4 + 1;
  if (static_cast<long long>(hex.size()) != digits) {
    print_line("[hex_to_set]: hex_str = ", hex, " is wrong size");
    print_line("[hex_to_set]: for K = ", K, " values, hex_str must be of length ", digits);
    fail("hex_str is of wrong size!");
  }
  std::set<int> levels;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    auto found = hex_to_str_lookup.find(hex[i]);
    if (found == hex_to_str_lookup.end()) {
      print_line("[hex_to_set]: character ", hex[i]);
      fail("character not found in hex_to_str_lookup!");
    }
    for (int k = 0; k < 4; ++k)
      if (found->second[k] == '1') levels.insert(static_cast<int>(4 * i) + k);
  }
  return levels;
}

std::string write_tree(const tree& t, const tree_prior_info& tree_pi,
                       const set_str_conversion& conv) {
  std::ostringstream out;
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

void read_tree(tree& t, const std::string& text, const set_str_conversion& conv) {
  std::map<int, double> leaves;
  std::map<int, rule_t> rules;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::istringstream fields(line);
    int nid = 0;
    char type = 0;
    if (!(fields >> nid >> type)) {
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
  for (auto& [nid, rule] : rules) t.birth(nid, rule);
  std::vector<tree*> bots;
  t.get_bots(bots);
  for (tree* leaf : bots) {
    const int nid = leaf->get_nid();
    auto found = leaves.find(nid);
    if (found == leaves.end()) {
      print_line("[read_tree]: we didn't read a leaf node with nid", nid);
      fail("mistake in reading in tree");
    }
    leaf->mu = found->second;
  }
}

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

}  // namespace quorle
