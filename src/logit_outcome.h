// The chain's block of a binomial outcome under the logit link. The Polya-Gamma step
// (logistic_latent.h) turns each row into a Gaussian observation t_i = kappa_i / omega_i - s_i
// of the trees' fit f_i = sum_j x_ij beta_j(z_i), with precision omega_i and no residual scale
// (s_i the known part of the linear predictor: offset and centre). The trees take per-row
// precisions as a weighted Gaussian regression does, by rows scaled by sqrt(omega_i): the chain
// reads covariates sqrt(omega_i) x_i and residuals sqrt(omega_i) (t_i - f_i) with sigma 1, so a
// leaf's posterior is exactly that of the weighted regression. The scaled covariates live here
// (the chain's covariate pointer is redirected to them) and follow every redraw of the omegas.
#ifndef QUORLE_LOGIT_OUTCOME_H
#define QUORLE_LOGIT_OUTCOME_H

#include <vector>

#include "logistic_latent.h"
#include "model_records.h"
#include "rng.h"

namespace quorle {

struct logit_outcome_block {
  logistic_latent_block pg;   // successes, omegas and working responses kappa_i / omega_i
  std::vector<double> shift;  // s_i
  std::vector<int> trials;    // b_i
  std::vector<double> target; // t_i = kappa_i / omega_i - s_i, what the trees fit
  std::vector<double> root;   // sqrt(omega_i), by which row i of the chain's data is scaled
  std::vector<double> x_raw;  // the covariates as given, covariate j of row i at j + p * i
  std::vector<double> x_scaled;
  std::vector<double> eta;    // scratch: the linear predictor at the last update
  int p = 1;
  // The trees' fit at row i, read off the residual the chain keeps.
  double fit(int i, const data_info& di) const { return target[i] - di.rp[i] / root[i]; }
  double raw_x_at(int i, int j) const { return x_raw[static_cast<std::size_t>(p) * i + j]; }
};

// Reads the outcome (successes), the shifts and the trials (null: one trial per row), keeps the
// covariates di.x points to (null: the intercept alone) and points di.x at the scaled copy. The
// omegas start at their means given a zero fit, so the start consumes no random numbers; the
// residuals are set to the scaled targets. The trees' kept sums of x^2 must be refreshed after.
void start_logit_outcome(logit_outcome_block& block, const double* y, const double* shift,
                         const int* trials, data_info& di);

// Redraws every omega given the trees' fit (row order, one Polya-Gamma draw per row), then the
// targets, the residuals and the scaled covariates with them. The trees' kept sums of x^2 must be
// refreshed after.
void update_logit_outcome(logit_outcome_block& block, data_info& di, RNG& gen);

// Test hook of the joint-distribution checks: replaces the successes by a fresh binomial draw
// given the trees' fit (one uniform per trial, in row order), leaving the rest to the update.
void draw_logit_outcome_data(logit_outcome_block& block, const data_info& di, RNG& gen);

// fit[i] <- 1 / (1 + exp(-(shift[i] + fit[i]))): the probability of a success.
void logit_probabilities(std::vector<double>& fit, const std::vector<double>& shift);

}  // namespace quorle

#endif
