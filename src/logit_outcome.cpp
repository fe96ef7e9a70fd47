// The logit model's latent-precision step inside the chain.
#include "logit_outcome.h"

#include <cmath>
#include <string>

#include "diagnostics.h"

namespace quorle {

namespace {

// Omega, target, row scale and residual of row i from the trees' fit f at that row.
void set_row(logit_outcome_block& block, data_info& di, int i, double f) {
  const double kappa = block.pg.y[i] - 0.5 * block.trials[i];
  const double omega = block.pg.omega[i];
  block.target[i] = kappa / omega - block.shift[i];
  const double root = std::sqrt(omega);
  block.root[i] = root;
  di.rp[i] = root * (block.target[i] - f);
  const std::size_t p = static_cast<std::size_t>(block.p);
  const double* raw = block.x_raw.data() + p * i;
  double* scaled = block.x_scaled.data() + p * i;
  for (std::size_t j = 0; j < p; ++j) scaled[j] = root * raw[j];
}

logistic_view view_of(logit_outcome_block& block, const data_info& di, bool from_fit) {
  for (int i = 0; i < di.N; ++i)
    block.eta[i] = block.shift[i] + (from_fit ? block.fit(i, di) : 0.0);
  return logistic_view{static_cast<std::size_t>(di.N), block.eta.data(), block.trials.data()};
}

}  // namespace

void start_logit_outcome(logit_outcome_block& block, const double* y, const double* shift,
                         const int* trials, data_info& di) {
  const std::size_t N = static_cast<std::size_t>(di.N);
  block.p = di.p;
  block.shift.assign(shift, shift + N);
  block.trials.assign(N, 1);
  if (trials) block.trials.assign(trials, trials + N);
  block.eta.assign(N, 0.0);
  block.target.assign(N, 0.0);
  block.root.assign(N, 1.0);
  const std::size_t p = static_cast<std::size_t>(di.p);
  block.x_raw.resize(p * N);
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = 0; j < p; ++j)
      block.x_raw[p * i + j] = di.x_at(static_cast<int>(i), static_cast<int>(j));
  block.x_scaled = block.x_raw;
  di.x = block.x_scaled.data();
  start_logistic_latent(block.pg, y, view_of(block, di, false));
  for (int i = 0; i < di.N; ++i) set_row(block, di, i, 0.0);
}

void update_logit_outcome(logit_outcome_block& block, data_info& di, RNG& gen) {
  const logistic_view v = view_of(block, di, true);
  update_logistic_latent(block.pg, v, gen);
  for (int i = 0; i < di.N; ++i) set_row(block, di, i, block.eta[i] - block.shift[i]);
}

void draw_logit_outcome_data(logit_outcome_block& block, const data_info& di, RNG& gen) {
  for (int i = 0; i < di.N; ++i) {
    const double prob = 1.0 / (1.0 + std::exp(-(block.shift[i] + block.fit(i, di))));
    int successes = 0;
    for (int k = 0; k < block.trials[i]; ++k) successes += gen.uniform() < prob;
    block.pg.y[i] = successes;
  }
}

void logit_probabilities(std::vector<double>& fit, const std::vector<double>& shift) {
  for (std::size_t i = 0; i < fit.size(); ++i) fit[i] = 1.0 / (1.0 + std::exp(-(shift[i] + fit[i])));
}

}  // namespace quorle
