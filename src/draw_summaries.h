// What the R interface's fits keep of every kept draw besides (or instead of) the per-draw
// arrays: each coefficient's average over the training observations, the fits at a few
// monitored training observations (for convergence diagnostics), and per observation the sum of
// squared deviations of the coefficients and fits from their running means (so that pointwise
// posterior standard deviations need no stored draws). None of it changes the chain.
#ifndef QUORLE_DRAW_SUMMARIES_H
#define QUORLE_DRAW_SUMMARIES_H

#include <RcppArmadillo.h>

#include <utility>
#include <vector>

namespace quorle {

// Running moments of one data set: beta (observation-major, i * p + j, after the transform)
// and fit.
struct pointwise_moments {
  int N = 0;
  std::vector<double> beta_mean, fit_mean;
  Rcpp::NumericVector beta_ssd, fit_ssd;  // N x p and N x 1, R arrays filled in place
};

struct draw_summaries {
  int p = 0;
  int nd = 0;
  // p x p, column-major: the moments are those of transform * beta(z_i), so that coefficients
  // on another scale (an affine map of these) get their moments without cross products.
  std::vector<double> transform;
  std::vector<int> monitor_rows;
  Rcpp::NumericVector coef_average;  // nd x p
  // nd x p: each coefficient's standard deviation over the training observations, after the
  // transform (an affine map's constant does not change it).
  Rcpp::NumericVector coef_spread;
  Rcpp::NumericVector monitor_fit;   // nd x monitored rows
  pointwise_moments train, test;
};

// The coefficients of one data set as the chain holds them: coefficient j of observation i at
// beta[j * stride + i].
struct coefficient_columns {
  const double* beta = nullptr;
  std::size_t stride = 0;
  double at(int i, int j) const { return beta[stride * j + i]; }
};

// Checks the settings against the data's sizes and allocates the results. An empty transform
// means the identity.
void start_draw_summaries(draw_summaries& s, int nd, int p, int N, int N_test,
                          const std::vector<int>& monitor_rows,
                          const std::vector<double>& transform);

// Records kept draw d from the coefficients and fits of both data sets.
void record_draw_summaries(draw_summaries& s, int d, const coefficient_columns& beta_train,
                           const std::vector<double>& fit_train,
                           const coefficient_columns& beta_test,
                           const std::vector<double>& fit_test);

// Appends the named results ("coef_average", "coef_spread", "monitor_fit", "beta_train_ssd", "fit_train_ssd"
// and, with testing data, "beta_test_ssd", "fit_test_ssd"); they stay protected by `s`.
void append_draw_summaries(std::vector<std::pair<const char*, SEXP>>& out,
                           const draw_summaries& s);

}  // namespace quorle

#endif
