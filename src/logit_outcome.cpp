// The logistic families' latent-precision step inside the chain.
#include "logit_outcome.h"

#include <cmath>
#include <sstream>
#include <string>

#include "diagnostics.h"
#include "polya_gamma.h"

namespace quorle {

namespace {

std::string shown(double x) {
  std::ostringstream out;
  out << x;
  return out.str();
}

// The part of the Polya-Gamma tilt that is not the trees': the shift, and -log r for the
// negative binomial.
double known_part(const logit_outcome_block& block, int i) {
  return block.negbin ? block.shift[i] - std::log(block.size.r) : block.shift[i];
}

// Target, row scale and residual of row i from its omega and the trees' fit f at that row.
void set_row(logit_outcome_block& block, data_info& di, int i, double f) {
  const double y = block.pg.y[i];
  const double b = block.negbin ? y + block.size.r : block.trials[i];
  const double omega = block.pg.omega[i];
  block.target[i] = (y - 0.5 * b) / omega - known_part(block, i);
  const double root = std::sqrt(omega);
  block.root[i] = root;
  di.rp[i] = root * (block.target[i] - f);
  const std::size_t p = static_cast<std::size_t>(block.p);
  const double* raw = block.x_raw.data() + p * i;
  double* scaled = block.x_scaled.data() + p * i;
  for (std::size_t j = 0; j < p; ++j) scaled[j] = root * raw[j];
}

// The negative-binomial log-likelihood of the counts at size r and log means shift + fit, less
// what does not depend on r.
double negbin_log_lik(const logit_outcome_block& block, double r) {
  double sum = 0.0;
  const double log_r = std::log(r);
  for (std::size_t i = 0; i < block.pg.y.size(); ++i) {
    const double y = block.pg.y[i], log_mu = block.shift[i] + block.eta[i];
    // log(r + mu) without overflow for large mu.
    const double log_r_mu = log_mu > log_r ? log_mu + std::log1p(std::exp(log_r - log_mu))
                                           : log_r + std::log1p(std::exp(log_mu - log_r));
    sum += std::lgamma(y + r) - std::lgamma(r) + r * (log_r - log_r_mu) - y * log_r_mu;
  }
  return sum;
}

// log p(log r) for 1 / sqrt(r) ~ half-Cauchy(0, 1): p(r) is proportional to r^(-3/2) / (1 + 1 / r),
// and the Jacobian of log r adds log r.
double log_size_prior(double log_r) {
  return 0.5 * log_r - std::log1p(std::exp(log_r));
}

// The random walk on log r; the walk's ratio carries no proposal term (symmetric in log r), and
// the prior is on log r (its Jacobian included above).
void update_size(logit_outcome_block& block, bool tuning, RNG& gen) {
  dispersion_walk& w = block.size;
  const double log_r = std::log(w.r);
  const double proposal = log_r + w.step * gen.normal();
  ++w.proposed;
  bool accept = false;
  if (std::isfinite(proposal) && proposal < 700.0 && proposal > -700.0) {
    const double ratio = negbin_log_lik(block, std::exp(proposal)) + log_size_prior(proposal) -
                         negbin_log_lik(block, w.r) - log_size_prior(log_r);
    accept = gen.log_uniform() < ratio;
  }
  if (accept) {
    w.r = std::exp(proposal);
    ++w.accepted;
  }
  // Robbins-Monro-free tuning towards an acceptance of about 0.42 (the fixed point of the two
  // factors), in warm-up only so that the kept chain is a fixed kernel.
  if (tuning) w.step *= accept ? 1.02 : 0.986;
}

// A Poisson count by inversion of its distribution function (the hook only: small means).
int poisson_draw(double mean, RNG& gen) {
  const double u = gen.uniform();
  double p = std::exp(-mean), cdf = p;
  int k = 0;
  while (u > cdf && k < 100000) {
    ++k;
    p *= mean / k;
    cdf += p;
  }
  return k;
}

void redraw_outcome(logit_outcome_block& block, RNG& gen) {
  for (std::size_t i = 0; i < block.pg.y.size(); ++i) {
    const double eta = block.shift[i] + block.eta[i];
    if (block.negbin) {
      const double r = block.size.r;
      block.pg.y[i] = poisson_draw(gen.gamma(r, std::exp(eta) / r), gen);
    } else {
      const double prob = 1.0 / (1.0 + std::exp(-eta));
      int successes = 0;
      for (int k = 0; k < block.trials[i]; ++k) successes += gen.uniform() < prob;
      block.pg.y[i] = successes;
    }
  }
}

void check_counts(const logit_outcome_block& block) {
  for (std::size_t i = 0; i < block.pg.y.size(); ++i) {
    const double y = block.pg.y[i];
    if (!(y >= 0.0 && y == std::floor(y) && y < 1e15))
      fail("a count must be a whole number of at least 0, but row " + std::to_string(i + 1) +
           " has " + shown(y));
  }
}

}  // namespace

void start_logit_outcome(logit_outcome_block& block, const double* y, const double* shift,
                         const int* trials, bool negbin, double r_init, data_info& di) {
  const std::size_t N = static_cast<std::size_t>(di.N);
  block.negbin = negbin;
  block.size = dispersion_walk();
  if (negbin && !(r_init > 0.0 && std::isfinite(r_init)))
    fail("the negative binomial's starting size must be a positive number");
  block.size.r = r_init;
  block.p = di.p;
  block.shift.assign(shift, shift + N);
  block.trials.assign(N, 1);
  if (trials && !negbin) block.trials.assign(trials, trials + N);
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
  if (negbin) {
    block.pg.y.assign(y, y + N);
    check_counts(block);
    block.pg.omega.assign(N, 0.0);
    for (std::size_t i = 0; i < N; ++i) {
      const int row = static_cast<int>(i);
      block.pg.omega[i] = polya_gamma_mean(block.pg.y[i] + r_init, known_part(block, row));
      if (!(block.pg.omega[i] > 0.0))
        fail("the linear predictor of row " + std::to_string(i + 1) + " is not finite");
    }
  } else {
    logistic_view v{N, block.shift.data(), block.trials.data()};
    start_logistic_latent(block.pg, y, v);
  }
  for (int i = 0; i < di.N; ++i) set_row(block, di, i, 0.0);
}

void set_logit_residuals(const logit_outcome_block& block, data_info& di) {
  for (int i = 0; i < di.N; ++i) di.rp[i] = block.root[i] * block.target[i];
}

void update_logit_outcome(logit_outcome_block& block, data_info& di, bool tuning,
                          bool redraw_data, RNG& gen) {
  for (int i = 0; i < di.N; ++i) block.eta[i] = block.fit(i, di);
  if (redraw_data) redraw_outcome(block, gen);
  if (block.negbin) {
    update_size(block, tuning, gen);
    interrupt_clock clock;
    for (int i = 0; i < di.N; ++i) {
      if (i % 256 == 0) clock.poll();
      const double tilt = known_part(block, i) + block.eta[i];
      if (!std::isfinite(tilt))
        fail("the linear predictor of row " + std::to_string(i + 1) + " is not finite (" +
             shown(tilt) + ")");
      block.pg.omega[i] = draw_polya_gamma_real(block.pg.y[i] + block.size.r, tilt, gen);
    }
  } else {
    for (int i = 0; i < di.N; ++i) block.eta[i] += block.shift[i];
    update_logistic_latent(block.pg, logistic_view{static_cast<std::size_t>(di.N),
                                                   block.eta.data(), block.trials.data()},
                           gen);
    for (int i = 0; i < di.N; ++i) block.eta[i] -= block.shift[i];
  }
  for (int i = 0; i < di.N; ++i) set_row(block, di, i, block.eta[i]);
}

void logit_outcome_means(std::vector<double>& fit, const std::vector<double>& shift, bool negbin) {
  for (std::size_t i = 0; i < fit.size(); ++i)
    fit[i] = negbin ? std::exp(shift[i] + fit[i]) : 1.0 / (1.0 + std::exp(-(shift[i] + fit[i])));
}

}  // namespace quorle
