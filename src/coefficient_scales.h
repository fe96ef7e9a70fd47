// The Gibbs block of learnt coefficient scales. Each coefficient j's leaf values are
// N(mu0_j, tau_j^2) a priori; with learnt scales tau_j has a half-Cauchy prior with scale A_j
// (its prior median), written as the inverse-gamma mixture tau_j^2 | xi_j ~ IG(1/2, 1/xi_j),
// xi_j ~ IG(1/2, 1/A_j^2), so that both full conditionals are inverse gammas. The tree moves
// integrate the leaves out given tau_j and are unchanged; this block runs after each sweep over
// coefficient j's trees, when all its leaf values have just been drawn.
#ifndef QUORLE_COEFFICIENT_SCALES_H
#define QUORLE_COEFFICIENT_SCALES_H

#include <vector>

#include "model_records.h"
#include "rng.h"
#include "tree.h"

namespace quorle {

struct coefficient_scale_block {
  std::vector<double> scale;  // A_j, the prior median of tau_j
  std::vector<double> xi;     // the mixture's auxiliary variables
};

// Sets A_j to each coefficient's starting tau_j and xi_j to A_j^2.
void start_coefficient_scales(coefficient_scale_block& block, const std::vector<double>& tau);

// Draws tau_j^2 given the leaf values of `trees` (coefficient j's ensemble) and xi_j, then xi_j
// given tau_j; the new tau_j goes into `pi`, where the tree moves read it.
void update_coefficient_scale(coefficient_scale_block& block, int j,
                              const std::vector<const tree*>& trees, tree_prior_info& pi,
                              RNG& gen);

}  // namespace quorle

#endif
