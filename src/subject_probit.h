// The probability of one subject's binary outcomes under a probit model with equicorrelated
// latent errors, for the R interface's log_lik(). With latent errors sqrt(rho) b + sqrt(1 - rho)
// e_i (b and e_i independent standard normals) it is the one-dimensional integral
//   int phi(b) prod_i Phi(s_i (eta_i + sqrt(rho) b) / sqrt(1 - rho)) db,
// s_i = +1 for an outcome of 1 and -1 for 0.
#ifndef QUORLE_SUBJECT_PROBIT_H
#define QUORLE_SUBJECT_PROBIT_H

#include <RcppArmadillo.h>

#include "diagnostics.h"

namespace quorle {

// log Phi(x) for every x, to a few units in the last place down to x = -37 and to 1e-13
// relative below, where Phi underflows.
double log_normal_cdf(double x);

// The log of the integral above for the m outcomes with signed linear predictors s_i eta_i
// (`signed_eta`) and signs s_i, 0 <= rho < 1. `nodes`, when given, receives the number of
// integrand evaluations; `clock`, when given, is polled while the rule runs.
double log_subject_probability(const double* signed_eta, const double* sign, int m, double rho,
                               int* nodes = nullptr, interrupt_clock* clock = nullptr);

// For every draw (row of `eta`, draws x observations) and subject, the log probability of the
// subject's outcomes. `sign` is s_i per observation, `subject` the 0-based subject of each
// observation (0 .. n_subjects - 1), `rho` one value per draw. Returns draws x subjects.
Rcpp::NumericMatrix binary_subject_log_lik(const Rcpp::NumericMatrix& eta,
                                           const Rcpp::NumericVector& sign,
                                           const Rcpp::IntegerVector& subject,
                                           const Rcpp::NumericVector& rho, int n_subjects);

}  // namespace quorle

#endif
