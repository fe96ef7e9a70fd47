// Prediction from stored trees: each draw's ensembles are rebuilt from text, one coefficient at
// a time (so at most M trees are alive), and evaluated at every new observation.
#include "predict.h"

#include <string>
#include <vector>

#include "diagnostics.h"
#include "model_records.h"
#include "suff_stat.h"
#include "tree.h"
#include "tree_text.h"

namespace quorle {

namespace {

[[noreturn]] void bad_level(const data_info& di, int i, int k, const stored_levels* modifier) {
  const int code = di.z_cat_row(i)[k];
  std::string message = "Z_cat: observation " + std::to_string(i + 1) + " has level code " +
                        (code == NA_INTEGER ? std::string("NA") : std::to_string(code)) +
                        " for categorical modifier " + std::to_string(k + 1);
  if (modifier) {
    message += ", which is not one of the " + std::to_string(modifier->levels.size()) +
               " levels that the stored trees split";
  } else {
    message += "; level codes must be the 0-based codes of the modifier's levels";
  }
  fail(message);
}

}  // namespace

Rcpp::NumericVector predict_quorle(const Rcpp::List& tree_draws, int p, int M,
                                   const Rcpp::NumericMatrix& Z_cont,
                                   const Rcpp::IntegerMatrix& Z_cat, bool verbose) {
  if (p < 0) fail("p must not be negative, but is " + std::to_string(p));
  if (M < 0) fail("M must not be negative, but is " + std::to_string(M));

  int R_cont = 0, R_cat = 0, n = 0;
  if (Z_cont.size() > 1 && Z_cat.size() == 1) {
    R_cont = Z_cont.nrow();
    n = Z_cont.ncol();
  } else if (Z_cont.size() == 1 && Z_cat.size() > 1) {
    R_cat = Z_cat.nrow();
    n = Z_cat.ncol();
  } else if (Z_cont.size() < 2 || Z_cat.size() < 2) {
    fail("No modifiers supplied. Nothing to predict!");
  } else {
    if (Z_cont.ncol() != Z_cat.ncol()) {
      print_line("Z_cont has ", Z_cont.ncol(), " rows");
      print_line("Z_cat has ", Z_cat.ncol(), " rows");
      fail("[predict_quorle]: Z_cont and Z_cat must have same number of rows!");
    }
    R_cont = Z_cont.nrow();
    R_cat = Z_cat.nrow();
    n = Z_cont.ncol();
  }

  data_info di;
  di.N = n;
  di.p = p;
  di.R_cont = R_cont;
  di.R_cat = R_cat;
  di.R = R_cont + R_cat;
  di.z_cont = R_cont > 0 ? Z_cont.begin() : nullptr;
  di.z_cat = R_cat > 0 ? Z_cat.begin() : nullptr;

  // One reader for the whole call: the trees of all draws and coefficients must agree on the
  // levels of each categorical modifier.
  stored_tree_reader reader(R_cont, R_cat);
  const int nd = tree_draws.size();
  if (verbose) print_line("nd = ", nd, "M = ", M);

  // A level code outside the modifier's levels would reach a rule that sends it nowhere and
  // come out as NaN, as if the trees had nothing to say: refused instead. NA and negative codes
  // are refused at once; codes above the levels once the trees have shown which levels a
  // modifier has (a modifier that no tree splits routes nothing).
  for (int i = 0; i < n && R_cat > 0; ++i)
    for (int k = 0; k < R_cat; ++k)
      if (di.z_cat_row(i)[k] == NA_INTEGER || di.z_cat_row(i)[k] < 0) bad_level(di, i, k, nullptr);
  std::vector<char> levels_checked(R_cat, 0);

  std::vector<double> fit(n, 0.0);
  Rcpp::NumericVector result = zero_array(
      {nd, n, p}, "the predicted coefficients (draws x observations x coefficients)");
  // Progress every tenth of the draws; with fewer than ten draws, at every draw.
  const int step = nd / 10;
  interrupt_clock clock;
  for (int d = 0; d < nd; ++d) {
    if (verbose && (step == 0 || d % step == 0)) {
      print_line(" Iteration: ", d, " of ", nd);
      check_interrupt();
    }
    const Rcpp::List ensembles(Rcpp::RObject(tree_draws[d]));
    if (ensembles.size() != p) {
      print_line(" iter = ", d, " found ", ensembles.size(), " ensembles.");
      print_line(" Expected ", p, " ensembles.");
      fail("Unexpected number of tree ensembles detected.");
    }
    for (int j = 0; j < p; ++j) {
      const Rcpp::CharacterVector strings(Rcpp::RObject(ensembles[j]));
      if (strings.size() != M) {
        print_line(" iter = ", d, " j = ", j, " # tree strings = ", strings.size());
        fail("Unexpeted number of tree strings!");
      }
      std::vector<tree> trees(M);
      for (int m = 0; m < M; ++m) {
        if (strings[m] == NA_STRING) fail("a stored tree string is NA");
        reader.read(trees[m], std::string(strings[m]));
      }
      for (const auto& [k, modifier] : reader.levels()) {
        if (levels_checked[k]) continue;
        levels_checked[k] = 1;
        for (int i = 0; i < n; ++i)
          if (!modifier.levels.count(di.z_cat_row(i)[k])) bad_level(di, i, k, &modifier);
      }
      fit_ensemble(fit, trees, di);
      clock.poll();
      for (int i = 0; i < n; ++i)
        result[d + static_cast<R_xlen_t>(nd) * i + static_cast<R_xlen_t>(nd) * n * j] = fit[i];
    }
  }
  return result;
}

}  // namespace quorle
