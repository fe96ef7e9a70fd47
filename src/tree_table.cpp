// Writing kept trees into a table, and reading a table back from R with every check that makes
// evaluating it safe. A table comes from R, where a user may have changed or truncated it, so
// reading trusts nothing: all sizes, kinds, indices and values are checked before evaluation
// follows any of them.
#include "tree_table.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "diagnostics.h"

namespace quorle {

void start_tree_table(tree_table& table, int p, int M, int n_cont,
                      const std::vector<int>& n_levels) {
  table = tree_table();
  table.p = p;
  table.M = M;
  table.n_cont = n_cont;
  table.n_levels = n_levels;
}

namespace {

// The level set of a categorical rule, as the table stores it: stored once when the same tree
// had the same set at the same node in the previous kept draw, otherwise appended.
int level_set_of(tree_table& table, const rule_t& rule, int nid,
                 const std::vector<tree_table::kept_set>& previous,
                 std::vector<std::uint32_t>& words) {
  const int v = rule.v_cat;
  // The very rule the node had last time: its levels are the set already stored.
  for (const auto& kept : previous)
    if (kept.nid == nid && rule.drawn_id != 0 && kept.drawn_id == rule.drawn_id) return kept.set;
  if (v < 0 || v >= static_cast<int>(table.n_levels.size()))
    fail("[tree table]: categorical rule on a modifier the fit does not have");
  const int K = table.n_levels[v];
  const int W = level_words(K);
  words.assign(2 * static_cast<std::size_t>(W), 0u);
  for (int side = 0; side < 2; ++side) {
    for (int level : side == 0 ? rule.l_vals : rule.r_vals) {
      if (level < 0 || level >= K)
        fail("[tree table]: categorical rule holds a level out of range");
      words[static_cast<std::size_t>(side) * W + level / 32] |= std::uint32_t{1} << (level % 32);
    }
  }
  for (const auto& kept : previous) {
    if (kept.nid != nid) continue;
    const int set = kept.set;
    if (table.set_var[set] == v &&
        std::equal(words.begin(), words.end(), table.set_bits.begin() + table.set_start[set]))
      return set;
    break;
  }
  if (table.set_var.size() >= static_cast<std::size_t>(INT_MAX))
    fail("the kept trees have more level sets than an R vector index can name");
  table.set_start.push_back(table.set_bits.size());
  table.set_var.push_back(v);
  table.set_bits.insert(table.set_bits.end(), words.begin(), words.end());
  return static_cast<int>(table.set_var.size() - 1);
}

void append_node(tree_table& table, const tree& node,
                 const std::vector<tree_table::kept_set>& previous,
                 std::vector<tree_table::kept_set>& current, std::vector<std::uint32_t>& words) {
  if (node.is_leaf()) {
    table.kind.push_back(leaf_node);
    table.var.push_back(-1);
    table.value.push_back(node.mu);
    table.n_side.push_back(0);
    return;
  }
  const rule_t& rule = node.rule;
  if (rule.is_aa && rule.is_cat)
    fail("[tree table]: rule cannot be both axis-aligned and categorical");
  if (rule.is_aa) {
    table.kind.push_back(axis_node);
    table.var.push_back(rule.v_aa);
    table.value.push_back(rule.c);
    table.n_side.push_back(0);
  } else if (rule.is_cat) {
    table.kind.push_back(categorical_node);
    table.var.push_back(rule.v_cat);
    table.value.push_back(0.0);
    table.n_side.push_back(0);
    const int nid = node.get_nid();
    const int set = level_set_of(table, rule, nid, previous, words);
    table.level_set.push_back(set);
    current.push_back({nid, set, rule.drawn_id});
  } else {
    // The weights in increasing modifier order, the order in which routing sums them.
    table.kind.push_back(combination_node);
    table.var.push_back(-1);
    table.value.push_back(rule.c);
    table.n_side.push_back(static_cast<int>(rule.rc_weight.size()));
    for (const auto& [k, w] : rule.rc_weight) {
      table.rc_var.push_back(k);
      table.rc_weight.push_back(w);
    }
  }
}

}  // namespace

void append_tree(tree_table& table, const tree& root) {
  std::vector<const tree*> nodes;
  root.get_nodes(nodes);
  const std::size_t per_draw = static_cast<std::size_t>(table.p) * table.M;
  const std::size_t slot = table.tree_nodes.size() % per_draw;
  if (table.last_sets.size() != per_draw) table.last_sets.assign(per_draw, {});
  std::vector<tree_table::kept_set> current;
  std::vector<std::uint32_t> words;
  table.tree_nodes.push_back(static_cast<int>(nodes.size()));
  for (const tree* node : nodes) append_node(table, *node, table.last_sets[slot], current, words);
  table.last_sets[slot].swap(current);
}

void end_draw(tree_table& table) {
  // R indexes vectors by R_xlen_t, but the table's counts of a draw's nodes are ints.
  if (table.kind.size() > static_cast<std::size_t>(R_XLEN_T_MAX) ||
      table.set_bits.size() > static_cast<std::size_t>(R_XLEN_T_MAX))
    fail("the kept trees have more nodes than an R vector can hold");
  ++table.n_draws;
}

namespace {

SEXP int_vector(const std::vector<int>& v) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), INTEGER(out));
  return out;
}

