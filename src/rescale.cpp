// With y standardised as (y - y_mean) / y_sd and covariate k >= 1 as (x_k - x_mean[k]) / x_sd[k],
// the fitted relation y = b0 + sum_k b_k x_k on the original scale has
//   b_k = (y_sd / x_sd[k]) * B_k                                        (k >= 1)
//   b_0 = y_sd * B_0 + y_mean - sum_k (y_sd / x_sd[k]) * x_mean[k] * B_k.
// The intercept is accumulated in a fixed order (scale, shift, then k = 1, 2, ...), which fixes
// the rounding of the result. Entry 0 of x_mean and x_sd belongs to the intercept column and
// is never read.
#include "rescale.h"

#include <string>

#include "diagnostics.h"

namespace quorle {

namespace {

// A result needs an intercept block to start from.
void check_has_coefficients(arma::uword p, const char* name, const char* blocks) {
  if (p == 0)
    fail(std::string(name) + " must hold at least one coefficient (the intercept) in its " +
         blocks + ", but has none");
}

void check_scale_vector(const Rcpp::NumericVector& v, const char* name, arma::uword p) {
  if (p > 1 && static_cast<arma::uword>(v.size()) < p) {
    fail(std::string(name) + " must have one entry per coefficient (" + std::to_string(p) +
         "), but has " + std::to_string(v.size()));
  }
}

// Applies the map to blocks get(0), ..., get(p-1) of `in`, writing the blocks of `out`.
template <typename Block, typename In, typename Out>
void rescale_blocks(const In& in, Out& out, arma::uword p, Block block, double y_mean,
                    double y_sd, const Rcpp::NumericVector& x_mean,
                    const Rcpp::NumericVector& x_sd) {
  block(out, 0) = y_sd * block(in, 0);
  block(out, 0) += y_mean;
  for (arma::uword k = 1; k < p; ++k) {
    const double s = y_sd / x_sd[k];
    block(out, k) = s * block(in, k);
    const double t = (y_sd / x_sd[k]) * x_mean[k];
    block(out, 0) -= t * block(in, k);
  }
}

}  // namespace

arma::cube rescale_beta(const arma::cube& beta_draws, double y_mean, double y_sd,
                        const Rcpp::NumericVector& x_mean, const Rcpp::NumericVector& x_sd) {
  const arma::uword p = beta_draws.n_slices;
  check_has_coefficients(p, "beta_draws", "slices");
  check_scale_vector(x_mean, "x_mean", p);
  check_scale_vector(x_sd, "x_sd", p);
  arma::cube out(beta_draws.n_rows, beta_draws.n_cols, p, arma::fill::zeros);
  // Empty blocks have no memory to view: Armadillo's slice and column views of them would be
  // built on a null pointer.
  if (beta_draws.n_elem == 0) return out;
  auto slice = [](auto& c, arma::uword k) -> decltype(auto) { return c.slice(k); };
  rescale_blocks(beta_draws, out, p, slice, y_mean, y_sd, x_mean, x_sd);
  return out;
}

arma::mat rescale_beta_mean(const arma::mat& beta_mean, double y_mean, double y_sd,
                            const Rcpp::NumericVector& x_mean, const Rcpp::NumericVector& x_sd) {
  const arma::uword p = beta_mean.n_cols;
  check_has_coefficients(p, "beta_mean", "columns");
  check_scale_vector(x_mean, "x_mean", p);
  check_scale_vector(x_sd, "x_sd", p);
  arma::mat out(beta_mean.n_rows, p, arma::fill::zeros);
  if (beta_mean.n_elem == 0) return out;
  auto column = [](auto& m, arma::uword k) -> decltype(auto) { return m.col(k); };
  rescale_blocks(beta_mean, out, p, column, y_mean, y_sd, x_mean, x_sd);
  return out;
}

}  // namespace quorle
