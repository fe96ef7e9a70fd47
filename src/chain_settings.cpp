// The settings records' own checks. Settings that would divide by zero, loop forever, index
// outside the data or carry a non-finite number into the chain are refused before any data are
// read or any random number is drawn. The messages name the registered routines' arguments,
// which the R interface's door reaches under the same checks.
#include "chain_settings.h"

#include <cmath>
#include <sstream>
#include <string>

#include "diagnostics.h"

namespace quorle {

namespace {

bool finite_in(double x, double lo, double hi) {
  return std::isfinite(x) && x >= lo && x <= hi;
}

}  // namespace

void output_settings::check() const {
  if (n_draws < 1)
    fail("nd (number of kept draws) must be at least 1, but is " + std::to_string(n_draws));
  if (thin < 1) fail("thin must be at least 1, but is " + std::to_string(thin));
  if (n_burn < 0) fail("burn must not be negative, but is " + std::to_string(n_burn));
  if (verbose && print_every < 1)
    fail("print_every must be at least 1 when verbose is TRUE, but is " +
         std::to_string(print_every));
  const double total = n_burn + (static_cast<double>(n_draws) - 1.0) * thin + 1.0;
  if (total > 2147483647.0)
    fail("burn + (nd - 1) * thin + 1 iterations do not fit in a 32-bit integer");
  if (threads < 1 || threads > max_threads)
    fail("threads must be between 1 and " + std::to_string(max_threads) + ", but is " +
         std::to_string(threads));
  for (double v : moment_transform)
    if (!std::isfinite(v)) fail("moment_transform must hold finite numbers");
}

void tree_prior_settings::check() const {
  if (n_trees < 1)
    fail("M (trees per coefficient) must be at least 1, but is " + std::to_string(n_trees));
  if (random_combinations && !finite_in(prob_combination, 0.0, 1.0))
    fail("prob_rc must lie in [0, 1] when rc_split is TRUE");
  if (!(tree_base > 0.0 && tree_base < 1.0)) fail("alpha must lie strictly between 0 and 1");
  if (!finite_in(tree_power, 0.0, INFINITY)) fail("beta must be finite and non-negative");
}

void tree_prior_settings::check_leaf_prior(int p) const {
  for (const auto& [name, v] :
       {std::pair<const char*, const std::vector<double>*>{"mu0", &leaf_mean}, {"tau", &leaf_sd}}) {
    if (static_cast<int>(v->size()) < p) {
      std::ostringstream msg;
      msg << name << " must have one value per coefficient (p = " << p << "), but has "
          << v->size();
      fail(msg.str());
    }
  }
  for (int j = 0; j < p; ++j) {
    if (!(leaf_sd[j] > 0.0 && std::isfinite(leaf_sd[j]))) {
      std::ostringstream msg;
      msg << "tau must be positive and finite, but tau[" << j + 1 << "] is " << leaf_sd[j];
      fail(msg.str());
    }
    if (!std::isfinite(leaf_mean[j])) {
      std::ostringstream msg;
      msg << "mu0 must be finite, but mu0[" << j + 1 << "] is " << leaf_mean[j];
      fail(msg.str());
    }
  }
}

void move_settings::check() const {
  // The R interface's reader refuses what cannot be a probability; here only what the chain
  // itself needs: a prune must remain possible and no probability may be negative.
  if (!(finite_in(grow, 0.0, 1.0) && finite_in(change, 0.0, 1.0) && finite_in(swap, 0.0, 1.0) &&
        grow + change + swap < 1.0))
    fail("the move probabilities must lie in [0, 1] and leave a prune possible");
  // A share of 0 would leave most level sets unreachable, and the chain reducible.
  if (!(level_random_weight > 0.0 && level_random_weight <= 1.0))
    fail("the share of random level-set proposals must lie in (0, 1]");
  if (warm_start < 0 || ensemble_every < 0 || scale_steps < 0)
    fail("warm_start, ensemble_every and scale_steps must not be negative");
}

// Unbounded priors are no priors: an infinite nu or lambda makes sigma's draw infinite (or its
// gamma variate never return), so both must be finite.
void error_settings::check() const {
  if (!finite_in(lambda, 0.0, INFINITY)) fail("lambda must be non-negative and finite");
  if (!finite_in(sigma_df, 0.0, INFINITY)) fail("nu must be non-negative and finite");
  if (compound_symmetry && !(rho_init > 0.0 && rho_init < 1.0)) {
    std::ostringstream msg;
    msg << "rho_init must lie strictly between 0 and 1, but is " << rho_init;
    fail(msg.str());
  }
  if (!(update.rho_step > 0.0 && std::isfinite(update.rho_step)))
    fail("rho_step must be positive and finite");
  if (update.rho_steps < 1) fail("rho_steps must be at least 1");
  if (!(update.rho_accept_target > 0.0 && update.rho_accept_target < 1.0))
    fail("rho_accept_target must lie strictly between 0 and 1");
  if (!std::isfinite(update.rho_lower)) fail("rho_lower must be finite");
}

void sparsity_settings::check() const {
  if (sparse && !(finite_in(sparse_a, 0.0, INFINITY) && finite_in(sparse_b, 0.0, INFINITY) &&
                  sparse_a > 0.0 && sparse_b > 0.0))
    fail("a_u and b_u must be positive and finite when sparse is TRUE");
}

void chain_settings::check() const {
  output.check();
  trees.check();
  errors.check();
  sparsity.check();
  moves.check();
}

}  // namespace quorle
