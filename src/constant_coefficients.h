// The Gibbs block of constant coefficients: covariates whose coefficients do not vary with the
// modifiers, y_i = x_ci' gamma + sum_j x_ij beta_j(z_i) + e_i, with gamma (q entries) a priori
// N(m0, P0^-1). Drawn in one block from its conjugate normal full conditional given everything
// else: the trees, the error parameters and, in the chains that hold them, the random effects.
//
// The full conditional. Let e be the chain's residuals (the response minus the whole fit, the
// constant part X_c gamma included) and r = e + X_c gamma the partial residual that excludes the
// constant part. Given the rest, r = X_c gamma + eps with eps ~ N(0, W^-1) for the errors'
// precision W, so
//   log p(gamma | .) = -(r - X_c gamma)' W (r - X_c gamma) / 2 - (gamma - m0)' P0 (gamma - m0) / 2
//                    = -gamma' A gamma / 2 + gamma' b + const,
//   A = X_c' W X_c + P0,   b = X_c' W r + P0 m0 = X_c' W e + (X_c' W X_c) gamma + P0 m0,
// that is gamma | . ~ N(A^-1 b, A^-1). The second form of b needs no pass to put the constant
// part back into the residuals. With A = L L' (Cholesky) and z a vector of q standard normals,
// A^-1 b + L'^-1 z has exactly that law (its covariance is L'^-1 L^-1 = A^-1). The residuals then
// become e - X_c (gamma_new - gamma_old): the old part goes back in, the new one out.
//
// Three forms of W:
// - independent errors (`_ind`): W = diag(w_i), w_i = precision * weight_i. The chain's
//   precision is 1 / sigma^2 (user weights in weight_i), 1 for a latent family whose mixing
//   variables omega_i are the weights, and 1 / (sigma^2 (1 - rho)) under compound symmetry with
//   the subjects' shared error terms held in the state (the residuals then exclude them);
// - compound symmetry with the subject terms integrated out (`_cs`): subject s's block of W is
//   (1 / (sigma^2 (1 - rho))) (I - c_s 1 1'), c_s = rho / (1 + (n_s - 1) rho), so with
//   S_s = sum of x_ci and E_s = sum of e_i over the subject's observations
//     X_c' W X_c = (X_c' X_c - sum_s c_s S_s S_s') / (sigma^2 (1 - rho)),
//     X_c' W e   = (X_c' e   - sum_s c_s S_s E_s ) / (sigma^2 (1 - rho)),
//   valid whenever every block is positive definite: rho < 1 and 1 + (n_s - 1) rho > 0 for every
//   subject, negative rho included;
// - one grouping factor's random effects integrated out (`_re`): level l's effects b_l ~
//   N(0, Sigma) add W_l b_l to its observations' means, and the errors are independent with
//   precision D = precision * diag(weight). By Woodbury, level l's block of W is
//   D_l - D_l W_l M_l^-1 W_l' D_l with M_l = Sigma^-1 + W_l' D_l W_l, so with K_l = W_l' D_l X_cl
//     X_c' W X_c = X_c' D X_c - sum_l K_l' M_l^-1 K_l,
//     X_c' W r   = X_c' D r   - sum_l K_l' M_l^-1 W_l' D_l r_l,
//   where r = e + X_c gamma + W b puts the random part back (the chain's residuals exclude it).
//   Compound symmetry with rho >= 0 is the random intercept with Sigma = sigma^2 rho and
//   precision 1 / (sigma^2 (1 - rho)). With several grouping factors the levels no longer give
//   a block-diagonal W: draw gamma given all effects (the `_ind` form), or integrate one factor.
//
// Place in the sweep: after every coefficient's trees (and the blocks that follow each
// ensemble) and after the latent outcome of a binary family, before the random effects and the
// error block. Any fixed place is a valid Gibbs scan; this one is chosen for three reasons.
// The blocks after it (sigma, rho; the random effects) see residuals with the new gamma. The
// integrated forms need it: gamma drawn with the random effects (or the subjects' shared
// terms) integrated out, followed by the block that draws those effects given gamma, is one
// joint draw of both, provided nothing reads the old effects in between; the random-effects
// block (its covariance with the effects integrated out, then the effects) and the subject-term
// block (sigma and rho with the terms integrated out, then the terms) are such blocks. So the
// `_re` form goes right before the first; in the chain that holds the subjects' terms, the same
// `_re` form with the all-ones column, Sigma = sigma^2 rho, precision 1 / (sigma^2 (1 - rho))
// and the terms as b (it puts them back) goes right before the second; and the `_cs` form,
// whose residuals hold no terms, before the compound-symmetry error block. That joint draw is
// what makes the block mix: a constant covariate that is also a random-effect column (the
// intercept, a random slope) trades its coefficient with the mean of the levels' effects, which
// alternating gamma given the effects and the effects given gamma moves only slowly when the
// levels are few. The latent outcome goes first because its draw reads the whole fit (the
// target minus the residuals, constant part included) and sets the residuals this block reads.
// The registered fits have no constant coefficients, so their chains do not move.
//
// Random numbers: q standard normals (R's normal generator), in coefficient order, per update;
// q = 0 draws nothing.
#ifndef QUORLE_CONSTANT_COEFFICIENTS_H
#define QUORLE_CONSTANT_COEFFICIENTS_H

