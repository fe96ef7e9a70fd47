// RNG methods. Each comment on a method states the R calls it makes, in order.
#include "rng.h"

#include <Rmath.h>

#include <cmath>
#include <limits>
#include <string>

#include "diagnostics.h"

namespace quorle {

double RNG::uniform(double a, double b) { return R::runif(a, b); }

double RNG::exponential(double scale) { return R::rexp(scale); }

// One exponential draw, never a uniform one.
double RNG::log_uniform() { return -R::rexp(1.0); }

double RNG::gumbel() { return -std::log(R::rexp(1.0)); }

double RNG::normal(double mean, double sd) { return R::rnorm(mean, sd); }

namespace {

// R::runif(0, 1) without its checks of the bounds: R's unif_rand() redrawn outside (0, 1), as
// runif() does, so the values are the same.
inline double standard_uniform() {
  double u;
  do {
    u = unif_rand();
  } while (u <= 0.0 || u >= 1.0);
  return u;
}

// The ziggurat's 128 layers under f(x) = exp(-x^2 / 2), x >= 0, each of area v: layer i >= 1 is
// the rectangle [0, X[i]] x [f(X[i]), f(X[i + 1])]; layer 0 is [0, X[0]] x [0, f(r)], whose
// part beyond r = X[1] stands for the tail (area r f(r) + tail = v). Marsaglia and Tsang's r and
// v for 128 layers.
struct ziggurat_tables {
  double X[129], F[129];
  ziggurat_tables() {
    const double r = 3.442619855899, v = 9.91256303526217e-3;
    const auto f = [](double x) { return std::exp(-0.5 * x * x); };
    X[0] = v / f(r);
    X[1] = r;
    for (int i = 1; i < 127; ++i) X[i + 1] = std::sqrt(-2.0 * std::log(v / X[i] + f(X[i])));
    X[127 + 1] = 0.0;
    for (int i = 0; i <= 128; ++i) F[i] = f(X[i]);
  }
};

const ziggurat_tables& ziggurat() {
  static const ziggurat_tables tables;
  return tables;
}

}  // namespace

// A uniform u gives k = floor(256 u) and the fraction 256 u - k, independent and uniform: k's
// top bit is the sign, its other seven the layer. A point under the next layer's edge is under
// the curve; otherwise a second uniform places it vertically in the layer's wedge, and the base
// layer's overhang goes to Marsaglia's exponential sampler of the tail beyond r. A rejected point
// starts over.
double RNG::fast_normal() {
  const ziggurat_tables& z = ziggurat();
  while (true) {
    const double t = 256.0 * standard_uniform();
    const int k = static_cast<int>(t);
    const int layer = k & 127;
    // The sign from a table rather than a branch, which would be mispredicted half the time.
    static constexpr double signs[2] = {1.0, -1.0};
    const double sign = signs[k >> 7];
    const double x = (t - k) * z.X[layer];
    if (x < z.X[layer + 1]) return sign * x;
    if (layer == 0) {
      const double r = z.X[1];
      double a, b;
      do {
        a = -std::log(standard_uniform()) / r;
        b = -std::log(standard_uniform());
      } while (b + b < a * a);
      return sign * (r + a);
    }
    const double y = z.F[layer] + standard_uniform() * (z.F[layer + 1] - z.F[layer]);
    if (y < std::exp(-0.5 * x * x)) return sign * x;
  }
}

double RNG::gamma(double shape, double scale) { return R::rgamma(shape, 1.0) * scale; }

// Gamma(a) first, then gamma(b).
double RNG::beta(double a, double b) {
  const double x = R::rgamma(a, 1.0);
  const double y = R::rgamma(b, 1.0);
  return x / (y + x);
}

double RNG::chi_square(double df) { return R::rchisq(df); }

namespace {

// Gumbel-max: the index with the largest log(w_i) - log(E_i), E_i unit exponentials drawn in
// index order. Exactly n draws for n >= 2, none otherwise; ties keep the lower index.
template <typename LogWeight>
int gumbel_max(std::size_t n, LogWeight log_weight) {
  if (n <= 1) return 0;
  int best = 0;
  double score = log_weight(0) - std::log(R::rexp(1.0));
  for (std::size_t i = 1; i < n; ++i) {
    const double s = log_weight(i) - std::log(R::rexp(1.0));
    if (s > score) {
      best = static_cast<int>(i);
      score = s;
    }
  }
  return best;
}

}  // namespace

int RNG::categorical(const std::vector<double>& w) {
  return gumbel_max(w.size(), [&w](std::size_t i) { return std::log(w[i]); });
}

int RNG::categorical_log(const double* log_w, std::size_t n) {
  return gumbel_max(n, [log_w](std::size_t i) { return log_w[i]; });
}

int RNG::categorical(const std::vector<double>* w) { return categorical(*w); }

// Rejection sampler: plain normals below 0, otherwise an exponential proposal with rate alpha
// (exponential draw first, then the uniform of the acceptance test).
double RNG::lo_trunc_std_norm(double a) {
  if (a < 0.0) {
    double z;
    do {
      z = R::rnorm(0.0, 1.0);
    } while (z < a);
    return z;
  }
  // NaN or +Inf: no draw could ever pass the test below.
  if (!(a <= std::numeric_limits<double>::max()))
    fail("a normal truncated below at " + std::to_string(a) + " has no values to draw");
  // The optimal rate (sqrt(a^2 + 4) + a) / 2 = a (1 + sqrt(1 + 4 / a^2)) / 2 differs from a by
  // about 1 / a. Where a^2 overflows (a above about 1.3e154) that is far below a's last bit, so
  // the rate is a itself; the rate computed through an infinite a^2 would be infinite, and then
  // the acceptance probability exp(-(z - alpha)^2 / 2) is 0 for every proposal. Below that the
  // usual formula keeps the draws of every bound bit for bit.
  const double a2 = a * a;
  const double alpha =
      a2 <= std::numeric_limits<double>::max() ? (std::sqrt(a2 + 4.0) + a) * 0.5 : a;
  while (true) {
    const double z = a + R::rexp(1.0 / alpha);
    const double u = R::runif(0.0, 1.0);
    if (u <= std::exp(-0.5 * (z - alpha) * (z - alpha))) return z;
  }
}

// Above a < 0 the fast normals' rejection; above 0 <= a < 0.8 the same with their absolute
// values (the normal above a >= 0 is the half-normal above a), accepted at least 42% of the
// time, which costs less than the exponential proposal's uniforms and exponential; from 0.8 up
// the exponential proposal.
double RNG::fast_lo_trunc_std_norm(double a) {
  double z;
  if (a < 0.0) {
    do {
      z = fast_normal();
    } while (z < a);
    return z;
  }
  // (NaN goes to the exact sampler too, which refuses it.)
  if (!(a < 0.8)) return lo_trunc_std_norm(a);
  do {
    z = std::abs(fast_normal());
  } while (z < a);
  return z;
}

double RNG::lo_trunc_norm(double mean, double a) { return mean + lo_trunc_std_norm(a - mean); }

double RNG::hi_trunc_norm(double mean, double b) { return mean - lo_trunc_std_norm(mean - b); }

arma::vec RNG::std_norm_vec(int n) {
  arma::vec z(n);
  for (int i = 0; i < n; ++i) z(i) = R::rnorm(0.0, 1.0);
  return z;
}

// Filled row by row, although Armadillo stores columns contiguously.
arma::mat RNG::std_norm_mat(int n_rows, int n_cols) {
  arma::mat z(n_rows, n_cols);
  for (int i = 0; i < n_rows; ++i)
    for (int j = 0; j < n_cols; ++j) z(i, j) = R::rnorm(0.0, 1.0);
  return z;
}

// rgamma(alpha[i], 1) for each i in order, normalised by their sum. With tiny concentrations
// every gamma can underflow to 0 (a Gamma(a) variable is about U^(1/a)), and the ratios would be
// 0 / 0. Only then is the draw made again on the log scale, from fresh variates: for each i in
// order rgamma(alpha[i] + 1, 1) and runif(0, 1), with log G_i = log Gamma(alpha[i] + 1) +
// log(U) / alpha[i], which has the law of log Gamma(alpha[i]) and cannot underflow. The direction
// g / sum of independent gammas is independent of their sum, so discarding a draw because its sum
// was too small and drawing afresh leaves the law of theta Dirichlet(alpha); a draw that did not
// underflow is returned exactly as before.
void RNG::dirichlet(std::vector<double>& theta, const std::vector<double>& alpha) {
  if (theta.size() != alpha.size())
    fail("[dirichlet]{ Concentration & theta must have same length!");
  std::vector<double> g(alpha.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    g[i] = R::rgamma(alpha[i], 1.0);
    sum += g[i];
  }
  if (alpha.empty() || (sum >= std::numeric_limits<double>::min() &&
                        sum <= std::numeric_limits<double>::max())) {
    for (std::size_t i = 0; i < alpha.size(); ++i) theta[i] = g[i] / sum;
    return;
  }
  double top = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    const double big = R::rgamma(alpha[i] + 1.0, 1.0);
    g[i] = std::log(big) + std::log(standard_uniform()) / alpha[i];
    if (g[i] > top) top = g[i];
  }
  if (!(top > -std::numeric_limits<double>::infinity()) ||
      top == std::numeric_limits<double>::infinity())
    fail("[dirichlet]: concentrations must be positive and finite!");
  sum = 0.0;
  for (std::size_t i = 0; i < alpha.size(); ++i) {
    g[i] = std::exp(g[i] - top);
    sum += g[i];
  }
  for (std::size_t i = 0; i < alpha.size(); ++i) theta[i] = g[i] / sum;
}

// With P = L L^T: mean = L^-T L^-1 m, and y = L^-T z has covariance P^-1 for standard normal z.
arma::vec RNG::mvnormal(arma::vec m, arma::mat P) {
  const arma::uword d = m.n_elem;
  if (P.n_rows != d || P.n_cols != d) {
    print_line("m.size() = ", d, " P.nrow = ", P.n_rows, " P.n_cols = ", P.n_cols);
    fail("[RNG::mvnormal]: m & P have incompatible dimensions!");
  }
  const arma::mat L = arma::chol(P, "lower");
  const arma::vec v = arma::solve(arma::trimatl(L), m);
  const arma::vec mean = arma::solve(arma::trimatu(L.t()), v);
  const arma::vec z = std_norm_vec(static_cast<int>(d));
  const arma::vec y = arma::solve(arma::trimatu(L.t()), z);
  return mean + y;
}

}  // namespace quorle
