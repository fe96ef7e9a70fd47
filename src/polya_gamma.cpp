// Devroye's alternating-series sampler of J*(1, z), and the Polya-Gamma draws built on it.
#include "polya_gamma.h"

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

// log Phi(x). The C library's erfc keeps full relative accuracy in the lower tail down to x =
// -37 (Phi near 1e-300); below, Phi underflows and its asymptotic series is used, log phi(x) -
// log(-x) + log(1 - 1 / x^2 + 3 / x^4), whose first omitted term, 15 / x^6, is below 1e-8 there.
double log_phi(double x) {
  if (x > -37.0) return std::log(0.5 * std::erfc(-x * M_SQRT1_2));
  const double x2 = x * x;
  return -0.5 * x2 - std::log(-x) - 0.5 * std::log(2.0 * pi) +
         std::log1p(-1.0 / x2 + 3.0 / (x2 * x2));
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
// cancellation when mu y is large, and the larger one as mu (mu / x), since mu^2 underflows for
// tilts beyond 1e154.
double inverse_gaussian(double mu, RNG& gen) {
  const double n = gen.normal();
  const double w = 0.5 * mu * n * n;
  const double x = mu / (1.0 + w + std::sqrt(w * (2.0 + w)));
  return gen.uniform() <= mu / (mu + x) ? x : mu * (mu / x);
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

// The proposal's constants for one z, formed once for the b draws of an exact sum (the piece
// probability's two normal logarithms cost as much as a draw).
struct jacobi_proposal {
  double z, right, lambda;
  explicit jacobi_proposal(double z_)
      : z(z_), right(exponential_piece_probability(z_)), lambda(pi * pi / 8.0 + z_ * z_ / 2.0) {}
};

// One draw of J*(1, z), z >= 0.
double draw_jacobi_star(const jacobi_proposal& p, RNG& gen) {
  while (true) {
    const double x = gen.uniform() < p.right ? t_split + gen.exponential(1.0 / p.lambda)
                                             : truncated_inverse_gaussian(p.z, gen);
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
  return 0.25 * draw_jacobi_star(jacobi_proposal(0.5 * std::abs(c)), gen);
}

namespace {

void check_shape(int b) {
  if (b < 1)
    fail("a Polya-Gamma draw needs a whole number of at least 1 as its shape, but it was " +
         std::to_string(b));
}

double exact_sum(int b, double c, RNG& gen) {
  const jacobi_proposal proposal(0.5 * std::abs(c));
  double sum = 0.0;
  for (int k = 0; k < b; ++k) sum += draw_jacobi_star(proposal, gen);
  return 0.25 * sum;
}

// The three-cumulant gamma written as kappa_1 (1 + v (G - k) / sqrt k), G ~ Gamma(k, 1), with v =
// sqrt(kappa_2) / kappa_1 and k = 4 kappa_2^3 / kappa_3^2: the same law as shift + theta G, in a
// form where nothing under- or overflows at large tilts. Beyond r = |c| / 2 = 25, sech^2 r is below
// 1e-21 and the cumulants are b / (4 r), b / (16 r^3) and 3 b / (64 r^5) to double precision,
// which give v = 1 / sqrt(b r) and k = 4 b r / 9 directly. Once k passes 1e30 the spread, 2 / (3
// sqrt k) of the mean, is below double precision and the mean is the draw.
double shifted_gamma(double b, double c, RNG& gen) {
  const double r = 0.5 * std::abs(c);
  double mean, v, k;
  if (r <= 25.0) {
    mean = polya_gamma_mean(b, c);
    const double k2 = polya_gamma_variance(b, c), k3 = polya_gamma_third_cumulant(b, c);
    v = std::sqrt(k2) / mean;
    k = 4.0 * k2 * k2 * k2 / (k3 * k3);
  } else {
    mean = b / (4.0 * r);
    v = 1.0 / std::sqrt(b * r);
    k = 4.0 * b * r / 9.0;
  }
  if (k > 1e30) return mean;
  return mean * (1.0 + v * (gen.gamma(k, 1.0) - k) / std::sqrt(k));
}

// PG(h, c) for 0 < h < 1 from its series: the first fractional_terms terms drawn, g_k ~
// Gamma(h, 1), and the rest, R = (1 / (2 pi^2)) sum_{k > K} g_k / d_k, as the three-cumulant
// shifted gamma with R's own cumulants (the closed forms of the whole less those of the drawn
// terms). R is small and nearly normal: at c = 0 its variance is about h / (12 pi^4 K^3), 4e-7 h
// of the whole's h / 24 at K = 16, and even replacing R by its mean would move the distribution
// function by about |f'| var(R) / 2, below 1e-5; matching three cumulants leaves far less.
constexpr int fractional_terms = 16;

double fractional_shape(double h, double c, RNG& gen) {
  const double two_pi2 = 2.0 * M_PI * M_PI;
  const double tilt = c * c / (4.0 * M_PI * M_PI);
  double sum = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (int k = 1; k <= fractional_terms; ++k) {
    const double d = (k - 0.5) * (k - 0.5) + tilt;
    sum += gen.gamma(h, 1.0) / d;
    s1 += 1.0 / d;
    s2 += 1.0 / (d * d);
    s3 += 1.0 / (d * d * d);
  }
  const double k1 = polya_gamma_mean(h, c) - h * s1 / two_pi2;
  const double k2 = polya_gamma_variance(h, c) - h * s2 / (two_pi2 * two_pi2);
  const double k3 = polya_gamma_third_cumulant(h, c) - 2.0 * h * s3 / (two_pi2 * two_pi2 * two_pi2);
  double rest = k1 > 0.0 ? k1 : 0.0;
  if (k1 > 0.0 && k2 > 0.0 && k3 > 0.0) {
    const double shape = 4.0 * k2 * k2 * k2 / (k3 * k3);
    if (shape < 1e30) rest = k1 * (1.0 + std::sqrt(k2) / k1 * (gen.gamma(shape, 1.0) - shape) /
                                             std::sqrt(shape));
  }
  return sum / two_pi2 + std::max(rest, 0.0);
}

}  // namespace

double draw_polya_gamma_real(double b, double c, RNG& gen) {
  if (!(b > 0.0) || !std::isfinite(b))
    fail("a Polya-Gamma draw needs a positive finite shape, but it was " + std::to_string(b));
  check_tilt(c);
  if (b >= polya_gamma_exact_below) return shifted_gamma(b, c, gen);
  const double whole = std::floor(b), h = b - whole;
  double out = whole >= 1.0 ? exact_sum(static_cast<int>(whole), c, gen) : 0.0;
  if (h > 0.0) out += fractional_shape(h, c, gen);
  return out;
}

double draw_polya_gamma(int b, double c, RNG& gen) {
  check_shape(b);
  check_tilt(c);
  return b < polya_gamma_exact_below ? exact_sum(b, c, gen) : shifted_gamma(b, c, gen);
}

double draw_polya_gamma_sum(int b, double c, RNG& gen) {
  check_shape(b);
  check_tilt(c);
  return exact_sum(b, c, gen);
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

// The third derivative of b log cosh(sqrt(c^2 / 4 + t / 2)) at t = 0, with r = |c| / 2, T = tanh
// r and S = sech^2 r: b (3 T - 3 r S - 2 r^2 S T) / (64 r^5). The numerator cancels to order r^5
// as r -> 0, where the cumulant series 1/60 - 17 c^2 / 3360 + 1023 c^4 / 997920 is used instead
// (both within 1e-9 of the value at the switch, |c| = 0.05). Beyond r = 355 cosh overflows and S
// is 0 to double precision: the value is then 3 b / (64 r^5), which is what the formula gives.
double polya_gamma_third_cumulant(double b, double c) {
  const double a = std::abs(c);
  if (a < 0.05) return b * (1.0 / 60.0 - 17.0 * a * a / 3360.0 + 1023.0 * a * a * a * a / 997920.0);
  const double r = 0.5 * a, T = std::tanh(r), ch = std::cosh(r), S = 1.0 / (ch * ch);
  return b * (3.0 * T - 3.0 * r * S - 2.0 * r * r * S * T) / (64.0 * r * r * r * r * r);
}

}  // namespace quorle
