// The Gibbs block of compound-symmetry errors: sigma and the within-subject correlation rho,
// redrawn after every sweep over the trees from the per-subject residual sums. In a probit model
// the latent errors have variance 1, so sigma stays fixed and only rho moves.
#ifndef QUORLE_ERROR_COMPOUND_SYMMETRY_H
#define QUORLE_ERROR_COMPOUND_SYMMETRY_H

#include "global_updates.h"
#include "model_records.h"
#include "rng.h"

namespace quorle {

struct error_cs_block {
  double sigma = 1.0;
  double rho = 0.0;
  bool sigma_fixed = false;  // latent errors of a probit model: sigma is 1, not a parameter
  double nu = 0.0;           // prior of sigma^2: nu lambda / chi^2_nu
  double lambda = 0.0;
  error_update_settings settings;
  rho_walk_state walk;
};

// Refreshes the per-subject residual sums, then updates (sigma, rho) as the settings say; during
// warm-up (`tuning`) the rho walk's step may be tuned.
void update_error_cs(error_cs_block& block, data_info& di, RNG& gen, bool tuning);

}  // namespace quorle

#endif
