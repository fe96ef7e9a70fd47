// The logit model's latent-precision step.
#include "logistic_latent.h"

#include <cmath>
#include <sstream>
#include <string>

#include "diagnostics.h"
#include "polya_gamma.h"

namespace quorle {

namespace {

std::string row_name(std::size_t i) {
  return "row " + std::to_string(i + 1);
}

// A value as R would print it (2, 0.5), not as std::to_string does (2.000000).
std::string shown(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}

// The checks that both the start and every update make, so that a bad value never reaches the
// sampler (whose loop would not end on a NaN) and a moved r is caught where it moves.
void check_row(const logistic_latent_block& block, const logistic_view& v, std::size_t i) {
  const int b = v.trials[i];
  if (b < 1)
    fail("the number of trials must be at least 1, but " + row_name(i) + " has " +
         std::to_string(b));
  const double y = block.y[i];
  if (!(y >= 0.0 && y <= b && y == std::floor(y)))
    fail("the successes must be a whole number from 0 to the number of trials, but " + row_name(i) +
         " has " + shown(y) + " of " + std::to_string(b));
  if (!std::isfinite(v.eta[i]))
    fail("the linear predictor of " + row_name(i) + " is not finite (" + shown(v.eta[i]) + ")");
}

void set_working(logistic_latent_block& block, const logistic_view& v, std::size_t i) {
  block.working[i] = (block.y[i] - 0.5 * v.trials[i]) / block.omega[i];
}

void check_sizes(const logistic_latent_block& block, const logistic_view& v) {
  if (block.y.size() != v.N)
    fail("the logistic block holds " + std::to_string(block.y.size()) +
         " rows, but the chain passed " + std::to_string(v.N));
}

}  // namespace

void start_logistic_latent(logistic_latent_block& block, const double* y, const logistic_view& v) {
  block.y.assign(y, y + v.N);
  block.omega.assign(v.N, 0.0);
  block.working.assign(v.N, 0.0);
  for (std::size_t i = 0; i < v.N; ++i) {
    check_row(block, v, i);
    block.omega[i] = polya_gamma_mean(v.trials[i], v.eta[i]);
    set_working(block, v, i);
  }
}

void update_logistic_latent(logistic_latent_block& block, const logistic_view& v, RNG& gen) {
  check_sizes(block, v);
  for (std::size_t i = 0; i < v.N; ++i) {
    check_row(block, v, i);
    block.omega[i] = draw_polya_gamma(v.trials[i], v.eta[i], gen);
    set_working(block, v, i);
  }
}

}  // namespace quorle