SEXP word_vector(const std::vector<std::uint32_t>& v) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(std::uint32_t));
  return out;
}

SEXP real_vector(const std::vector<double>& v) {
  SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), REAL(out));
  return out;
}

}  // namespace

SEXP tree_table_list(const tree_table& table) {
  return guarded([&]() -> SEXP {
    const char* names[] = {"p",          "M",       "n_draws",  "n_cont", "n_levels",
                           "tree_nodes", "kind",    "var",      "value",  "n_side",
                           "level_set",  "set_var", "set_bits", "rc_var", "rc_weight"};
    const int n = sizeof(names) / sizeof(names[0]);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) SET_STRING_ELT(out_names, k, Rf_mkChar(names[k]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(table.p));
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(table.M));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(table.n_draws));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(table.n_cont));
    SET_VECTOR_ELT(out, 4, int_vector(table.n_levels));
    SET_VECTOR_ELT(out, 5, int_vector(table.tree_nodes));
    SET_VECTOR_ELT(out, 6, int_vector(table.kind));
    SET_VECTOR_ELT(out, 7, int_vector(table.var));
    SET_VECTOR_ELT(out, 8, real_vector(table.value));
    SET_VECTOR_ELT(out, 9, int_vector(table.n_side));
    SET_VECTOR_ELT(out, 10, int_vector(table.level_set));
    SET_VECTOR_ELT(out, 11, int_vector(table.set_var));
    SET_VECTOR_ELT(out, 12, word_vector(table.set_bits));
    SET_VECTOR_ELT(out, 13, int_vector(table.rc_var));
    SET_VECTOR_ELT(out, 14, real_vector(table.rc_weight));
    UNPROTECT(2);
    return out;
  });
}

// ---------------------------------------------------------------- reading a table from R

