// Devroye's alternating-series sampler of J*(1, z), and the Polya-Gamma draws built on it.
#include "polya_gamma.h"

#include <Rmath.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "diagnostics.h"

namespace quorle {

namespace {

constexpr double pi = M_PI;
// Where the two expansions of the density meet.
constexpr double t_split = 0.64;

// log(exp(a) + exp(b)) without overflow.
double log_sum_exp(double a, double b) {
  const double hi = std::max(a, b), lo = std::min(a, b);
  if (hi == -INFINITY) return -INFINITY;
  return hi + std::log1p(std::exp(lo - hi));
}

// log Phi(x), accurate far into the lower tail where Phi(x) itself underflows.
double log_phi(double x) {
  return R::pnorm(x, 0.0, 1.0, 1, 1);
}

}  // namespace

namespace polya_gamma_detail {

// Probability that the proposal takes the exponential piece beyond t: q / (p + q) with p and q as
// in the header, both formed as logarithms because exp(z) Phi(-(z t + 1) / sqrt t) and
// exp(-lambda t) under- or overflow for |c| in the tens.
double exponential_piece_probability(double z) {
  const double root_t = std::sqrt(t_split);
  const double log_p = log_sum_exp(std::log(2.0) - z + log_phi((z * t_split - 1.0) / root_t),
                                   std::log(2.0) + z + log_phi(-(z * t_split + 1.0) / root_t));
  const double lambda = pi * pi / 8.0 + z * z / 2.0;
  const double log_q = std::log(pi / 2.0) - lambda * t_split - std::log(lambda);
  return 1.0 / (1.0 + std::exp(log_p - log_q));
}

// Whether u a_0(x) <= f(x) / (cosh(z) exp(-z^2 x / 2)), decided by the alternating partial sums
// of the ratios r_n = a_n(x) / a_0(x) (1 = r_0 >= r_1 >= ... -> 0, see the header).
bool series_accepts(double x, double u) {
  double s = 1.0;
  for (int n = 1;; ++n) {
    const double m = n * (n + 1.0);
    const double r = (2.0 * n + 1.0) *
                     (x <= t_split ? std::exp(-2.0 * m / x) : std::exp(-m * pi * pi * x / 2.0));
    // The remaining terms are below the precision of s: s is the limit.
    if (r == 0.0) return u <= s;
    if (n % 2 == 1) {
      s -= r;
      if (u <= s) return true;
    } else {
      s += r;
      if (u > s) return false;
    }
  }
}

}  // namespace polya_gamma_detail

namespace {

using polya_gamma_detail::exponential_piece_probability;
using polya_gamma_detail::series_accepts;

// The inverse Gaussian of mean mu and shape 1 by Michael, Schucany and Haas: with y = N^2 the
// smaller root x of the quadratic that y = (x - mu)^2 / (mu^2 x) gives, kept with probability
// mu / (mu + x), otherwise the larger root mu^2 / x. The root is written as mu / (1 + w +
// sqrt(w (2 + w))), w = mu y / 2, which equals mu (1 + w - sqrt(w (2 + w))) without its
// cancellation when mu y is large.
double inverse_gaussian(double mu, RNG& gen) {
  const double n = gen.normal();
  const double w = 0.5 * mu * n * n;
  const double x = mu / (1.0 + w + std::sqrt(w * (2.0 + w)));
  return gen.uniform() <= mu / (mu + x) ? x : mu * mu / x;
}

// exp(-z^2 x / 2) x^(-3/2) exp(-1 / (2 x)) on (0, t), the left piece of the proposal.
double truncated_inverse_gaussian(double z, RNG& gen) {
  if (z < 1.0 / t_split) {
    // The Levy law restricted to x < t is 1 / Y^2 for a normal Y beyond 1 / sqrt t; the tilt
    // exp(-z^2 x / 2) <= 1 is applied by rejection.
    const double bound = 1.0 / std::sqrt(t_split);
    while (true) {
      const double y = gen.lo_trunc_std_norm(bound);
      const double x = 1.0 / (y * y);
      if (gen.uniform() <= std::exp(-0.5 * z * z * x)) return x;
    }
  }
  const double mu = 1.0 / z;
  while (true) {
    const double x = inverse_gaussian(mu, gen);
    if (x < t_split) return x;
  }
}

// One draw of J*(1, z), z >= 0.
double draw_jacobi_star(double z, RNG& gen) {
  const double right = exponential_piece_probability(z);
  const double lambda = pi * pi / 8.0 + z * z / 2.0;
  while (true) {
    const double x = gen.uniform() < right ? t_split + gen.exponential(1.0 / lambda)
                                           : truncated_inverse_gaussian(z, gen);
    if (series_accepts(x, gen.uniform())) return x;
  }
}

void check_tilt(double c) {
  if (!std::isfinite(c))
    fail("a Polya-Gamma draw needs a finite tilt, but it was " + std::to_string(c));
}

}  // namespace

double draw_polya_gamma_1(double c, RNG& gen) {
  check_tilt(c);
  return 0.25 * draw_jacobi_star(0.5 * std::abs(c), gen);
}

double draw_polya_gamma(int b, double c, RNG& gen) {
  if (b < 1)
    fail("a Polya-Gamma draw needs a whole number of at least 1 as its shape, but it was " +
         std::to_string(b));
  check_tilt(c);
  const double z = 0.5 * std::abs(c);
  double sum = 0.0;
  for (int k = 0; k < b; ++k) sum += draw_jacobi_star(z, gen);
  return 0.25 * sum;
}

// tanh(c / 2) / (2 c) -> 1 / 4 as c -> 0; below |c| = 1e-4 the series 1/4 - c^2 / 48 is exact to
// double precision.
double polya_gamma_mean(double b, double c) {
  const double a = std::abs(c);
  if (a < 1e-4) return b * (0.25 - a * a / 48.0);
  return b * std::tanh(0.5 * a) / (2.0 * a);
}

// (sinh c - c) / (4 c^3 cosh^2(c / 2)) = (sinh c - c) / (2 c^3 (cosh c + 1)); sinh c - c loses
// digits to cancellation for small c, where the series 1/24 - c^2 / 120 is used (its next term,
// 17 c^4 / 13440, is below 1e-13 of the value for |c| < 1e-3).
double polya_gamma_variance(double b, double c) {
  const double a = std::abs(c);
  if (a < 1e-3) return b * (1.0 / 24.0 - a * a / 120.0);
  // Beyond |c| = 700 cosh overflows; there the ratio is 1 / (2 c^3) to double precision.
  if (a > 700.0) return b / (2.0 * a * a * a);
  return b * (std::sinh(a) - a) / (2.0 * a * a * a * (std::cosh(a) + 1.0));
}

}  // namespace quorle
