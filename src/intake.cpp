// Data and split-set intake. Messages speak in the R user's orientation: "rows" are
// observations and "columns" covariates or modifiers, although the matrices arrive transposed
// (one column per observation).
#include "intake.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>
#include <string>

#include "diagnostics.h"
#include "graph_partition.h"

namespace quorle {

// Takes the counts from the transposed shapes: columns of X_train are observations (N), its rows
// covariates (p), and ni contributes only its length, the number of subjects n. Whether the
// entries of ni agree with N is left to check_subjects. The modifier matrices are then measured
// against this N, so N has to be set before the last call.
void parse_training_data(int& N, int& n, int& p, int& R, int& R_cont, int& R_cat,
                         const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
                         const Rcpp::NumericMatrix& Z_cont_train,
                         const Rcpp::IntegerMatrix& Z_cat_train) {
  n = ni.size();
  N = X_train.ncol();
  p = X_train.nrow();
  parse_modifier_sizes(N, "X_train", R, R_cont, R_cat, Z_cont_train, Z_cat_train);
}

// Sets R_cont, R_cat and their sum R from the matrix shapes. Which kinds of modifier are present
// is decided by element count alone, and each matrix that is present must have one column per
// observation. `rows_of` is the name of the matrix that supplied N and appears only in messages.
void parse_modifier_sizes(int N, const std::string& rows_of, int& R, int& R_cont, int& R_cat,
                          const Rcpp::NumericMatrix& Z_cont_train,
                          const Rcpp::IntegerMatrix& Z_cat_train) {
  // A matrix with exactly one element stands for "no modifiers of this kind", and more than one
  // means it holds data. An empty matrix matches none of the first three branches, so it ends in
  // the final stop even when the other kind is present.
  const R_xlen_t lc = Z_cont_train.size();
  const R_xlen_t lk = Z_cat_train.size();
  if (lc > 1 && lk == 1) {
    if (Z_cont_train.ncol() != N) {
      print_line("Z_cont_train has ", Z_cont_train.ncol(), " rows");
      print_line(rows_of, " has ", N, " rows");
      fail("Z_cont_train and " + rows_of + " must have same number of rows!");
    }
    // Rows are modifiers here: a 3 x 100 matrix with N = 100 gives R_cont = 3.
    R_cont = Z_cont_train.nrow();
    R_cat = 0;
  } else if (lc == 1 && lk > 1) {
    if (Z_cat_train.ncol() != N) {
      print_line("Z_cat_train has ", Z_cat_train.ncol(), " rows");
      print_line(rows_of, " has ", N, " rows");
      fail("Z_cat_train and " + rows_of + " must have same number of rows!");
    }
    R_cont = 0;
    R_cat = Z_cat_train.nrow();
  } else if (lc > 1 && lk > 1) {
    if (Z_cont_train.ncol() != N || Z_cat_train.ncol() != N) {
      print_line("Z_cont_train has ", Z_cont_train.ncol(), " rows");
      print_line("Z_cat_train has ", Z_cat_train.ncol(), " rows");
      print_line(rows_of, " has ", N, " rows");
      fail("Z_cont_train, Z_cat_train, and " + rows_of + " must have same number of rows!");
    }
    R_cont = Z_cont_train.nrow();
    R_cat = Z_cat_train.nrow();
  } else {
    print_line("Z_cont_train has ", Z_cont_train.ncol(), " rows");
    print_line("Z_cat_train has ", Z_cat_train.ncol(), " rows");
    fail("No continuous or categorical modifiers are available!");
  }
  R = R_cont + R_cat;
}

// Counterpart of parse_modifier_sizes for continuous modifiers that arrive as a list of vectors,
// one per modifier, with their ranges in a 2 x R_cont matrix (lower end in the first row, upper in
// the second). Categorical modifiers still arrive as one transposed matrix.
void parse_modifier_columns(int N, const std::string& rows_of, int& R, int& R_cont, int& R_cat,
                            const Rcpp::List& Z_cont_columns, const Rcpp::NumericMatrix& Z_cont_range,
                            const Rcpp::IntegerMatrix& Z_cat_train) {
  // Tested before the cast, because a list length beyond int's range would not survive the
  // conversion.
  if (Z_cont_columns.size() > INT_MAX) fail("Z_cont_columns has too many modifiers!");
  R_cont = static_cast<int>(Z_cont_columns.size());
  if (Z_cont_range.nrow() != 2 || Z_cont_range.ncol() != R_cont)
    fail("Z_cont_range must have two rows and one column per element of Z_cont_columns!");
  // The shape test above makes Z_cont_range(0, k) and Z_cont_range(1, k) valid for every k in this
  // loop.
  for (int k = 0; k < R_cont; ++k) {
    SEXP column = Z_cont_columns[k];
    // The type must already be double: an integer vector is refused, not converted.
    if (TYPEOF(column) != REALSXP || XLENGTH(column) != N) {
      print_line(rows_of, " has ", N, " rows");
      fail("Z_cont_columns[[" + std::to_string(k + 1) + "]] must be a numeric vector with one " +
           "value per row of " + rows_of + "!");
    }
    const double lo = Z_cont_range(0, k), hi = Z_cont_range(1, k);
    // The width is tested as well as the ends, since two finite numbers can lie too far apart for
    // a double: -1e308 and 1e308 pass the first three tests, but their difference overflows to
    // infinity.
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo) || !std::isfinite(hi - lo))
      fail("Z_cont_range[, " + std::to_string(k + 1) + "] must be two finite numbers, the " +
           "second greater than the first!");
  }
  // Here a categorical matrix of zero or one elements simply means none, so an empty one is
  // accepted as long as there is a continuous modifier.
  R_cat = 0;
  if (Z_cat_train.size() > 1) {
    if (Z_cat_train.ncol() != N) {
      print_line("Z_cat_train has ", Z_cat_train.ncol(), " rows");
      print_line(rows_of, " has ", N, " rows");
      fail("Z_cat_train and " + rows_of + " must have same number of rows!");
    }
    R_cat = Z_cat_train.nrow();
  }
  if (R_cont + R_cat == 0) fail("No continuous or categorical modifiers are available!");
  R = R_cont + R_cat;
}

