// Writing kept trees into a table, and reading a table back from R with every check that makes
// evaluating it safe. A table comes from R, where a user may have changed or truncated it, so
// reading trusts nothing: all sizes, kinds, indices and values are checked before evaluation
// follows any of them.
#include "tree_table.h"

#include <algorithm>
#include <climits>
#include <cmath>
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

void append_node(tree_table& table, const tree& node) {
  if (node.is_leaf()) {
    table.kind.push_back(leaf_node);
    table.var.push_back(-1);
    table.value.push_back(node.mu);
    table.n_side.push_back(0);
    table.n_left.push_back(0);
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
    table.n_left.push_back(0);
  } else if (rule.is_cat) {
    table.kind.push_back(categorical_node);
    table.var.push_back(rule.v_cat);
    table.value.push_back(0.0);
    table.n_side.push_back(static_cast<int>(rule.l_vals.size() + rule.r_vals.size()));
    table.n_left.push_back(static_cast<int>(rule.l_vals.size()));
    table.levels.insert(table.levels.end(), rule.l_vals.begin(), rule.l_vals.end());
    table.levels.insert(table.levels.end(), rule.r_vals.begin(), rule.r_vals.end());
  } else {
    // The weights in increasing modifier order, the order in which routing sums them.
    table.kind.push_back(combination_node);
    table.var.push_back(-1);
    table.value.push_back(rule.c);
    table.n_side.push_back(static_cast<int>(rule.rc_weight.size()));
    table.n_left.push_back(0);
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
  table.tree_nodes.push_back(static_cast<int>(nodes.size()));
  for (const tree* node : nodes) append_node(table, *node);
}

void end_draw(tree_table& table) {
  // R indexes vectors by R_xlen_t, but the table's counts of a draw's nodes are ints.
  if (table.kind.size() > static_cast<std::size_t>(R_XLEN_T_MAX))
    fail("the kept trees have more nodes than an R vector can hold");
  ++table.n_draws;
}

namespace {

SEXP int_vector(const std::vector<int>& v) {
  SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), INTEGER(out));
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
    const char* names[] = {"p",    "M",      "n_draws", "n_cont", "n_levels", "tree_nodes",
                           "kind", "var",    "value",   "n_side", "n_left",   "levels",
                           "rc_var", "rc_weight"};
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
    SET_VECTOR_ELT(out, 10, int_vector(table.n_left));
    SET_VECTOR_ELT(out, 11, int_vector(table.levels));
    SET_VECTOR_ELT(out, 12, int_vector(table.rc_var));
    SET_VECTOR_ELT(out, 13, real_vector(table.rc_weight));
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

void check_node_fields(const tree_table_view& t, R_xlen_t k, std::vector<int>& scratch,
                       R_xlen_t& n_levels_used, R_xlen_t& n_weights_used, R_xlen_t n_levels_total,
                       R_xlen_t n_weights_total) {
  const int kind = t.kind[k];
  const std::string where = "node " + std::to_string(k + 1);
  if (!std::isfinite(t.value[k])) bad_table(where + " has a value that is not finite");
  if (t.n_side[k] < 0 || t.n_left[k] < 0) bad_table(where + " has a negative count");
  if (kind == leaf_node || kind == axis_node) {
    if (t.n_side[k] != 0 || t.n_left[k] != 0) bad_table(where + " has side entries");
    if (kind == axis_node && (t.var[k] < 0 || t.var[k] >= t.n_cont))
      bad_table(where + " splits on a continuous modifier the fit does not have");
    return;
  }
  if (kind == categorical_node) {
    if (t.var[k] < 0 || t.var[k] >= t.n_cat)
      bad_table(where + " splits on a categorical modifier the fit does not have");
    if (t.n_left[k] > t.n_side[k]) bad_table(where + " has more left levels than levels");
    if (t.n_side[k] > n_levels_total - n_levels_used)
      bad_table("the level sets are shorter than the nodes need");
    const int K = t.n_levels[t.var[k]];
    const int* first = t.levels + n_levels_used;
    for (const int* level = first; level < first + t.n_side[k]; ++level)
      if (*level < 0 || *level >= K) bad_table(where + " holds a level code out of range");
    // Repeats are found among the node's own entries: a mark per level would cost time and
    // memory in proportion to the level count, which a damaged table may overstate.
    scratch.assign(first, first + t.n_side[k]);
    std::sort(scratch.begin(), scratch.end());
    if (std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end())
      bad_table(where + " holds a level twice (or on both sides)");
    n_levels_used += t.n_side[k];
    return;
  }
  if (kind != combination_node) bad_table(where + " has an unknown kind");
  if (t.n_left[k] != 0) bad_table(where + " has left levels but is no categorical rule");
  if (t.n_side[k] > n_weights_total - n_weights_used)
    bad_table("the combination weights are shorter than the nodes need");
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
  SEXP n_left = element(table, "n_left", INTSXP);
  SEXP levels = element(table, "levels", INTSXP);
  SEXP rc_var = element(table, "rc_var", INTSXP);
  SEXP rc_weight = element(table, "rc_weight", REALSXP);

  const double n_trees = static_cast<double>(t.n_draws) * t.p * t.M;
  if (static_cast<double>(XLENGTH(tree_nodes)) != n_trees)
    bad_table("\"tree_nodes\" must have one entry per draw, coefficient and tree");
  const R_xlen_t n_nodes = XLENGTH(kind);
  for (SEXP column : {var, value, n_side, n_left})
    if (XLENGTH(column) != n_nodes) bad_table("the node arrays differ in length");
  if (XLENGTH(rc_var) != XLENGTH(rc_weight))
    bad_table("\"rc_var\" and \"rc_weight\" differ in length");
  t.kind = INTEGER(kind);
  t.var = INTEGER(var);
  t.value = REAL(value);
  t.n_side = INTEGER(n_side);
  t.n_left = INTEGER(n_left);
  t.levels = INTEGER(levels);
  t.rc_var = INTEGER(rc_var);
  t.rc_weight = REAL(rc_weight);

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
  std::vector<int> scratch;
  std::vector<int> widest(static_cast<std::size_t>(t.n_cat), 0);  // most levels in one rule
  R_xlen_t levels_used = 0, weights_used = 0;
  interrupt_clock clock;
  for (R_xlen_t tr = 0; tr < n_tree; ++tr) {
    const R_xlen_t start = t.tree_start[tr], end = t.tree_start[tr + 1];
    for (R_xlen_t k = start; k < end; ++k) {
      if (t.kind[k] == categorical_node) t.side_start[k] = levels_used;
      if (t.kind[k] == combination_node) t.side_start[k] = weights_used;
      check_node_fields(t, k, scratch, levels_used, weights_used, XLENGTH(levels),
                        XLENGTH(rc_var));
      if (t.kind[k] == categorical_node)
        widest[t.var[k]] = std::max(widest[t.var[k]], t.n_side[k]);
    }
    check_shape(t.kind, start, end - start, t.right, sizes, tr);
    if ((tr & 4095) == 0) clock.poll();
  }
  if (levels_used != XLENGTH(levels)) bad_table("\"levels\" has entries no node uses");
  if (weights_used != XLENGTH(rc_var)) bad_table("\"rc_var\" has entries no node uses");
  // The first rule on a modifier in a tree splits all of its levels, so a modifier's level
  // count is the size of its widest rule; a larger count did not come from the fit's data.
  for (int v = 0; v < t.n_cat; ++v)
    if (widest[v] > 0 && widest[v] != t.n_levels[v])
      bad_table("\"n_levels\" gives categorical modifier " + std::to_string(v + 1) + " " +
                std::to_string(t.n_levels[v]) + " levels, but its rules split " +
                std::to_string(widest[v]));
  return t;
}

}  // namespace quorle