namespace {

[[noreturn]] void bad_table(const std::string& what) {
  fail("the fit's tree table is damaged: " + what +
       " (was the fit object changed after it was made?)");
}

SEXP element(const Rcpp::List& table, const char* name, int type) {
  Rcpp::RObject names_attr = table.names();
  if (names_attr.isNULL()) bad_table("it is not a named list");
  const Rcpp::CharacterVector names(names_attr);
  for (R_xlen_t k = 0; k < names.size(); ++k) {
    if (names[k] != name) continue;
    SEXP value = table[k];
    if (TYPEOF(value) != type)
      bad_table(std::string("element \"") + name + "\" must be " +
                (type == INTSXP ? "an integer" : "a double") + " vector");
    return value;
  }
  bad_table(std::string("element \"") + name + "\" is missing");
}

int scalar(const Rcpp::List& table, const char* name, int min) {
  SEXP value = element(table, name, INTSXP);
  if (XLENGTH(value) != 1 || INTEGER(value)[0] == NA_INTEGER || INTEGER(value)[0] < min)
    bad_table(std::string("\"") + name + "\" must be one integer of at least " +
              std::to_string(min));
  return INTEGER(value)[0];
}

// Shapes of a tree's nodes, checked from its last node back to its first: a leaf is a subtree
// of one node, and an interior node joins the two subtrees that follow it, the left one first.
// `right[k]` becomes the size of node k's left subtree plus one, the step to its right child.
void check_shape(const int* kind, R_xlen_t start, R_xlen_t count, std::vector<int>& right,
                 std::vector<R_xlen_t>& sizes, R_xlen_t tree) {
  sizes.clear();
  for (R_xlen_t k = start + count - 1; k >= start; --k) {
    if (kind[k] == leaf_node) {
      right[k] = 0;
      sizes.push_back(1);
      continue;
    }
    if (sizes.size() < 2) bad_table("the node kinds of tree " + std::to_string(tree + 1) +
                                    " do not form a tree (an interior node lacks a child)");
    const R_xlen_t left = sizes.back();
    sizes.pop_back();
    const R_xlen_t rest = sizes.back();
    sizes.pop_back();
    right[k] = static_cast<int>(left + 1);
    sizes.push_back(left + rest + 1);
  }
  if (sizes.size() != 1)
    bad_table("the node kinds of tree " + std::to_string(tree + 1) +
              " do not form one tree (nodes left over)");
}

bool has_element(const Rcpp::List& table, const char* name) {
  Rcpp::RObject names_attr = table.names();
  if (names_attr.isNULL()) return false;
  const Rcpp::CharacterVector names(names_attr);
  for (R_xlen_t k = 0; k < names.size(); ++k)
    if (names[k] == name) return true;
  return false;
}

int popcount(std::uint32_t w) {
  int n = 0;
  for (; w; w &= w - 1) ++n;
  return n;
}

// The categorical parts of a table in either layout, and what checking them yields.
struct level_source {
  bool bit_sets = true;
  // Current layout: per categorical node its set; per set its modifier and first word.
  const int* level_set = nullptr;
  R_xlen_t n_refs = 0;
  const int* set_var = nullptr;
  R_xlen_t n_sets = 0;
  std::vector<R_xlen_t> set_start;
  std::vector<char> set_used;
  // Earlier layout: per node its left count, and the levels of all categorical nodes.
  const int* n_left = nullptr;
  const int* levels = nullptr;
  R_xlen_t n_levels_total = 0;
  std::vector<int> scratch;
  R_xlen_t used = 0;  // references (current) or level entries (earlier) taken so far
};

// The words of every level set checked once: each set belongs to a modifier of the fit, no
// level lies on both sides or beyond the modifier's count, and each side has a level. `widest`
// receives, per modifier, the most levels that one set names.
void check_level_sets(const tree_table_view& t, level_source& src, const std::uint32_t* words,
                      R_xlen_t n_words, std::vector<int>& widest) {
  src.set_start.assign(static_cast<std::size_t>(src.n_sets), 0);
  src.set_used.assign(static_cast<std::size_t>(src.n_sets), 0);
  // The words the sets take follow from their modifiers' level counts; a count that disagrees
  // with the words (a damaged count or word array) is refused before any set is read.
  R_xlen_t needed = 0;
  for (R_xlen_t s = 0; s < src.n_sets; ++s) {
    const int v = src.set_var[s];
    if (v < 0 || v >= t.n_cat)
      bad_table("level set " + std::to_string(s + 1) +
                " belongs to a categorical modifier the fit does not have");
    needed += 2 * static_cast<R_xlen_t>(level_words(t.n_levels[v]));
  }
  if (needed != n_words)
    bad_table("\"set_bits\" holds " + std::to_string(n_words) + " words, but the level sets of " +
              "\"set_var\" with the level counts of \"n_levels\" take " + std::to_string(needed));
  R_xlen_t at = 0;
  interrupt_clock clock;
  for (R_xlen_t s = 0; s < src.n_sets; ++s) {
    const std::string where = "level set " + std::to_string(s + 1);
    const int v = src.set_var[s];
    const int K = t.n_levels[v], W = level_words(K);
    src.set_start[s] = at;
    const std::uint32_t* left = words + at;
    const std::uint32_t* right = left + W;
    // Bits above the last level of the last word must be clear.
    const std::uint32_t top = K % 32 == 0 ? ~std::uint32_t{0} : (std::uint32_t{1} << (K % 32)) - 1;
    int named = 0;
    bool any_left = false, any_right = false;
    for (int w = 0; w < W; ++w) {
      const std::uint32_t allowed = w == W - 1 ? top : ~std::uint32_t{0};
      if ((left[w] | right[w]) & ~allowed) bad_table(where + " holds a level code out of range");
      if (left[w] & right[w]) bad_table(where + " holds a level on both sides");
      any_left = any_left || left[w] != 0;
      any_right = any_right || right[w] != 0;
      named += popcount(left[w] | right[w]);
    }
    if (!any_left || !any_right)
      bad_table(where + " sends no level " + (any_left ? "right" : "left"));
    widest[v] = std::max(widest[v], named);
    at += 2 * static_cast<R_xlen_t>(W);
    if ((s & 4095) == 0) clock.poll();
  }
}

// A categorical node's rule: its modifier, and its level set (current layout) or its levels
// (earlier layout, where `widest` gathers the largest rule per modifier).
void check_categorical_node(const tree_table_view& t, R_xlen_t k, level_source& src,
                            std::vector<int>& widest, std::vector<R_xlen_t>& side_start) {
  const std::string where = "node " + std::to_string(k + 1);
  if (t.var[k] < 0 || t.var[k] >= t.n_cat)
    bad_table(where + " splits on a categorical modifier the fit does not have");
  if (src.bit_sets) {
    if (t.n_side[k] != 0) bad_table(where + " has side entries");
    if (src.used >= src.n_refs) bad_table("\"level_set\" is shorter than the nodes need");
    const int set = src.level_set[src.used++];
    if (set < 0 || set >= src.n_sets)
      bad_table(where + " refers to a level set the table does not have");
    if (src.set_var[set] != t.var[k])
      bad_table(where + " refers to a level set of another modifier");
    src.set_used[set] = 1;
    side_start[k] = src.set_start[set];
    return;
  }
  if (t.n_side[k] < 0 || src.n_left[k] < 0) bad_table(where + " has a negative count");
  if (src.n_left[k] > t.n_side[k]) bad_table(where + " has more left levels than levels");
  if (t.n_side[k] > src.n_levels_total - src.used)
    bad_table("the level sets are shorter than the nodes need");
  const int K = t.n_levels[t.var[k]];
  const int* first = src.levels + src.used;
  for (const int* level = first; level < first + t.n_side[k]; ++level)
    if (*level < 0 || *level >= K) bad_table(where + " holds a level code out of range");
  // Repeats are found among the node's own entries: a mark per level would cost time and
  // memory in proportion to the level count, which a damaged table may overstate.
  src.scratch.assign(first, first + t.n_side[k]);
  std::sort(src.scratch.begin(), src.scratch.end());
  if (std::adjacent_find(src.scratch.begin(), src.scratch.end()) != src.scratch.end())
    bad_table(where + " holds a level twice (or on both sides)");
  side_start[k] = src.used;
  src.used += t.n_side[k];
  widest[t.var[k]] = std::max(widest[t.var[k]], t.n_side[k]);
}

void check_node_fields(const tree_table_view& t, R_xlen_t k, level_source& src,
                       std::vector<int>& widest, std::vector<R_xlen_t>& side_start,
                       R_xlen_t& n_weights_used, R_xlen_t n_weights_total) {
  const int kind = t.kind[k];
  const std::string where = "node " + std::to_string(k + 1);
  if (!std::isfinite(t.value[k])) bad_table(where + " has a value that is not finite");
  if (t.n_side[k] < 0 || (!src.bit_sets && src.n_left[k] < 0))
    bad_table(where + " has a negative count");
  if (kind == leaf_node || kind == axis_node) {
    if (t.n_side[k] != 0 || (!src.bit_sets && src.n_left[k] != 0))
      bad_table(where + " has side entries");
    if (kind == axis_node && (t.var[k] < 0 || t.var[k] >= t.n_cont))
      bad_table(where + " splits on a continuous modifier the fit does not have");
    return;
  }
  if (kind == categorical_node) {
    check_categorical_node(t, k, src, widest, side_start);
    return;
  }
  if (kind != combination_node) bad_table(where + " has an unknown kind");
  if (!src.bit_sets && src.n_left[k] != 0)
    bad_table(where + " has left levels but is no categorical rule");
  if (t.n_side[k] > n_weights_total - n_weights_used)
    bad_table("the combination weights are shorter than the nodes need");
  side_start[k] = n_weights_used;
  for (R_xlen_t e = n_weights_used; e < n_weights_used + t.n_side[k]; ++e) {
    if (t.rc_var[e] < 0 || t.rc_var[e] >= t.n_cont)
      bad_table(where + " weighs a continuous modifier the fit does not have");
    // Routing sums the products in increasing modifier order; the chain stored them so.
    if (e > n_weights_used && t.rc_var[e] <= t.rc_var[e - 1])
      bad_table(where + " has weights out of modifier order");
    if (!std::isfinite(t.rc_weight[e])) bad_table(where + " has a weight that is not finite");
  }
  n_weights_used += t.n_side[k];
}

// An earlier layout's level lists as words held by the view; side_start then points into them.
void convert_level_lists(tree_table_view& t, const level_source& src, R_xlen_t n_nodes) {
  std::size_t total = 0;
  for (R_xlen_t k = 0; k < n_nodes; ++k)
    if (t.kind[k] == categorical_node)
      total += 2 * static_cast<std::size_t>(level_words(t.n_levels[t.var[k]]));
  t.converted_bits.assign(total, 0u);
  std::size_t at = 0;
  for (R_xlen_t k = 0; k < n_nodes; ++k) {
    if (t.kind[k] != categorical_node) continue;
    const int W = level_words(t.n_levels[t.var[k]]);
    const int* first = src.levels + t.side_start[k];
    for (int e = 0; e < t.n_side[k]; ++e) {
      const int level = first[e];
      const std::size_t word = at + (e < src.n_left[k] ? 0 : W) + level / 32;
      t.converted_bits[word] |= std::uint32_t{1} << (level % 32);
    }
    t.side_start[k] = static_cast<R_xlen_t>(at);
    at += 2 * static_cast<std::size_t>(W);
  }
}

}  // namespace