void check_response(const Rcpp::NumericVector& Y_train, int N) {
  if (Y_train.size() != N)
    fail(
        "Number of observations in Y_train does not match number of rows in matrix of training "
        "X's");
}

// Checks subj_id and ni against each other by recounting. With ni = (2, 1), subj_id = (0, 0, 1)
// passes, and so does (0, 1, 0), as a subject's observations need not be adjacent. A pass also
// implies that ni sums to N.
void check_subjects(const Rcpp::IntegerVector& subj_id, const Rcpp::IntegerVector& ni, int N) {
  const int n = ni.size();
  if (subj_id.size() != N) {
    fail("subj_id must have one entry per training observation (" + std::to_string(N) +
         "), but has " + std::to_string(subj_id.size()));
  }
  std::vector<int> count(n, 0);
  for (int i = 0; i < N; ++i) {
    const int s = subj_id[i];
    // This range test is what keeps the increment of count[s] below inside the vector.
    if (s == NA_INTEGER || s < 0 || s >= n) {
      std::ostringstream msg;
      msg << "subj_id must hold 0-based subject indices below length(ni) = " << n
          << ", but observation " << i + 1 << " has subj_id "
          << (s == NA_INTEGER ? std::string("NA") : std::to_string(s));
      fail(msg.str());
    }
    ++count[s];
  }
  for (int s = 0; s < n; ++s) {
    // NA in ni is a negative integer in R's encoding and a count is never negative, so it always
    // lands here and is printed as NA. A subject with ni of 0 passes if no observation names it.
    if (ni[s] != count[s]) {
      std::ostringstream msg;
      msg << "ni must count the observations of each subject, but ni[" << s + 1 << "] is "
          << (ni[s] == NA_INTEGER ? std::string("NA") : std::to_string(ni[s])) << " while "
          << count[s] << " observations have subj_id " << s;
      fail(msg.str());
    }
  }
}

