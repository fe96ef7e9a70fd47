// The Gibbs block of independent errors.
#include "error_independent.h"

#include "global_updates.h"

namespace quorle {

bool reads_subject_squares(const data_info& di) {
  return !(di.n == di.N && di.subjects_sorted);
}

void update_error_ind(error_ind_block& block, data_info& di, RNG& gen) {
  if (!reads_subject_squares(di)) {
    // Every observation is its own subject, in order: the subjects' sums of squares are the
    // squared residuals, and adding those in observation order gives the very sum the subjects'
    // sums give, without the pass that makes them (nor the memory that holds them).
    update_sigma_ind_rows(block.sigma, block.nu, block.lambda, di, gen);
    return;
  }
  refresh_subject_sums(di);
  update_sigma_ind(block.sigma, block.nu, block.lambda, di, gen);
}

}  // namespace quorle
