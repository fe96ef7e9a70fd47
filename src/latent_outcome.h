// The Gibbs block of a binary outcome under a probit link. Each observation has a latent
// u_i = shift_i + f_i + e_i with y_i = 1{u_i > 0}, where f_i = sum_j x_ij beta_j(z_i) is the
// trees' fit and shift_i a known part of the mean (offset and centre); the errors have variance
// 1 and, under compound symmetry, correlation rho within a subject. The trees are fitted to
// target_i = u_i - shift_i, so the chain's residuals are the latent errors e_i.
#ifndef QUORLE_LATENT_OUTCOME_H
#define QUORLE_LATENT_OUTCOME_H

#include <vector>

#include "model_records.h"
#include "rng.h"

namespace quorle {

struct latent_outcome_block {
  std::vector<char> y;         // the outcome, 0 or 1
  std::vector<double> shift;   // the known part of each latent mean
  std::vector<double> target;  // u_i - shift_i: the trees' fit plus the latent error
};

// Reads the outcome and the shifts (N each; y must be 0 or 1, shifts finite) and draws the first
// latent values given a zero fit, leaving the residuals at the latent errors.
void start_latent_outcome(latent_outcome_block& block, const double* y, const double* shift,
                          double rho, data_info& di, RNG& gen);

// Redraws every latent value from its truncated normal given y, the fit and the other latent
// errors of its subject (rho = 0: independent errors), one observation at a time in observation
// order; the residuals follow, and the subject sums when rho is not 0.
void update_latent_outcome(latent_outcome_block& block, double rho, data_info& di, RNG& gen);

// The same step with the subjects' shared error terms b held in the chain's state (rho >= 0;
// subject_effects.h): the residuals are then the within-subject errors eps_i = u_i - shift_i -
// f_i - b_s, and given b every latent value is independent of the others, a normal of mean
// shift_i + f_i + b_s and variance 1 - rho truncated by y_i. One truncated normal per
// observation, in observation order; the subject sums are not kept (the terms' block sums).
void update_latent_outcome_given_terms(latent_outcome_block& block, const std::vector<double>& b,
                                       double rho, data_info& di, RNG& gen);

// Test hook of the joint-distribution checks: replaces the latent errors by a fresh draw from
// their model given rho and the outcome by its indicator, so that (u, y) come from their joint
// distribution given the trees and rho.
void draw_latent_outcome_data(latent_outcome_block& block, double rho, data_info& di, RNG& gen);
// The same with the terms b held: the within-subject errors are redrawn independent N(0, 1 -
// rho), one normal per observation, and the outcome follows.
void draw_latent_outcome_data_given_terms(latent_outcome_block& block,
                                          const std::vector<double>& b, double rho, data_info& di,
                                          RNG& gen);

// fit[i] <- Phi(shift[i] + fit[i]): the probability of a 1 given the trees' fit.
void outcome_probabilities(std::vector<double>& fit, const std::vector<double>& shift);

}  // namespace quorle

#endif
