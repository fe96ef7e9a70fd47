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
void update_sigma_cs(double& sigma, double rho, double nu, double lambda, const data_info& di,
                     RNG& gen);

// Random-walk Metropolis step for rho (uniform prior on (0, 1)) on the logit scale.
void update_rho(double& rho, double sigma, const data_info& di, RNG& gen);
// The log of rho's full conditional density on the logit scale, at t (exposed for tests).
double rho_log_target(double t, double sigma, const data_info& di);

// theta | u ~ Dirichlet(u / (1 - u)) with u ~ Beta(a_u, b_u); redraws theta from its full
// conditional and u by an independence step from its prior.
void update_theta_u(std::vector<double>& theta, double& u, const std::vector<int>& var_count,
                    int R, double a_u, double b_u, RNG& gen);

}  // namespace quorle

#endif