// Holds the testing matrices to the sizes found in training, so p, R_cont and R_cat must already
// be set. Only N_test is written.
void parse_testing_data(int& N_test, int p, int R_cont, int R_cat, const Rcpp::RObject& X_test,
                        const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test) {
  // NULL has length 0, so it and a one-element placeholder both mean no testing data. The modifier
  // arguments are then not looked at.
  if (Rf_xlength(X_test) <= 1) {
    N_test = 0;
    return;
  }
  const Rcpp::NumericMatrix X(X_test);
  N_test = X.ncol();
  if (X.nrow() != p) {
    print_line("X_train has ", p, " columns", "  X_test has ", X.nrow(), " columns");
    fail("must have same number of covariates in training and testing data!");
  }
  // If training had no continuous modifiers, a matrix supplied here still fails: it has at least
  // one row, while R_cont is 0. Leaving it out is accepted only when R_cont is 0, and the
  // categorical matrix below follows the same rule.
  if (Rf_xlength(Z_cont_test) > 1) {
    const Rcpp::NumericMatrix Zc(Z_cont_test);
    if (Zc.nrow() != R_cont) {
      print_line("Z_cont_train has ", R_cont, " columns", "Z_cont_test has ", Zc.nrow(),
                 " columns");
      fail("must have same number of continuous modifiers in training and testing data!");
    }
    if (Zc.ncol() != N_test) {
      print_line("Z_cont_test has ", Zc.ncol(), " rows");
      print_line("X_test has ", N_test, " rows");
      fail("Z_cont_test and X_test must have same number of rows!");
    }
  } else if (R_cont > 0) {
    fail("Z_cont_test must hold the continuous modifiers of the testing data: the training data "
         "have " + std::to_string(R_cont) + " of them");
  }
  if (Rf_xlength(Z_cat_test) <= 1) {
    if (R_cat > 0)
      fail("Z_cat_test must hold the categorical modifiers of the testing data: the training "
           "data have " + std::to_string(R_cat) + " of them");
    return;
  }
  const Rcpp::IntegerMatrix Zk(Z_cat_test);
  if (Zk.nrow() != R_cat) {
    print_line("Z_cat_train has ", R_cat, " columns", "Z_cat_test has ", Zk.nrow(), " columns");
    fail("must have same number of categorical modifiers in training and testing data!");
  }
  if (Zk.ncol() != N_test) {
    print_line("Z_cat_test has ", Zk.ncol(), " rows");
    print_line("X_test has ", N_test, " rows");
    fail("Z_cat_test and X_test must have same number of rows!");
  }
}

// Leaves one set per continuous modifier. A set stays empty when unif_cuts is nonzero for that
// modifier, and otherwise holds the supplied values in increasing order with repeats merged.
void parse_cutpoints(std::vector<std::set<double>>& cutpoints, int R_cont,
                     const Rcpp::List& cutpoints_list, const Rcpp::LogicalVector& unif_cuts) {
  cutpoints.assign(R_cont, std::set<double>());
  if (cutpoints_list.size() != R_cont || unif_cuts.size() != R_cont) {
    print_line("R_cont = ", R_cont, "  cutpoints_list.size() = ", cutpoints_list.size());
    print_line("  unif_cuts.size() = ", unif_cuts.size());
    fail("cutpoints_list & unif_cuts needs to have length R_cont!");
  }
  for (int j = 0; j < R_cont; ++j) {
    // NA is stored as a nonzero integer, so it skips the list entry just as TRUE does.
    if (unif_cuts[j] != 0) continue;
    const Rcpp::NumericVector values(cutpoints_list[j]);
    if (values.size() < 2) {
      print_line("Only ", values.size(), " cutpoints supplied for variable Z_cont[,", j + 1, "]");
      fail("[parse_cutpoints]: Not enough cutpoints supplied!");
    }
    cutpoints[j].insert(values.begin(), values.end());
  }
}

