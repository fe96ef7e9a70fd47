// The Gibbs blocks of random effects. Grouping factor g has L_g levels and q_g random-effect
// columns w_i (an intercept, slopes); level l's effects b_l ~ N(0, Sigma_g) independently, and
// observation i's mean gains w_i' b_{l(i)}. The chain's residuals exclude the random part, so
// the trees and the error model see the response with it removed. After the error-free blocks
// of a sweep, every level's b is drawn from its normal full conditional, then Sigma_g from its
// inverse-Wishart full conditional (prior IW(nu0, S0)).
#ifndef QUORLE_RANDOM_EFFECTS_H
#define QUORLE_RANDOM_EFFECTS_H

#include <vector>

#include "model_records.h"
#include "rng.h"
#include "tree.h"

namespace quorle {

struct chain_state;

struct random_factor {
  int q = 0;                // random-effect columns
  int L = 0;                // levels
  std::vector<int> level;   // level of each observation, 0-based (N entries)
  // Column k of observation rows[j] at j * q + k: in level order (as given: observation i's at
  // i * q + k, reordered by start_random_factor), so that a level's columns are read together.
  std::vector<double> w;
  double nu0 = 0.0;         // prior degrees of freedom of Sigma
  std::vector<double> S0;   // prior scale matrix of Sigma (q x q, column-major)
  // The observations of level l: rows[start[l]] .. rows[start[l + 1] - 1]; row_level[k] is the
  // level of rows[k].
  std::vector<int> start, rows, row_level;
  // Per level: W_l'W_l (q x q, column-major, lower triangle filled; fixed by the data) and
  // W_l'r_l with r the residuals with the level's effect put back (refreshed every iteration).
  std::vector<double> G, h;
  std::vector<double> b;      // level l's effects at l * q + k
  std::vector<double> change;  // scratch: each level's change of b in the last draw
  std::vector<double> Sigma;  // q x q, column-major
  // Column k of w is sum_j centre[j + p * k] x_ij for every observation, exactly, when that
  // column of `centre` (p x q) is finite; such a column can trade its mean over the levels with
  // the coefficient functions (see centre_random_effects). Empty when no column can.
  std::vector<double> centre;
  // Each column's factor from the chain's scale to the one its kept draws are reported on.
  std::vector<double> report_scale;
  // The random walk of Sigma with the effects integrated out (see update_random_effects), one
  // coordinate of the log-Cholesky factor at a time (entry a + q * c, a >= c): each one's step,
  // tuned during warm-up, and its proposals and acceptances since the last tuning.
  std::vector<double> walk_step;
  // The closed forms' per-level terms (one and two columns): the walk's (G's set once, h's each
  // iteration) and the effects' factors (scratch).
  std::vector<double> walk_terms, draw_terms;
  std::vector<int> walk_proposed, walk_accepted;
};

struct random_effects_block {
  std::vector<random_factor> factors;
};

// Checks one factor's inputs against N observations (levels in range, finite columns, a
// positive-definite prior scale, nu0 > q - 1), indexes its levels and starts b at 0 and Sigma
// at the prior's S0 / nu0. `name` labels the messages.
void start_random_factor(random_factor& f, int N, const std::string& name);

// Per factor: Metropolis steps for Sigma with every b integrated out, then every level's b
// given Sigma, the residuals and sigma, then Sigma given b. The first two together draw
// (Sigma, b) jointly; the steps matter when Sigma and b are strongly dependent a posteriori
// (few levels, a weakly identified component), where the last step alone moves Sigma slowly.
// During warm-up the walk's steps are tuned towards an acceptance rate of 0.44. The residuals are
// kept equal to the response minus the trees' fit minus the random part.
void update_random_effects(random_effects_block& block, double sigma, data_info& di, RNG& gen,
                           bool warm_up = false);

// For every column k of every factor that the covariates represent (see random_factor::centre):
// one exact Gibbs draw along the direction that moves every level's effect b_lk by -d and each
// coefficient function beta_j by centre[j, k] * d (each of its M trees' leaves by a 1/M share),
// which leaves every observation's mean, and so the likelihood and the residuals, unchanged.
// Without it the random effects' mean over the levels and the coefficient functions trade only
// through their separate full conditionals, slowly when the levels are few. `ensembles[j]`
// holds coefficient j's trees, `pi[j]` their leaf prior; `shift[j]` gains the change of
// beta_j (everywhere the same).
void centre_random_effects(random_effects_block& block, const std::vector<std::vector<tree*>>& ensembles,
                           const std::vector<tree_prior_info>& pi, std::vector<double>& shift,
                           RNG& gen);

// Adds each observation's random part w_i' b (all grouping factors) to fit (N entries).
void add_random_part(const random_effects_block& block, std::vector<double>& fit);

// One draw from IW(nu, Psi) (q x q, column-major), by Bartlett's decomposition of the Wishart
// precision: chi-square variates on the diagonal, then normals below it, row by row.
std::vector<double> draw_inverse_wishart(double nu, const std::vector<double>& Psi, int q,
                                         RNG& gen);

// In the chain, after the latent outcome and before the error model (the residuals it leaves
// exclude the random part, which the error model then sees removed): per factor the walk, the
// levels and the covariance, given the trees' sigma; then the trade of the effects' mean with
// the coefficient functions (the residuals do not change), whose shift the coefficient values
// summed in the sweep take too.
void update_random_effects(random_effects_block& block, chain_state& chain, bool warm_up,
                           RNG& gen);

}  // namespace quorle

#endif
