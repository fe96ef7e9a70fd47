// The sparsity block's start and update (the full conditionals are derived in global_updates).
#include "sparsity.h"

#include "global_updates.h"

namespace quorle {

void start_sparsity(sparsity_block& block, int p, int R, int R_cont) {
  block.theta.assign(p, std::vector<double>(R, 1.0 / R));
  block.u.assign(p, 1.0 / (R + 1.0));
  block.var_count.assign(p, std::vector<int>(R, 0));
  block.theta_rc.assign(p, R_cont > 1 ? 2.0 / R_cont : 1.0);
}

void update_sparsity(sparsity_block& block, const sparsity_settings& settings, int j, RNG& gen) {
  if (!settings.sparse) return;
  update_theta_u(block.theta[j], block.u[j], block.var_count[j],
                 static_cast<int>(block.theta[j].size()), settings.sparse_a, settings.sparse_b,
                 gen);
}

}  // namespace quorle
