// The chain: a warm start (optional), then every iteration a backfitting sweep over the trees
// of every coefficient (each tree updated against the partial residual that excludes it), then
// the non-tree Gibbs blocks in their fixed order. The loop sees only the chain's state and
// settings; what it keeps it hands, iteration by iteration and draw by draw, to a recorder (the
// R result writer in chain_result.h), and it knows nothing of R's types.
#ifndef QUORLE_SAMPLER_H
#define QUORLE_SAMPLER_H

#include "chain_settings.h"
#include "chain_state.h"

namespace quorle {

// Whoever keeps the chain's results: told after every iteration t (the traces) and at every
// kept draw d (which may fill the state's fit buffers from the trees).
class chain_recorder {
 public:
  virtual ~chain_recorder() = default;
  virtual void iteration(const chain_state& s, int t) = 0;
  virtual void kept_draw(chain_state& s, int d) = 0;
};

// Runs the chain from a state that set_up (chain_data.h) has built.
void run_chain(chain_state& s, const chain_settings& cfg, chain_recorder& out);

}  // namespace quorle

#endif
