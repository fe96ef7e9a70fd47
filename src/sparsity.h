// The sparsity block: each coefficient's splitting probabilities theta over the modifiers, the
// concentration u behind them, and the split counts that are their data. The tree moves read
// theta (through the coefficient's tree_prior_info) and keep var_count current; with sparsity on,
// theta and u are redrawn right after the sweep over the coefficient's trees, so that its next
// trees see probabilities drawn given the counts its trees just left.
#ifndef QUORLE_SPARSITY_H
#define QUORLE_SPARSITY_H

#include <vector>

#include "chain_settings.h"
#include "rng.h"

namespace quorle {

struct sparsity_block {
  std::vector<std::vector<double>> theta;   // per coefficient, R entries, continuous first
  std::vector<double> u;                    // per coefficient
  std::vector<std::vector<int>> var_count;  // per coefficient, R entries
  std::vector<double> theta_rc;             // per coefficient: a modifier's inclusion
                                            // probability in a random combination
};

// Uniform splitting probabilities 1 / R, u = 1 / (R + 1), no splits counted, and a random
// combination's inclusion probability 2 / R_cont (1 with a single continuous modifier). The
// vectors are never resized afterwards: the priors point into them.
void start_sparsity(sparsity_block& block, int p, int R, int R_cont);

// theta_j | u_j, counts ~ Dirichlet, then u_j by an independence step (global_updates.h), for
// coefficient j after its trees; nothing happens unless the settings switch sparsity on.
void update_sparsity(sparsity_block& block, const sparsity_settings& settings, int j, RNG& gen);

}  // namespace quorle

#endif
