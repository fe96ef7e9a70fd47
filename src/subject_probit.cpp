// Quadrature of a subject's probit probability under equicorrelated latent errors.
//
// The integrand's logarithm l(b) = log phi(b) + sum_i log Phi(a_i + c_i b) is concave with
// l'' <= -1 (each log Phi is concave), so it has one mode and falls away from it on both sides.
// Each factor is a smoothed step in b of width w = sqrt((1 - rho) / rho); near the mode the
// integrand has the scale sigma = (-l''(mode))^(-1/2). The trapezoid rule converges
// geometrically on such a smooth, fast-decaying integrand once its step resolves both, so it is
// run from the mode outwards with step min(w / 3, 0.8 sigma) until the integrand has fallen by
// e^-30 on each side (concavity guarantees it only falls further). On a grid over the whole
// line this needed 81 nodes for every subject at rho up to 0.5 and about 350 at 0.95; centred
// at each subject's own mode it needs 20 to 80 for most subjects (about 200 at rho 0.95 when
// every step lies far from the normal's mass), with errors below 1e-11 on the log scale.
#include "subject_probit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "diagnostics.h"

namespace quorle {

namespace {

constexpr double log_root_two_pi = 0.918938533204672741780329736406;
// How far the integrand falls, on the log scale, before the rule stops on a side.
constexpr double dropped = 30.0;

// phi(x) / Phi(x), the derivative of log Phi: a plain ratio while Phi(x) stays above about
// 1e-200, through logarithms below.
double inverse_mills(double x) {
  if (x > -30.0) {
    const double cdf = x > 0.0 ? 1.0 - 0.5 * std::erfc(x * M_SQRT1_2)
                               : 0.5 * std::erfc(-x * M_SQRT1_2);
    return std::exp(-0.5 * x * x - log_root_two_pi) / cdf;
  }
  return std::exp(-0.5 * x * x - log_root_two_pi - log_normal_cdf(x));
}

}  // namespace

// Above 0, log1p of the upper tail keeps its relative accuracy; from -37 to 0 the C library's
// erfc does; below -37 Phi underflows and the asymptotic series log phi(x) - log(-x) +
// log(1 - 1/x^2 + 3/x^4 - 15/x^6 + 105/x^8) is used, whose first omitted term, 945 / x^10, is
// below 1e-12 there.
double log_normal_cdf(double x) {
  if (x > 0.0) return std::log1p(-0.5 * std::erfc(x * M_SQRT1_2));
  if (x > -37.0) return std::log(0.5 * std::erfc(-x * M_SQRT1_2));
  const double r = 1.0 / (x * x);
  return -0.5 * x * x - log_root_two_pi - std::log(-x) +
         std::log1p(r * (-1.0 + r * (3.0 + r * (-15.0 + r * 105.0))));
}

double log_subject_probability(const double* signed_eta, const double* sign, int m, double rho,
                               int* nodes, interrupt_clock* clock) {
  // Independent outcomes (rho 0) and a single outcome (whose latent error is a standard normal)
  // have the probability in closed form.
  if (rho == 0.0 || m == 1) {
    double total = 0.0;
    for (int i = 0; i < m; ++i) total += log_normal_cdf(signed_eta[i]);
    if (nodes) *nodes = m > 0 ? 1 : 0;
    return total;
  }
  const double inv_root = 1.0 / std::sqrt(1.0 - rho);
  const double slope = std::sqrt(rho) * inv_root;
  std::vector<double> a(m), c(m);
  for (int i = 0; i < m; ++i) {
    a[i] = signed_eta[i] * inv_root;
    c[i] = sign[i] * slope;
  }
  // The factors are multiplied and their product's logarithm taken once in a while, which saves
  // most of the logarithms: a factor is at least 1e-30 and the product is taken out at 1e-270,
  // so it never underflows; smaller factors, and those whose Phi underflows, go in as logs.
  auto log_integrand = [&](double b) {
    double logs = -0.5 * b * b - log_root_two_pi, product = 1.0;
    for (int i = 0; i < m; ++i) {
      const double u = a[i] + c[i] * b;
      const double p = u > 0.0 ? 1.0 - 0.5 * std::erfc(u * M_SQRT1_2)
                                : 0.5 * std::erfc(-u * M_SQRT1_2);
      if (p < 1e-30) {
        logs += log_normal_cdf(u);
      } else {
        product *= p;
        if (product < 1e-270) {
          logs += std::log(product);
          product = 1.0;
        }
      }
    }
    return logs + std::log(product);
  };
  // Newton's method on l'(b) = -b + sum c_i lambda(a_i + c_i b), which decreases; steps that
  // leave the bracket of points already known to lie on either side of the root are bisected.
  double b = 0.0, curvature = -1.0;
  double below = -std::numeric_limits<double>::infinity();
  double above = std::numeric_limits<double>::infinity();
  for (int iteration = 0; iteration < 200; ++iteration) {
    double gradient = -b;
    curvature = -1.0;
    for (int i = 0; i < m; ++i) {
      const double u = a[i] + c[i] * b;
      const double lambda = inverse_mills(u);
      gradient += c[i] * lambda;
      // lambda (u + lambda) lies in (0, 1); rounding in the far lower tail can take it outside.
      curvature -= c[i] * c[i] * std::min(1.0, std::max(0.0, lambda * (u + lambda)));
    }
    if (gradient > 0.0) below = b;
    if (gradient < 0.0) above = b;
    if (gradient == 0.0) break;
    double next = b - gradient / curvature;
    if (std::fabs(next - b) <= 1e-9 * std::max(1.0, std::fabs(b))) {
      b = next;
      break;
    }
    // Outside the bracket only when both its ends are known: the Newton step always moves
    // towards the root.
    if (!(next > below && next < above)) next = 0.5 * (below + above);
    b = next;
  }
  const double sigma = 1.0 / std::sqrt(-curvature);
  const double h = std::min(1.0 / (3.0 * slope), 0.8 * sigma);
  const double top = log_integrand(b);
  double sum = 1.0;
  int count = 1;
  for (double direction : {-1.0, 1.0}) {
    for (int k = 1;; ++k) {
      const double value = log_integrand(b + direction * k * h) - top;
      ++count;
      sum += std::exp(value);
      // rho within rounding of 1 makes the steps, and so the rule's, arbitrarily fine.
      if (clock && (count & 1023) == 0) clock->poll();
      if (!(value > -dropped)) break;
    }
  }
  if (nodes) *nodes = count;
  return top + std::log(sum * h);
}

Rcpp::NumericMatrix binary_subject_log_lik(const Rcpp::NumericMatrix& eta,
                                           const Rcpp::NumericVector& sign,
                                           const Rcpp::IntegerVector& subject,
                                           const Rcpp::NumericVector& rho, int n_subjects) {
  const int draws = eta.nrow(), n = eta.ncol();
  if (sign.size() != n || subject.size() != n || rho.size() != draws || n_subjects < 0)
    fail("[binary_subject_log_lik]: inputs of inconsistent lengths");
  std::vector<std::vector<int>> members(n_subjects);
  for (int i = 0; i < n; ++i) {
    const int s = subject[i];
    if (s < 0 || s >= n_subjects) fail("[binary_subject_log_lik]: subject code out of range");
    members[s].push_back(i);
  }
  for (int d = 0; d < draws; ++d) {
    if (!(rho[d] >= 0.0 && rho[d] < 1.0))
      fail("[binary_subject_log_lik]: every rho must lie in [0, 1)");
  }
  Rcpp::NumericMatrix out(draws, n_subjects);
  interrupt_clock clock;
  std::vector<double> signed_eta, signs;
  const double* values = eta.begin();
  for (int s = 0; s < n_subjects; ++s) {
    const std::vector<int>& rows = members[s];
    const int m = static_cast<int>(rows.size());
    signs.resize(m);
    signed_eta.resize(m);
    for (int k = 0; k < m; ++k) signs[k] = sign[rows[k]];
    // Draws innermost: a subject's columns of eta are read down their length.
    for (int d = 0; d < draws; ++d) {
      for (int k = 0; k < m; ++k)
        signed_eta[k] = signs[k] * values[static_cast<std::size_t>(rows[k]) * draws + d];
      out(d, s) =
          log_subject_probability(signed_eta.data(), signs.data(), m, rho[d], nullptr, &clock);
      clock.poll();
    }
  }
  return out;
}

}  // namespace quorle