// Fills cat_levels[j] with the codes of modifier j and K[j] with their number. On return the two
// agree, since a repeated code stops the run. R_cat is only read, although it is passed by
// reference.
void parse_cat_levels(std::vector<std::set<int>>& cat_levels, std::vector<int>& K, int& R_cat,
                      const Rcpp::List& cat_levels_list) {
  cat_levels.assign(R_cat, std::set<int>());
  K.assign(R_cat, 0);
  if (cat_levels_list.size() != R_cat) {
    print_text("R_cat = ", R_cat, "cat_levels_list.size() = ", cat_levels_list.size());
    fail("cat_levels_list must have size equal to R_cat!");
  }
  for (int j = 0; j < R_cat; ++j) {
    const Rcpp::IntegerVector levels(cat_levels_list[j]);
    K[j] = levels.size();
    // Stored trees write level sets as bit masks of floor(K/4) + 1 hex digits, which hold the
    // codes 0 .. 4 floor(K/4) + 3 and nothing else.
    const int highest = 4 * (K[j] / 4) + 3;
    // The bound comes from whole hex digits, not from K - 1. Three levels need one digit and allow
    // codes 0 to 3; four levels get two digits and allow 0 to 7, so the codes 0, 2, 5, 7 are
    // accepted.
    for (int level : levels) {
      if (level == NA_INTEGER || level < 0 || level > highest) {
        std::ostringstream msg;
        msg << "level codes of categorical modifier " << j + 1 << " must lie in 0 .. " << highest
            << " (0-based codes of its " << K[j] << " levels), but "
            << (level == NA_INTEGER ? std::string("NA") : std::to_string(level))
            << " was given";
        fail(msg.str());
      }
    }
    cat_levels[j].insert(levels.begin(), levels.end());
    // K counts the supplied codes, and stored trees give a rule at the top of a tree K levels:
    // a code listed twice would make every such rule look one level short.
    if (static_cast<int>(cat_levels[j].size()) != K[j]) {
      // The sizes show only that some code repeats, so the vector is walked again in its given
      // order to name it. For 0, 1, 1 the set has 2 entries against K = 3, and the third insert
      // fails and reports code 1.
      std::set<int> once;
      for (int level : levels) {
        if (!once.insert(level).second) {
          std::ostringstream msg;
          msg << "cat_levels_list[[" << j + 1 << "]] lists level code " << level
              << " more than once; each level of categorical modifier " << j + 1
              << " must appear once";
          fail(msg.str());
        }
      }
    }
  }
}

// Leaves one edge list per categorical modifier, in the same order as the modifiers.
void parse_graphs(std::vector<edge_list>& edges, int& R_cat, const Rcpp::List& edge_mat_list,
                  const Rcpp::LogicalVector& graph_split) {
  edges.assign(R_cat, edge_list());
  if (edge_mat_list.size() != R_cat) {
    print_line("[parse_graphs]: detected ", R_cat, " categorical variables",
               " edge_mat_list has length ", edge_mat_list.size());
    fail("edge_mat_list must have length equal to R_cat!");
  }
  if (graph_split.size() != R_cat)
    fail("graph_split must have one entry per categorical modifier (" + std::to_string(R_cat) +
         "), but has " + std::to_string(graph_split.size()));
  for (int j = 0; j < R_cat; ++j) {
    // Anything but TRUE, NA included, leaves this modifier's edge list empty, and its entry of
    // edge_mat_list is never read.
    if (graph_split[j] != 1) continue;
    const Rcpp::NumericMatrix edge_mat = edge_mat_list[j];
    parse_edge_mat(edges[j], edge_mat);
  }
}

