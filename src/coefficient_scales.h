// The Gibbs block of learnt coefficient scales. Each coefficient j's leaf values are
// N(mu0_j, tau_j^2) a priori; with learnt scales tau_j has a half-Cauchy prior with scale A_j
// (its prior median), written as the inverse-gamma mixture tau_j^2 | xi_j ~ IG(1/2, 1/xi_j),
// xi_j ~ IG(1/2, 1/A_j^2), so that both full conditionals are inverse gammas. The tree moves
// integrate the leaves out given tau_j and are unchanged; this block runs after each sweep over
// coefficient j's trees, when all its leaf values have just been drawn.
#ifndef QUORLE_COEFFICIENT_SCALES_H
#define QUORLE_COEFFICIENT_SCALES_H

#include <vector>

#include "chain_settings.h"
#include "model_records.h"
#include "rng.h"
#include "tree.h"

namespace quorle {

struct chain_state;

struct coefficient_scale_block {
  std::vector<double> scale;  // A_j, the prior median of tau_j
  std::vector<double> xi;     // the mixture's auxiliary variables
  // The interweaving draw's proposals and acceptances, per coefficient.
  std::vector<int> proposed, accepted;
};

// Sets A_j to each coefficient's starting tau_j and xi_j to A_j^2.
void start_coefficient_scales(coefficient_scale_block& block, const std::vector<double>& tau);

// Draws tau_j^2 given the leaf values of `trees` (coefficient j's ensemble) and xi_j, then xi_j
// given tau_j; the new tau_j goes into `pi`, where the tree moves read it.
void update_coefficient_scale(coefficient_scale_block& block, int j,
                              const std::vector<const tree*>& trees, tree_prior_info& pi, RNG& gen);

// The same draw with the trees' shares of the coefficient function's level integrated out.
// Adding delta_t to every leaf of tree t, with the delta_t summing to 0, leaves the function and
// so the likelihood unchanged; only the leaves' prior sees it. A learnt tau_j is informed by how
// the level is shared among the trees, a share that the tree-by-tree updates move only slowly,
// so tau_j is drawn here with the shares integrated out, and the shares then given tau_j.
void update_coefficient_scale_shares(coefficient_scale_block& block, int j,
                                     const std::vector<tree*>& trees, tree_prior_info& pi,
                                     RNG& gen);

// The interweaving draw of tau_j (ancillarity-sufficiency interweaving, Yu and Meng 2011). The
// draw above sees tau_j through the leaf values mu = mu0 + tau_j w, which pin it when there are
// many leaves: tau_j and the size of the coefficient function can then only move together, as
// fast as the trees change. This draw holds the standardised leaves w fixed instead, so that a
// new tau_j rescales the coefficient function about its prior mean M mu0 and the data, not the
// leaves, inform it. `beta` holds coefficient j's values beta_j(z_i) at the training
// observations (summed during the sweep over its trees); on return they, the leaf values, the
// residuals di.rp and, with `subject_residual`, their subject sums are those of the new tau_j.
// Errors: independent with sd `sigma`, or compound symmetry with `rho` when `compound_symmetry`.
void interweave_coefficient_scale(coefficient_scale_block& block, int j,
                                  const std::vector<tree*>& trees, tree_prior_info& pi,
                                  double* beta, bool unit_x, data_info& di, double sigma,
                                  double rho, bool compound_symmetry, double* subject_residual,
                                  RNG& gen);

// In the chain (learnt scales only). Before coefficient j's trees, the moves that change its
// leaf values: the shares draw, and the interweaving draw on the coefficient values the previous
// sweep summed (the blocks in between keep them current; the first iteration, t = 0, has none
// yet), so that a kept draw's values are then summed from the trees exactly as predictions from
// the trees sum them. After its trees, the plain draw (without shares) reads the leaves the
// sweep leaves.
void update_scales_before_trees(coefficient_scale_block& block, const scale_settings& settings,
                                chain_state& chain, int j, int t, RNG& gen);
void update_scales_after_trees(coefficient_scale_block& block, const scale_settings& settings,
                               chain_state& chain, int j, RNG& gen);

}  // namespace quorle

#endif
