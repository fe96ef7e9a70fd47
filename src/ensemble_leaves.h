// A joint redraw of all leaf values of one coefficient's ensemble given the trees' shapes, and,
// with learnt coefficient scales, of the scale tau_j with those leaf values integrated out. The
// tree-by-tree backfitting redraws one tree's leaves given all others; when the ensemble's
// leaves are strongly correlated a posteriori (overlapping leaves of many trees, and a scale
// that every leaf value informs and that shrinks every leaf value) that Gibbs sampler moves
// slowly, and this block moves them all at once. Independent errors only (also the latent
// outcome of a binary model, whose errors are independent with sigma 1).
#ifndef QUORLE_ENSEMBLE_LEAVES_H
#define QUORLE_ENSEMBLE_LEAVES_H

#include <vector>

#include "chain_settings.h"
#include "model_records.h"
#include "rng.h"
#include "tree_moves.h"

namespace quorle {

struct chain_state;

// The scale walk: its step on log tau and acceptance counts.
struct ensemble_scale_walk {
  double step = 0.3;
  int proposed = 0, accepted = 0;
};

// With `xi` (learnt scales: tau_j^2 | xi ~ IG(1/2, 1/xi)) first `scale_steps` random-walk
// Metropolis steps on log tau_j targeting its density given the shapes, the other ensembles
// and xi, the leaf values integrated out; then all leaf values of `trees` from their joint
// normal posterior given tau_j. di.rp is the full residual on entry and on return; with `beta`,
// the coefficient values beta_j(z_i) are rewritten there.
void redraw_ensemble(const std::vector<tree_state*>& trees, int j, double sigma, data_info& di,
                     tree_prior_info& pi, bool unit_x, const double* xi, int scale_steps,
                     ensemble_scale_walk& walk, double* beta, RNG& gen);

// In the chain: every `ensemble_every` iterations, right after coefficient j's trees (their
// last held pass finished), with the learnt scale's auxiliary variable when scales are learnt;
// with `sum_beta` the coefficient values are summed anew from the redrawn leaves.
void redraw_ensemble(chain_state& chain, const move_settings& moves, const scale_settings& scales,
                     int j, int t, bool sum_beta, RNG& gen);

}  // namespace quorle

#endif
