// Updates of the parameters shared by all trees: the residual scale sigma, the within-subject
// correlation rho, and each ensemble's splitting probabilities. All read only the per-subject
// residual sums that the sampler keeps current.
#ifndef QUORLE_GLOBAL_UPDATES_H
#define QUORLE_GLOBAL_UPDATES_H

#include <vector>

#include "model_records.h"
#include "rng.h"

namespace quorle {

// sigma^2 has a scaled inverse chi-square prior with nu degrees of freedom and scale lambda.
void update_sigma_ind(double& sigma, double nu, double lambda, const data_info& di, RNG& gen);
// The same draw with the residual sum of squares summed over the observations in order: equal
// to the above when every observation is its own subject, and needs no subject sums.
void update_sigma_ind_rows(double& sigma, double nu, double lambda, const data_info& di,
                           RNG& gen);
void update_sigma_cs(double& sigma, double rho, double nu, double lambda, const data_info& di,
                     RNG& gen);

// Random-walk Metropolis step for rho (uniform prior on (lower, 1), lower 0 unless a negative
// correlation is allowed) on the logit scale of (rho - lower) / (1 - lower), with a step sd of
// 0.1 or `step`; the second form says whether the proposal was accepted. With lower = 0 the
// arithmetic is exactly that of the plain logit.
void update_rho(double& rho, double sigma, const data_info& di, RNG& gen);
bool update_rho(double& rho, double sigma, const data_info& di, RNG& gen, double step,
                double lower = 0.0);
// The log of rho's full conditional density on that scale, at t (exposed for tests).
double rho_log_target(double t, double sigma, const data_info& di, double lower = 0.0);

// Sum over subjects of the residual quadratic form r_s' C_s(t)^-1 r_s and of log |C_s(t)|, for
// the compound-symmetry correlation matrices C_s(t) = (1 - t) I + t J.
struct cs_residual_forms {
  double quad = 0.0;
  double log_det = 0.0;
};
cs_residual_forms residual_forms_cs(double t, const data_info& di);

// The log density of logit(rho) given the residuals with sigma^2 integrated out against its
// scaled inverse chi-square prior, at rho = t, up to a constant.
double rho_log_marginal(double t, double nu, double lambda, const data_info& di,
                        double lower = 0.0);

// How the error parameters are updated once per sweep. The defaults are the registered
// routines' chain: sigma from its full conditional, then one logit random-walk step of sd 0.1
// for rho.
struct error_update_settings {
  double rho_step = 0.1;            // sd of the logit random walk
  bool adapt_rho_step = false;      // tune rho_step during warm-up, then keep it fixed
  double rho_accept_target = 0.44;  // the usual optimum for a one-dimensional random walk
  int rho_steps = 1;                // random-walk steps per sweep
  bool joint_sigma_rho = false;     // rho with sigma integrated out, then sigma given rho
  double rho_lower = 0.0;           // lower end of rho's uniform prior (at least -1/(n_max - 1))

  bool is_default() const {
    return rho_step == 0.1 && !adapt_rho_step && rho_steps == 1 && !joint_sigma_rho &&
           rho_lower == 0.0;
  }
};

// The rho walk's step as it is tuned, and its acceptance once the step is fixed.
struct rho_walk_state {
  double step = 0.1;
  int adapted = 0;    // proposals used for tuning so far
  long proposed = 0;  // proposals made with the fixed step
  long accepted = 0;
};

// Books one rho proposal: during warm-up it tunes the step (when the settings ask for it);
// afterwards it counts proposals and acceptances at the fixed step.
void record_rho_step(rho_walk_state& walk, bool accepted, const error_update_settings& settings,
                     bool tuning);

// Robbins-Monro tuning of the step on the log scale toward the target acceptance; the gain
// decays so that the step settles.
void tune_rho_step(rho_walk_state& walk, bool accepted, double target);

// One sweep's update of (sigma, rho) under compound symmetry, as `settings` say. During
// warm-up (`tuning`) the step may be tuned; afterwards the kernel is fixed.
void update_sigma_rho(double& sigma, double& rho, double nu, double lambda, const data_info& di,
                      RNG& gen, const error_update_settings& settings, rho_walk_state& walk,
                      bool tuning);

// Replaces the residuals by errors drawn from the model given sigma and rho (rho = 0:
// independent errors) and refreshes the subject sums that are kept. Run after every sweep, this turns the
// chain into a sampler of the joint distribution of parameters and data, whose parameter
// margins must be the prior: the basis of the invariance checks.
void draw_errors(double sigma, double rho, data_info& di, RNG& gen);

// Per subject, the sum and the sum of squares of the residuals, which the error-model updates
// read; recomputed in observation order, each only where it is kept.
void refresh_subject_sums(data_info& di);

// theta | u ~ Dirichlet(u / (1 - u)) with u ~ Beta(a_u, b_u); redraws theta from its full
// conditional and u by an independence step from its prior.
void update_theta_u(std::vector<double>& theta, double& u, const std::vector<int>& var_count, int R,
                    double a_u, double b_u, RNG& gen);

}  // namespace quorle

#endif
