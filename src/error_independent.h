// The Gibbs block of independent errors: the residual scale sigma, redrawn from its full
// conditional after every sweep over the trees.
#ifndef QUORLE_ERROR_INDEPENDENT_H
#define QUORLE_ERROR_INDEPENDENT_H

#include "model_records.h"
#include "rng.h"

namespace quorle {

struct error_ind_block {
  double sigma = 1.0;
  // Prior: sigma^2 ~ nu lambda / chi^2_nu.
  double nu = 0.0;
  double lambda = 0.0;
};

// Whether sigma's update reads the subjects' sums of squared residuals: unless every observation
// is its own subject, in order, when it sums the squared residuals themselves (the same sum).
bool reads_subject_squares(const data_info& di);

// Draws sigma given the residuals, refreshing their subject sums first where it reads them.
void update_error_ind(error_ind_block& block, data_info& di, RNG& gen);

}  // namespace quorle

#endif