tree_table_view read_tree_table(const Rcpp::List& table) {
  tree_table_view t;
  t.p = scalar(table, "p", 1);
  t.M = scalar(table, "M", 1);
  t.n_draws = scalar(table, "n_draws", 0);
  t.n_cont = scalar(table, "n_cont", 0);
  SEXP n_levels = element(table, "n_levels", INTSXP);
  t.n_cat = static_cast<int>(XLENGTH(n_levels));
  t.n_levels = INTEGER(n_levels);
  for (int k = 0; k < t.n_cat; ++k)
    if (t.n_levels[k] < 1 || t.n_levels[k] == NA_INTEGER)
      bad_table("\"n_levels\" must hold positive counts");

  SEXP tree_nodes = element(table, "tree_nodes", INTSXP);
  SEXP kind = element(table, "kind", INTSXP);
  SEXP var = element(table, "var", INTSXP);
  SEXP value = element(table, "value", REALSXP);
  SEXP n_side = element(table, "n_side", INTSXP);
  SEXP rc_var = element(table, "rc_var", INTSXP);
  SEXP rc_weight = element(table, "rc_weight", REALSXP);
  level_source src;
  // A table without set_bits was written before level sets became bit sets.
  src.bit_sets = has_element(table, "set_bits") || !has_element(table, "levels");
  SEXP set_bits = R_NilValue;
  if (src.bit_sets) {
    SEXP level_set = element(table, "level_set", INTSXP);
    SEXP set_var = element(table, "set_var", INTSXP);
    set_bits = element(table, "set_bits", INTSXP);
    src.level_set = INTEGER(level_set);
    src.n_refs = XLENGTH(level_set);
    src.set_var = INTEGER(set_var);
    src.n_sets = XLENGTH(set_var);
  } else {
    SEXP n_left = element(table, "n_left", INTSXP);
    SEXP levels = element(table, "levels", INTSXP);
    if (XLENGTH(n_left) != XLENGTH(kind)) bad_table("the node arrays differ in length");
    src.n_left = INTEGER(n_left);
    src.levels = INTEGER(levels);
    src.n_levels_total = XLENGTH(levels);
  }

  const double n_trees = static_cast<double>(t.n_draws) * t.p * t.M;
  if (static_cast<double>(XLENGTH(tree_nodes)) != n_trees)
    bad_table("\"tree_nodes\" must have one entry per draw, coefficient and tree");
  const R_xlen_t n_nodes = XLENGTH(kind);
  for (SEXP column : {var, value, n_side})
    if (XLENGTH(column) != n_nodes) bad_table("the node arrays differ in length");
  if (XLENGTH(rc_var) != XLENGTH(rc_weight))
    bad_table("\"rc_var\" and \"rc_weight\" differ in length");
  t.kind = INTEGER(kind);
  t.var = INTEGER(var);
  t.value = REAL(value);
  t.n_side = INTEGER(n_side);
  t.rc_var = INTEGER(rc_var);
  t.rc_weight = REAL(rc_weight);

  std::vector<int> widest(static_cast<std::size_t>(t.n_cat), 0);  // most levels in one rule
  if (src.bit_sets) {
    t.table_bits = reinterpret_cast<const std::uint32_t*>(INTEGER(set_bits));
    check_level_sets(t, src, t.table_bits, XLENGTH(set_bits), widest);
  }

  const R_xlen_t n_tree = XLENGTH(tree_nodes);
  const int* count = INTEGER(tree_nodes);
  t.tree_start.resize(static_cast<std::size_t>(n_tree) + 1);
  t.tree_start[0] = 0;
  for (R_xlen_t tr = 0; tr < n_tree; ++tr) {
    if (count[tr] < 1 || count[tr] > n_nodes - t.tree_start[tr])
      bad_table("\"tree_nodes\" does not match the node arrays");
    t.tree_start[tr + 1] = t.tree_start[tr] + count[tr];
  }
  if (t.tree_start[n_tree] != n_nodes) bad_table("\"tree_nodes\" does not match the node arrays");

  t.right.assign(static_cast<std::size_t>(n_nodes), 0);
  t.side_start.assign(static_cast<std::size_t>(n_nodes), 0);
  std::vector<R_xlen_t> sizes;
  R_xlen_t weights_used = 0;
  interrupt_clock clock;
  for (R_xlen_t tr = 0; tr < n_tree; ++tr) {
    const R_xlen_t start = t.tree_start[tr], end = t.tree_start[tr + 1];
    for (R_xlen_t k = start; k < end; ++k)
      check_node_fields(t, k, src, widest, t.side_start, weights_used, XLENGTH(rc_var));
    check_shape(t.kind, start, end - start, t.right, sizes, tr);
    if ((tr & 4095) == 0) clock.poll();
  }
  if (src.bit_sets) {
    if (src.used != src.n_refs) bad_table("\"level_set\" has entries no node uses");
    for (R_xlen_t s = 0; s < src.n_sets; ++s)
      if (!src.set_used[s]) bad_table("\"set_var\" has level sets no node uses");
  } else if (src.used != src.n_levels_total) {
    bad_table("\"levels\" has entries no node uses");
  }
  if (weights_used != XLENGTH(rc_var)) bad_table("\"rc_var\" has entries no node uses");
  // The first rule on a modifier in a tree splits all of its levels, so a modifier's level
  // count is the size of its widest rule; a larger count did not come from the fit's data.
  for (int v = 0; v < t.n_cat; ++v)
    if (widest[v] > 0 && widest[v] != t.n_levels[v])
      bad_table("\"n_levels\" gives categorical modifier " + std::to_string(v + 1) + " " +
                std::to_string(t.n_levels[v]) + " levels, but its rules split " +
                std::to_string(widest[v]));
  if (!src.bit_sets) convert_level_lists(t, src, n_nodes);
  return t;
}

}  // namespace quorle
