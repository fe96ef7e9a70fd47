// Coefficient draws and means carried from the standardised scale of the fit back to the
// scale of the original response and covariates.
#ifndef QUORLE_RESCALE_H
#define QUORLE_RESCALE_H

#include <RcppArmadillo.h>

namespace quorle {

arma::cube rescale_beta(const arma::cube& beta_draws, double y_mean, double y_sd,
                        const Rcpp::NumericVector& x_mean, const Rcpp::NumericVector& x_sd);

arma::mat rescale_beta_mean(const arma::mat& beta_mean, double y_mean, double y_sd,
                            const Rcpp::NumericVector& x_mean, const Rcpp::NumericVector& x_sd);

}  // namespace quorle

#endif
