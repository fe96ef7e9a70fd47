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
// Two forms of W:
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
//   subject, negative rho included.
//
// Place in the sweep: after every coefficient's trees (and the blocks that follow each
// ensemble), before the error block. Any fixed place is a valid Gibbs scan; this one has the
// error block (sigma, rho; the latent outcome) see residuals with the new gamma, and it serves
// the integrated forms: when gamma is drawn with subject terms (or random effects) integrated
// out, their values must not be read again before they are redrawn given the new gamma, which
// the subject-term block does right after sigma and rho (it draws those with the terms
// integrated out too). Drawing gamma with the terms integrated, then the terms given gamma, is
// one joint draw of both, which matters because a constant covariate that is constant within
// subjects (or the intercept) trades its coefficient with the mean of the subjects' terms. The
// registered fits have no constant coefficients, so their chains do not move.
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
  // X_c' diag(weight) X_c (independent form), or X_c' X_c with each subject's S_s (q x n,
  // column-major) and n_s (compound symmetry).
  struct design_cache {
    const double* X = nullptr;
    const double* weight = nullptr;
    const int* subj_id = nullptr;
    int N = -1;
    int n = -1;
    bool compound_symmetry = false;
    std::vector<double> gram;
    std::vector<double> subject_x;
    std::vector<int> count;
  } design;

  // Scratch of an update: A, its factor, b, and the change of gamma.
  std::vector<double> A, L, b, delta, subject_e;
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

// out[i] += x_ci' gamma for the N observations of X (N x q, column-major): the constant part of
// a fit, on the training data or on new data.
void add_constant_part(const constant_coefficients_block& block, const double* X, int N,
                       double* out);

}  // namespace quorle

#endif
