// The learnt coefficient scales' Gibbs block.
#include "coefficient_scales.h"

#include <cmath>

namespace quorle {

void start_coefficient_scales(coefficient_scale_block& block, const std::vector<double>& tau) {
  block.scale = tau;
  block.xi.resize(tau.size());
  for (std::size_t j = 0; j < tau.size(); ++j) block.xi[j] = tau[j] * tau[j];
}

// With L leaves in all and S = sum_l (mu_l - mu0)^2:
//   tau^2 | mu, xi ~ IG((L + 1) / 2, 1 / xi + S / 2)
// (the IG(1/2, 1/xi) prior times L normal densities of variance tau^2), and
//   xi | tau^2 ~ IG(1, 1 / A^2 + 1 / tau^2)
// (the IG(1/2, 1/A^2) prior times tau^2's IG(1/2, 1/xi) density, which carries xi^(-1/2)).
// An IG(a, b) variate is b / Gamma(a, 1): tau^2 is drawn first, then xi.
void update_coefficient_scale(coefficient_scale_block& block, int j,
                              const std::vector<const tree*>& trees, tree_prior_info& pi,
                              RNG& gen) {
  double S = 0.0;
  double L = 0.0;
  std::vector<const tree*> nodes;
  for (const tree* t : trees) {
    nodes.clear();
    t->get_nodes(nodes);
    for (const tree* node : nodes) {
      if (!node->is_leaf()) continue;
      const double d = node->mu - pi.mu0;
      S += d * d;
      L += 1.0;
    }
  }
  const double xi = block.xi[j];
  const double tau2 = (1.0 / xi + 0.5 * S) / gen.gamma(0.5 * (L + 1.0), 1.0);
  const double A = block.scale[j];
  block.xi[j] = (1.0 / (A * A) + 1.0 / tau2) / gen.gamma(1.0, 1.0);
  pi.tau = std::sqrt(tau2);
}

}  // namespace quorle
