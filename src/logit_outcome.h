// The chain's block of an outcome whose likelihood is logistic in a linear predictor: a binomial
// outcome under the logit link, or a negative-binomial count under the log link (as a logistic
// likelihood in log mu - log r: logistic_latent.h). The Polya-Gamma step turns each row into a
// Gaussian observation t_i of the trees' fit f_i = sum_j x_ij beta_j(z_i) with precision omega_i
// and no residual scale:
//   binomial, y_i successes of b_i trials:  omega_i ~ PG(b_i, s_i + f_i),
//                                           t_i = (y_i - b_i / 2) / omega_i - s_i;
//   negative binomial, count y_i, size r:   omega_i ~ PG(y_i + r, s_i + f_i - log r),
//                                           t_i = (y_i - r) / (2 omega_i) - s_i + log r,
// with s_i the known part of the linear predictor (offset and centre). The trees take per-row
// precisions as a weighted Gaussian regression does, by rows scaled by sqrt(omega_i): the chain
// reads covariates sqrt(omega_i) x_i and residuals sqrt(omega_i) (t_i - f_i) with sigma 1, so a
// leaf's posterior is exactly that of the weighted regression. The scaled covariates live here
// (the chain's covariate pointer is redirected to them) and follow every redraw of the omegas.
//
// The negative binomial's size r has the prior 1 / sqrt(r) ~ half-Cauchy(0, 1) (median r = 1,
// shrinking towards the Poisson limit r -> infinity with a heavy tail). It is redrawn before
// the omegas by a random-walk Metropolis-Hastings step on log r whose target is r's full
// conditional with the omegas integrated out, the negative-binomial likelihood at the trees' fit
// times the prior; the omegas then follow given r. The walk's step is tuned during warm-up only.
#ifndef QUORLE_LOGIT_OUTCOME_H
#define QUORLE_LOGIT_OUTCOME_H

#include <vector>

#include "logistic_latent.h"
#include "model_records.h"
#include "rng.h"

namespace quorle {

struct dispersion_walk {
  double r = 1.0;         // the negative binomial's size
  double step = 0.1;      // the walk's sd on log r
  int proposed = 0, accepted = 0;
};

struct logit_outcome_block {
  bool negbin = false;
  logistic_latent_block pg;   // successes or counts, omegas (binomial: the working responses too)
  std::vector<double> shift;  // s_i
  std::vector<int> trials;    // binomial: b_i
  std::vector<double> target; // t_i, what the trees fit
  std::vector<double> root;   // sqrt(omega_i), by which row i of the chain's data is scaled
  std::vector<double> x_raw;  // the covariates as given, covariate j of row i at j + p * i
  std::vector<double> x_scaled;
  std::vector<double> eta;    // scratch: the trees' fit at the last update
  dispersion_walk size;       // negative binomial only
  int p = 1;
  // The trees' fit at row i, read off the residual the chain keeps.
  double fit(int i, const data_info& di) const { return target[i] - di.rp[i] / root[i]; }
  double raw_x_at(int i, int j) const { return x_raw[static_cast<std::size_t>(p) * i + j]; }
};

// Reads the outcome (successes, or counts when `negbin`), the shifts and the trials (binomial;
// null: one trial per row), keeps the covariates di.x points to (null: the intercept alone) and
// points di.x at the scaled copy. The omegas start at their means given a zero fit (and the
// size r_init), so the start consumes no random numbers; the residuals are set to the scaled
// targets.
void start_logit_outcome(logit_outcome_block& block, const double* y, const double* shift,
                         const int* trials, bool negbin, double r_init, data_info& di);

// The residuals of a zero fit, the scaled targets (after the trees are planted, which set them to
// the response).
void set_logit_residuals(const logit_outcome_block& block, data_info& di);

// Redraws the size (negative binomial; its walk tuned when `tuning`) and every omega given the
// trees' fit (row order, one Polya-Gamma draw per row), then the targets, the residuals and the
// scaled covariates with them. With `redraw_data` (the joint-distribution checks' hook) the
// outcome is first replaced by a fresh draw given the fit and the size. The trees' kept sums of
// x^2 must be refreshed after.
void update_logit_outcome(logit_outcome_block& block, data_info& di, bool tuning,
                          bool redraw_data, RNG& gen);

// fit[i] <- the mean response given the trees' fit: 1 / (1 + exp(-(shift[i] + fit[i]))), the
// probability of a success, or exp(shift[i] + fit[i]), the expected count.
void logit_outcome_means(std::vector<double>& fit, const std::vector<double>& shift, bool negbin);

}  // namespace quorle

#endif
