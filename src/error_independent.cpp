// The Gibbs block of independent errors.
#include "error_independent.h"

#include "global_updates.h"

namespace quorle {

void update_error_ind(error_ind_block& block, data_info& di, RNG& gen) {
  refresh_subject_sums(di);
  update_sigma_ind(block.sigma, block.nu, block.lambda, di, gen);
}

}  // namespace quorle