namespace {
// Converts a matrix entry to a level code by dropping the fraction, so 2.7 becomes 2. The limits
// are one past each end of int because truncation brings values such as 2147483647.5 back into
// range. The test is written as a negated "inside" so that NaN, for which every comparison is
// false, is refused too.
int vertex_code(double value) {
  // Truncation toward zero of a value outside int's range (or NaN) is undefined behaviour.
  if (!(value > static_cast<double>(INT_MIN) - 1.0 && value < static_cast<double>(INT_MAX) + 1.0))
    fail("[parse_edge_mat]: edge matrix vertices must be finite level codes");
  return static_cast<int>(value);
}

// A walk over the level graph takes each edge with probability proportional to its weight: a
// weight of zero cuts the edge without removing it, and a negative or non-finite weight has no
// probability at all.
double edge_weight(double value, int row) {
  // The negated comparison catches NaN and NA along with zero and negatives; infinity is positive
  // and needs the second test.
  if (!(value > 0.0) || !std::isfinite(value)) {
    std::ostringstream msg;
    msg << "[parse_edge_mat]: edge weights must be positive finite numbers, but edge " << row + 1
        << " has weight ";
    // NA is one particular NaN, so it is told apart here to be printed as the user wrote it.
    if (R_IsNA(value)) {
      msg << "NA";
    } else {
      msg << value;
    }
    fail(msg.str());
  }
  return value;
}
}  // namespace

// Replaces `edges` with one edge per matrix row, in row order, so position e in the list is row e
// + 1 in the user's matrix. Self-loops and repeated edges are kept. A matrix without rows gives an
// empty list, but its column count must still be 2 or 3.
void parse_edge_mat(edge_list& edges, const Rcpp::NumericMatrix& m) {
  edges.clear();
  const int rows = m.nrow();
  if (m.ncol() == 3) {
    for (int i = 0; i < rows; ++i)
      edges.push_back({vertex_code(m(i, 0)), vertex_code(m(i, 1)), edge_weight(m(i, 2), i)});
  } else if (m.ncol() == 2) {
    // Equal weights make every spanning tree of the graph equally likely in wilson's draw.
    for (int i = 0; i < rows; ++i) edges.push_back({vertex_code(m(i, 0)), vertex_code(m(i, 1)), 1.0});
  } else {
    fail(
        "[parse_edge_mat]: The matrix edge_mat must have 2 columns (unweighted graph) or 3 "
        "columns (weighted graph)");
  }
}

// Requires every categorical value to be among the level sets built by parse_cat_levels. NA always
// fails, because those sets cannot contain it. With R_cat of 0 neither z_cat nor cat_levels is
// read.
void check_cat_values(const int* z_cat, int R_cat, int N,
                      const std::vector<std::set<int>>& cat_levels, const char* name) {
  for (int i = 0; i < N; ++i) {
    for (int k = 0; k < R_cat; ++k) {
      // Values lie observation by observation: with 3 modifiers, modifier 1 of observation 2 (both
      // 0-based) is at 1 + 3 * 2 = 7. The product is formed in std::size_t because R_cat * i can
      // exceed int's range on large data.
      const int value = z_cat[k + static_cast<std::size_t>(R_cat) * i];
      if (!cat_levels[k].count(value)) {
        std::ostringstream msg;
        msg << name << ": observation " << i + 1 << " has value "
            << (value == NA_INTEGER ? std::string("NA") : std::to_string(value))
            << " for categorical modifier " << k + 1 << ", which is not one of its levels";
        fail(msg.str());
      }
    }
  }
}

namespace {

// Stops at the first NA, NaN or infinity. `rows` is the number of modifiers per observation, which
// turns a flat position back into the user's terms: with rows = 3, e = 7 is observation 3,
// modifier 2. It must be at least 1 because it divides; the callers ensure that with std::max.
void check_finite_modifiers(const double* z, R_xlen_t size, R_xlen_t rows, const char* name) {
  for (R_xlen_t e = 0; e < size; ++e) {
    if (std::isfinite(z[e])) continue;
    std::ostringstream msg;
    msg << name << ": observation " << e / rows + 1 << " has the value "
        << (R_IsNA(z[e]) ? std::string("NA") : std::to_string(z[e])) << " for continuous modifier "
        << e % rows + 1 << "; continuous modifiers must be finite numbers";
    fail(msg.str());
  }
}

}  // namespace