#include <vector>

#include "model_records.h"
#include "rng.h"

namespace quorle {

// The constant covariates of the training data and the weights of their observations.
struct constant_covariates {
  const double* X = nullptr;       // N x q, column-major: covariate k of observation i at i + N k
  const double* weight = nullptr;  // N entries (independent form; null: every weight 1)
  // The weights are the same at every update (user weights, none): X_c' diag(weight) X_c is then
  // computed once. Latent families' omega change every iteration and must clear it.
  bool weights_fixed = true;
};

struct constant_coefficients_block {
  int q = 0;
  std::vector<double> gamma;
  std::vector<double> prior_mean;       // m0
  std::vector<double> prior_precision;  // P0, q x q column-major, symmetric positive semi-definite
  std::vector<double> prior_term;       // P0 m0

  // What depends on the data only, kept between updates while the data it was made from stay:
  // X_c' diag(weight) X_c (independent form and random effects), X_c' X_c with each subject's
  // S_s (q x n, column-major) and n_s (compound symmetry), and each level's W_l' diag(weight) W_l
  // and W_l' diag(weight) X_cl (random effects).
  struct design_cache {
    int form = -1;  // 0 independent, 1 compound symmetry, 2 random effects
    const double* X = nullptr;
    const double* weight = nullptr;
    const int* groups = nullptr;  // subjects or levels
    const double* W = nullptr;
    int N = -1;
    int n = -1;   // subjects or levels
    int rq = -1;  // random-effect columns
    std::vector<double> gram;
    std::vector<double> subject_x;
    std::vector<int> count;
    std::vector<double> wdw, wdx;
  } design;

  // Scratch of an update: A, its factor, b, the change of gamma, and per subject or level its
  // residual sums.
  std::vector<double> A, L, b, delta, subject_e, level_r, full_r;
};

// Sets the prior (mean q entries, precision q x q column-major; a flat prior is a zero
// precision), checks it, and starts gamma at `initial` (q entries) or, when that is null, at the
// prior mean; the constant part X_c gamma is taken out of di.rp (and of its subject sums).
void start_constant_coefficients(constant_coefficients_block& block,
                                 const std::vector<double>& prior_mean,
                                 const std::vector<double>& prior_precision,
                                 const constant_covariates& cov, data_info& di,
                                 const std::vector<double>* initial = nullptr);

// Draws gamma from its full conditional under independent errors of precision
// precision * weight_i. di.rp holds the residuals with the constant part out, before and after;
// the subject sums di.r_sum and di.r2_sum, where kept, follow.
void update_constant_coefficients_ind(constant_coefficients_block& block,
                                      const constant_covariates& cov, double precision,
                                      data_info& di, RNG& gen);

// The same draw under compound-symmetry errors (sd sigma, correlation rho within the subjects of
// di.subj_id) with the subjects' shared terms integrated out; the weights are not read.
void update_constant_coefficients_cs(constant_coefficients_block& block,
                                     const constant_covariates& cov, double sigma, double rho,
                                     data_info& di, RNG& gen);

// One grouping factor's random effects, as the integrated form reads them.
struct constant_random_view {
  int q = 0;                      // random-effect columns
  int L = 0;                      // levels
  const int* level = nullptr;     // level of each observation, 0-based (N entries)
  const double* W = nullptr;      // column k of observation i at k + q * i
  const double* Sigma = nullptr;  // the effects' covariance, q x q column-major
  const double* b = nullptr;      // level l's current effects at l * q + k
};

// The same draw with the factor's effects integrated out, under independent errors of precision
// precision * weight_i. di.rp excludes the random part W b before and after; the effects are
// left as they are, and the chain must redraw them (given the new gamma) before any block reads
// them: the random-effects block, right after this one.
void update_constant_coefficients_re(constant_coefficients_block& block,
                                     const constant_covariates& cov, double precision,
                                     const constant_random_view& re, data_info& di, RNG& gen);

struct chain_state;

// The block in a chain: the form its error model and random effects call for (see above): with
// one grouping factor, its effects integrated out; with the subjects' shared terms, those;
// under compound symmetry without them, the subjects' correlation; otherwise (independent
// errors, a probit model's latent errors, several grouping factors) given everything else. Off
// (and drawing nothing) without constant coefficients.
void update_constant_part(chain_state& s, RNG& gen);

// out[i] += x_ci' gamma for the N observations of X (N x q, column-major): the constant part of
// a fit, on the training data or on new data.
void add_constant_part(const constant_coefficients_block& block, const double* X, int N,
                       double* out);

}  // namespace quorle

#endif
