// The Gibbs block of compound-symmetry errors.
#include "error_compound_symmetry.h"

#include "diagnostics.h"

namespace quorle {

// With the default settings, update_sigma_rho draws sigma from its full conditional and then
// takes one logit-walk step of sd 0.1 for rho: the registered routines' kernel. With sigma fixed
// at 1 (probit), the rho steps target rho's full conditional given sigma = 1, with the same
// step tuning as the Gaussian conditional update.
void update_error_cs(error_cs_block& block, data_info& di, RNG& gen, bool tuning) {
  refresh_subject_sums(di);
  if (!block.sigma_fixed) {
    update_sigma_rho(block.sigma, block.rho, block.nu, block.lambda, di, gen, block.settings,
                     block.walk, tuning);
    return;
  }
  // As in update_sigma_rho: the steps may be many, and each passes over every subject.
  interrupt_clock clock;
  for (int k = 0; k < block.settings.rho_steps; ++k) {
    clock.poll();
    const bool accepted =
        update_rho(block.rho, 1.0, di, gen, block.walk.step, block.settings.rho_lower);
    record_rho_step(block.walk, accepted, block.settings, tuning);
  }
}

}  // namespace quorle
