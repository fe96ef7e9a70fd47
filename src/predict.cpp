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

  std::vector<double> fit(n, 0.0);
  Rcpp::NumericVector result = zero_array({nd, n, p});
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
      fit_ensemble(fit, trees, di);
      clock.poll();
      for (int i = 0; i < n; ++i)
        result[d + static_cast<R_xlen_t>(nd) * i + static_cast<R_xlen_t>(nd) * n * j] = fit[i];
    }
  }
  return result;
}

}  // namespace quorle