// Checks values, not shapes: arguments of an unexpected type or length are passed over here, and
// mismatched list lengths are what parse_cat_levels and parse_graphs stop on. Nothing is handed
// back to the caller, and the edge lists built below are discarded.
void check_entry_data(const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::RObject& Z_cont_test,
                      const Rcpp::Nullable<Rcpp::List>& cutpoints_list,
                      const Rcpp::Nullable<Rcpp::List>& cat_levels_list,
                      const Rcpp::Nullable<Rcpp::List>& edge_mat_list,
                      const Rcpp::LogicalVector& graph_split, bool walk_between_bridges) {
  check_finite_modifiers(Z_cont_train.begin(), Z_cont_train.size(),
                         std::max(Z_cont_train.nrow(), 1), "Z_cont");
  // REAL may only be applied to a double vector, so NULL and other types are skipped.
  if (TYPEOF(Z_cont_test) == REALSXP && Rf_isMatrix(Z_cont_test))
    check_finite_modifiers(REAL(Z_cont_test), XLENGTH(Z_cont_test),
                           std::max(Rf_nrows(Z_cont_test), 1), "Z_cont_test");

  if (cutpoints_list.isNotNull()) {
    const Rcpp::List cuts(cutpoints_list.get());
    for (R_xlen_t j = 0; j < cuts.size(); ++j) {
      SEXP values = cuts[j];
      if (TYPEOF(values) != REALSXP) continue;
      // Cutpoints end up in a std::set<double>, whose ordering breaks down if a NaN is inserted.
      for (R_xlen_t k = 0; k < XLENGTH(values); ++k)
        if (!std::isfinite(REAL(values)[k]))
          fail("cutpoints_list[[" + std::to_string(j + 1) + "]] holds cutpoint " +
               std::to_string(k + 1) + ", which is not a finite number");
    }
  }

  // The graph checks need both lists, as edges are compared with the levels they join.
  if (edge_mat_list.isNull() || cat_levels_list.isNull()) return;
  const Rcpp::List graphs(edge_mat_list.get()), levels_list(cat_levels_list.get());
  const R_xlen_t R_cat = graph_split.size();
  if (graphs.size() != R_cat || levels_list.size() != R_cat) return;
  for (R_xlen_t j = 0; j < R_cat; ++j) {
    SEXP levels = levels_list[j];
    // graph_split is tested exactly as in parse_graphs, so a graph that will not be used cannot
    // stop the run. INTEGER below needs the levels to be an integer vector.
    if (graph_split[j] != 1 || TYPEOF(levels) != INTSXP || TYPEOF(graphs[j]) != REALSXP ||
        !Rf_isMatrix(graphs[j]))
      continue;
    edge_list edges;
    // Parsing also applies the checks on vertex codes and weights.
    parse_edge_mat(edges, Rcpp::NumericMatrix(graphs[j]));
    const vertex_set vertices(INTEGER(levels), INTEGER(levels) + XLENGTH(levels));
    for (std::size_t e = 0; e < edges.size(); ++e) {
      // Both endpoints must be known levels, which is also the precondition find_bridges places on
      // its edges.
      for (int v : {edges[e].source, edges[e].sink}) {
        if (vertices.count(v)) continue;
        fail("edge " + std::to_string(e + 1) + " of the level graph of categorical modifier " +
             std::to_string(j + 1) + " names level " + std::to_string(v) +
             ", which is not one of the modifier's levels in cat_levels_list");
      }
    }
    // Runs only after every endpoint has been matched to a level. The limit matters just for walks
    // confined to pieces between bridges: weights 1 and 2000 on one cycle are refused, while a
    // bridge may have any positive finite weight, since it is taken without a walk.
    if (walk_between_bridges) check_cycle_weight_ratio(edges, vertices, static_cast<int>(j + 1));
  }
}

}  // namespace quorle
