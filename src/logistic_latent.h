// The Gibbs block of a binomial outcome under the logit link, by Polya-Gamma augmentation
// (Polson, Scott and Windle, 2013). Row i has y_i successes in b_i trials and linear predictor
// eta_i; with kappa_i = y_i - b_i / 2 its likelihood is
//   (e^eta)^y / (1 + e^eta)^b = 2^-b exp(kappa eta) E[exp(-omega eta^2 / 2)],  omega ~ PG(b, 0),
// so that, given omega_i, it is proportional in eta_i to exp(-omega_i (kappa_i / omega_i -
// eta_i)^2 / 2): a Gaussian observation kappa_i / omega_i of eta_i with precision omega_i (no
// residual scale). Given eta, omega_i is PG(b_i, eta_i), independently over rows. The trees then
// fit the working response kappa_i / omega_i (less the known part of eta_i) with precision weights
// omega_i, and this block redraws the omegas after them.
//
// The negative binomial in the same form, for later. A count y_i of successes before the r-th
// failure, P(y) = Gamma(y + r) / (Gamma(r) y!) p^y (1 - p)^r with logit(p) = eta, is
// (e^eta)^y / (1 + e^eta)^(y + r) in eta up to a constant: b_i = y_i + r and kappa_i = y_i - b_i
// / 2 = (y_i - r) / 2. Its mean is mu_i = r e^eta, so with a model for log mu_i the linear
// predictor passed here is log mu_i - log r. b_i then moves with r, and the draw here needs it
// whole (a real r needs a Polya-Gamma draw of real shape).
#ifndef QUORLE_LOGISTIC_LATENT_H
#define QUORLE_LOGISTIC_LATENT_H

#include <cstddef>
#include <vector>

#include "rng.h"

namespace quorle {

// What the block reads of the chain at each update: per row the linear predictor (the trees' fit
// and any known part such as an offset) and the number of trials b_i.
struct logistic_view {
  std::size_t N = 0;
  const double* eta = nullptr;
  const int* trials = nullptr;
};

struct logistic_latent_block {
  std::vector<double> y;        // successes per row, a whole number from 0 to b_i
  std::vector<double> omega;    // the latent precisions, the trees' weights
  std::vector<double> working;  // kappa_i / omega_i, the trees' working response
};

// Reads the outcome (N successes; each a whole number from 0 to its row's trials, trials at least
// 1, eta finite) and sets each omega_i to its conditional mean given eta_i, without drawing: a
// starting point of the weighted regression that consumes no random numbers.
void start_logistic_latent(logistic_latent_block& block, const double* y, const logistic_view& v);

// Redraws omega_i ~ PG(b_i, eta_i) for every row in row order (the exact sum of b_i draws of
// PG(1, eta_i) below 50 trials, the three-cumulant gamma from there: polya_gamma.h) and the
// working response with it. Fails, naming the row, on an eta that is not finite or trials
// below 1 (the successes are checked again against trials, which the negative binomial's r moves).
void update_logistic_latent(logistic_latent_block& block, const logistic_view& v, RNG& gen);

}  // namespace quorle

#endif
