// Polya-Gamma draws against the distribution's closed forms: moments from its cumulants, its
// Laplace transform, and for PG(1, c) its distribution function, with the tilts c = 0 and
// |c| = 50 among the cases; reproducibility under set.seed; refusals of bad arguments.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "polya_gamma.h"
#include "rng.h"

namespace quorle {
namespace {

using testing_r::set_seed;

// n draws of PG(b, c) under set.seed(seed), by draw_polya_gamma or, with `sum`, by the exact sum
// at any b.
std::vector<double> pg_draws(int b, double c, int n, int seed, bool sum = false) {
  set_seed(seed);
  return testing_r::with_rng([&] {
    RNG gen;
    std::vector<double> w(n);
    for (double& x : w) x = sum ? draw_polya_gamma_sum(b, c, gen) : draw_polya_gamma(b, c, gen);
    return w;
  });
}

double log_cosh(double x) {
  const double a = std::abs(x);
  return a + std::log1p(std::exp(-2.0 * a)) - std::log(2.0);
}

// E exp(-t w) for w ~ PG(b, c).
double laplace(double b, double c, double t) {
  return std::exp(b * (log_cosh(0.5 * c) - log_cosh(std::sqrt(0.25 * c * c + 0.5 * t))));
}

// The fourth cumulant, from w = (1 / (2 pi^2)) sum_k g_k / d_k, d_k = (k - 1/2)^2 + c^2 / (4
// pi^2), g_k ~ Gamma(b, 1): kappa_4 = b 3! sum_k (2 pi^2 d_k)^-4. The terms fall as k^-8, so
// 10^4 of them leave a remainder below 1e-28 of the first.
double fourth_cumulant(double b, double c) {
  double sum = 0.0;
  for (int k = 10000; k >= 1; --k) {
    const double d = 2.0 * M_PI * M_PI * ((k - 0.5) * (k - 0.5) + c * c / (4.0 * M_PI * M_PI));
    sum += std::pow(d, -4.0);
  }
  return 6.0 * b * sum;
}

double log_phi(double x) {
  return R::pnorm(x, 0.0, 1.0, 1, 1);
}

// P(J*(1, z) <= x) from the theta-function expansion of the density integrated term by term:
// with m = 2n + 1, the n-th term's integral over (0, x) is 2 cosh(z) [exp(-z m) Phi((z x - m) /
// sqrt x) + exp(z m) Phi(-(z x + m) / sqrt x)], an inverse Gaussian distribution function.
double jacobi_cdf_left(double x, double z) {
  const double root = std::sqrt(x), lc = std::log(2.0) + log_cosh(z);
  double sum = 0.0;
  for (int n = 0; n < 2000; ++n) {
    const double m = 2.0 * n + 1.0;
    const double term = std::exp(lc - z * m + log_phi((z * x - m) / root)) +
                        std::exp(lc + z * m + log_phi(-(z * x + m) / root));
    sum += n % 2 == 0 ? term : -term;
    if (term < 1e-18 && m * m > 80.0 * x) break;
  }
  return sum;
}

// The same from the Jacobi-transformed expansion, integrated over (x, inf): 1 - cosh(z) sum_n
// (-1)^n pi (n + 1/2) exp(-lambda_n x) / lambda_n, lambda_n = (n + 1/2)^2 pi^2 / 2 + z^2 / 2.
double jacobi_cdf_right(double x, double z) {
  double tail = 0.0;
  for (int n = 0; n < 2000; ++n) {
    const double h = n + 0.5, lambda = h * h * M_PI * M_PI / 2.0 + z * z / 2.0;
    const double term = std::exp(log_cosh(z) + std::log(M_PI * h / lambda) - lambda * x);
    tail += n % 2 == 0 ? term : -term;
    if (term < 1e-18) break;
  }
  return 1.0 - tail;
}

// P(w <= v) for w ~ PG(1, c) = J*(1, |c| / 2) / 4, each expansion where it converges fast.
double pg1_cdf(double v, double c) {
  const double x = 4.0 * v, z = 0.5 * std::abs(c);
  return x <= 0.64 ? jacobi_cdf_left(x, z) : jacobi_cdf_right(x, z);
}

struct pg_case {
  int b;
  double c;
  bool sum = false;  // the exact sum whatever b
};

// Tilts from 0 to |c| = 50 on both sides. The sampler's two ways of drawing its left piece meet
// at |c| = 2 / 0.64 = 3.125, so cases fall on both sides of it. Shapes from 1 to 49 are exact
// sums; from 50 the three-cumulant gamma (its worst tilt near |c| = 7, its cut to large-tilt
// formulas at |c| = 50), and once the exact sum at b = 60.
const std::vector<pg_case> cases = {
    {1, 0.0},  {1, 0.7},    {1, -3.0},    {1, 3.2},       {1, 50.0},      {1, -50.0},
    {2, 1.5},  {5, 0.0},    {7, -50.0},   {30, 4.0},      {49, 7.0},      {50, 0.0},
    {50, 7.0}, {200, -3.0}, {1000, 51.0}, {10000, -50.0}, {60, 7.0, true}};

}  // namespace

TEST(PolyaGamma, ClosedFormMomentsHaveTheirLimitsAndMatchTheCumulantSeries) {
  // The closed forms are checked against the series they come from, the first two cumulants of
  // the gamma sum, summed to K = 10^6 terms. The first series falls as k^-2: its remainder is
  // 1 / (2 pi^2 K) up to terms of order K^-3 (c^2 / K^3 at most 1e-14 here), added back; the
  // second falls as k^-4 and leaves below 1e-12 of itself.
  const int K = 1000000;
  for (double c : {0.0, 1e-5, 5e-4, 0.049, 0.051, 0.3, 2.0, 50.0, -50.0, 800.0}) {
    double k1 = 0.0, k2 = 0.0;
    for (int k = K; k >= 1; --k) {
      const double d = 2.0 * M_PI * M_PI * ((k - 0.5) * (k - 0.5) + c * c / (4.0 * M_PI * M_PI));
      k1 += 1.0 / d;
      k2 += 1.0 / (d * d);
    }
    k1 += 1.0 / (2.0 * M_PI * M_PI * K);
    EXPECT_NEAR(polya_gamma_mean(3.0, c), 3.0 * k1, 1e-10 * k1) << "c " << c;
    EXPECT_NEAR(polya_gamma_variance(3.0, c), 3.0 * k2, 1e-10 * k2) << "c " << c;
    // The third cumulant, 2 b sum_k (2 pi^2 d_k)^-3, falls as k^-6.
    double k3 = 0.0;
    for (int k = K; k >= 1; --k) {
      const double d = 2.0 * M_PI * M_PI * ((k - 0.5) * (k - 0.5) + c * c / (4.0 * M_PI * M_PI));
      k3 += 2.0 / (d * d * d);
    }
    EXPECT_NEAR(polya_gamma_third_cumulant(3.0, c), 3.0 * k3, 1e-8 * k3) << "c " << c;
  }
  EXPECT_DOUBLE_EQ(polya_gamma_mean(2.0, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(polya_gamma_variance(2.0, 0.0), 2.0 / 24.0);
  EXPECT_DOUBLE_EQ(polya_gamma_third_cumulant(2.0, 0.0), 2.0 / 60.0);
}

TEST(PolyaGamma, ProposalPiecesAreChosenByTheirMasses) {
  // q / (p + q) with the masses formed directly, where nothing under- or overflows yet; the
  // sampler forms them as logarithms.
  const double t = 0.64;
  for (double z : {0.0, 0.5, 1.5625, 3.0, 10.0}) {
    const double p = 2.0 * std::exp(-z) * R::pnorm((z * t - 1.0) / std::sqrt(t), 0.0, 1.0, 1, 0) +
                     2.0 * std::exp(z) * R::pnorm(-(z * t + 1.0) / std::sqrt(t), 0.0, 1.0, 1, 0);
    const double lambda = M_PI * M_PI / 8.0 + z * z / 2.0;
    const double q = M_PI / 2.0 * std::exp(-lambda * t) / lambda;
    EXPECT_NEAR(polya_gamma_detail::exponential_piece_probability(z), q / (p + q),
                1e-13 * q / (p + q))
        << "z " << z;
  }
  // Beyond z = 44.7 the inverse Gaussian mass's second term needs Phi below 1e-300: against the
  // same masses formed from R's logarithmic normal distribution function.
  for (double z : {40.0, 44.0, 46.0, 60.0, 300.0}) {
    const double root = std::sqrt(t), lambda = M_PI * M_PI / 8.0 + z * z / 2.0;
    const double a = std::log(2.0) - z + R::pnorm((z * t - 1.0) / root, 0.0, 1.0, 1, 1),
                 b = std::log(2.0) + z + R::pnorm(-(z * t + 1.0) / root, 0.0, 1.0, 1, 1);
    const double log_p = std::max(a, b) + std::log1p(std::exp(std::min(a, b) - std::max(a, b)));
    const double log_q = std::log(M_PI / 2.0) - lambda * t - std::log(lambda);
    const double expected = 1.0 / (1.0 + std::exp(log_p - log_q));
    EXPECT_NEAR(polya_gamma_detail::exponential_piece_probability(z), expected, 1e-10 * expected)
        << "z " << z;
  }
  // Far out the exponential piece vanishes without a NaN.
  EXPECT_GE(polya_gamma_detail::exponential_piece_probability(1e6), 0.0);
  EXPECT_LT(polya_gamma_detail::exponential_piece_probability(1e6), 1e-300);
}

TEST(PolyaGamma, SeriesAcceptsExactlyBelowTheDensityOverTheEnvelope) {
  // The ratio f / a_0 at x is summed here from the other expansion than the sampler uses there
  // (the left one at x > t, the right one at x <= t), to full precision; a uniform just below it
  // must be accepted and one just above rejected. The smallest ratio, 0.994 at x = t, is where a
  // sampler that skipped the series would go wrong.
  const auto a_left = [](int n, double x) {
    return M_PI * (n + 0.5) * std::pow(2.0 / (M_PI * x), 1.5) *
           std::exp(-2.0 * (n + 0.5) * (n + 0.5) / x);
  };
  const auto a_right = [](int n, double x) {
    return M_PI * (n + 0.5) * std::exp(-(n + 0.5) * (n + 0.5) * M_PI * M_PI * x / 2.0);
  };
  for (double x : {0.15, 0.3, 0.5, 0.64, 0.6401, 0.8, 1.2, 2.0}) {
    const bool left = x <= 0.64;
    double f = 0.0;
    for (int n = 0; n < 200; ++n)
      f += (n % 2 == 0 ? 1.0 : -1.0) * (left ? a_right(n, x) : a_left(n, x));
    const double ratio = f / (left ? a_left(0, x) : a_right(0, x));
    ASSERT_LE(ratio, 1.0);
    EXPECT_TRUE(polya_gamma_detail::series_accepts(x, ratio * (1.0 - 1e-10))) << "x " << x;
    EXPECT_FALSE(polya_gamma_detail::series_accepts(x, ratio * (1.0 + 1e-10))) << "x " << x;
  }
}

TEST(PolyaGamma, FirstThreeMomentsOfTheDrawsMatchTheClosedForms) {
  // 20,000 draws per case. The sample mean must lie within 5 standard errors sqrt(kappa_2 / n)
  // of the mean, the sample variance within 5 of its own standard errors, sqrt((kappa_4 + 2
  // kappa_2^2) / n), and the third central moment (which is kappa_3) within 5 standard errors
  // estimated from the draws' spread of (x - mean)^3: 51 checks at 5 standard errors leave a
  // chance near 3e-5 of a false alarm.
  const int n = 20000;
  for (const pg_case& pc : cases) {
    const std::vector<double> w = pg_draws(pc.b, pc.c, n, 101, pc.sum);
    double mean = 0.0;
    for (double x : w) mean += x;
    mean /= n;
    double ss = 0.0, s3 = 0.0, s6 = 0.0;
    for (double x : w) {
      const double d = x - mean;
      ss += d * d;
      s3 += d * d * d;
      s6 += d * d * d * d * d * d;
    }
    const double var = ss / (n - 1), m3 = s3 / n, m3_se = std::sqrt((s6 / n - m3 * m3) / n);
    const double k2 = polya_gamma_variance(pc.b, pc.c), k4 = fourth_cumulant(pc.b, pc.c);
    EXPECT_NEAR(mean, polya_gamma_mean(pc.b, pc.c), 5.0 * std::sqrt(k2 / n))
        << "b " << pc.b << " c " << pc.c;
    EXPECT_NEAR(var, k2, 5.0 * std::sqrt((k4 + 2.0 * k2 * k2) / n))
        << "b " << pc.b << " c " << pc.c;
    EXPECT_NEAR(m3, polya_gamma_third_cumulant(pc.b, pc.c), 5.0 * m3_se)
        << "b " << pc.b << " c " << pc.c;
    EXPECT_GT(*std::min_element(w.begin(), w.end()), 0.0);
  }
}

TEST(PolyaGamma, LaplaceTransformOfTheDrawsMatchesTheClosedForm) {
  // E exp(-t w) at t = 0.5, 2 and 8 over the mean, which weigh the bulk, the lower half and the
  // lower tail. The estimate over 20,000 draws has the exact variance L(2t) - L(t)^2; each must
  // lie within 5 of its standard errors (51 checks: a chance near 3e-5 of a false alarm).
  const int n = 20000;
  for (const pg_case& pc : cases) {
    const std::vector<double> w = pg_draws(pc.b, pc.c, n, 202, pc.sum);
    for (double s : {0.5, 2.0, 8.0}) {
      const double t = s / polya_gamma_mean(pc.b, pc.c);
      double sum = 0.0;
      for (double x : w) sum += std::exp(-t * x);
      const double L = laplace(pc.b, pc.c, t);
      const double se = std::sqrt((laplace(pc.b, pc.c, 2.0 * t) - L * L) / n);
      EXPECT_NEAR(sum / n, L, 5.0 * se) << "b " << pc.b << " c " << pc.c << " t " << t;
    }
  }
}

TEST(PolyaGamma, SingleDrawsFollowTheSeriesDistributionFunction) {
  // The reference's two expansions come from different series; where both converge they agree.
  for (double z : {0.0, 1.6, 25.0})
    for (double x : {0.3, 0.64, 1.5})
      EXPECT_NEAR(jacobi_cdf_left(x, z), jacobi_cdf_right(x, z), 1e-12) << z << " " << x;
  // Kolmogorov-Smirnov distance of 10,000 draws from the exact distribution function: under the
  // null sqrt(n) D exceeds 1.95 with probability 0.001.
  const int n = 10000;
  for (double c : {0.0, 0.7, -3.0, 3.2, 12.0, 50.0}) {
    std::vector<double> w = pg_draws(1, c, n, 303);
    std::sort(w.begin(), w.end());
    double d = 0.0;
    for (int i = 0; i < n; ++i) {
      const double F = pg1_cdf(w[i], c);
      d = std::max({d, (i + 1.0) / n - F, F - static_cast<double>(i) / n});
    }
    EXPECT_LT(std::sqrt(static_cast<double>(n)) * d, 1.95) << "c " << c;
  }
}

TEST(PolyaGamma, ThreeCumulantGammaIsWithinItsStatedDistanceOfTheExactLaw) {
  // The exact distribution function of the standardised PG(b, c) by Gil-Pelaez inversion of its
  // characteristic function [cosh(c / 2) / cosh(sqrt(c^2 / 4 - i s / 2))]^b, computed in R; the
  // approximation's from the cumulants the sampler uses. At b = 50, the first shape drawn this
  // way, the distance must stay below 2e-4 (1.7e-4 stated for the worst tilt, |c| near 7), and
  // at b = 500 below a tenth of that.
  testing_r::eval(
      ".pg_cdf <- function(u, b, c, mu, sd) {"
      "  lc <- function(w) w + log(1 + exp(-2 * w)) - log(2);"
      "  f <- function(s) { w <- sqrt(as.complex(c^2 / 4) - 1i * (s / sd) / 2);"
      "    Im(exp(-1i * s * u + b * (lc(c / 2) - lc(w)) - 1i * s * mu / sd)) / s };"
      "  0.5 - integrate(f, 1e-12, 60, subdivisions = 2000L, rel.tol = 1e-10,"
      "                  abs.tol = 1e-12)$value / pi }");
  struct approx_case {
    int b;
    double c, bound;
  };
  for (const approx_case& ac :
       std::vector<approx_case>{{50, 7.0, 2e-4}, {50, 0.0, 2e-4}, {500, 7.0, 2e-5}}) {
    const double k1 = polya_gamma_mean(ac.b, ac.c), k2 = polya_gamma_variance(ac.b, ac.c),
                 k3 = polya_gamma_third_cumulant(ac.b, ac.c), sd = std::sqrt(k2);
    const double scale = k3 / (2.0 * k2), shape = 4.0 * k2 * k2 * k2 / (k3 * k3),
                 shift = k1 - shape * scale;
    double largest = 0.0;
    for (int step = 0; step <= 90; ++step) {
      const double u = -4.0 + 0.1 * step;
      std::ostringstream call;
      call.precision(17);
      call << ".pg_cdf(" << u << ", " << ac.b << ", " << ac.c << ", " << k1 << ", " << sd << ")";
      const double F = Rcpp::as<double>(testing_r::eval(call.str()));
      const double G = R::pgamma(k1 + sd * u - shift, shape, scale, 1, 0);
      largest = std::max(largest, std::abs(F - G));
    }
    EXPECT_LT(largest, ac.bound) << "b " << ac.b << " c " << ac.c;
    RecordProperty("distance_b" + std::to_string(ac.b) + "_c" + std::to_string(int(ac.c)),
                   std::to_string(largest));
  }
}

TEST(PolyaGamma, LargeShapesTakeOneGammaDrawWithTheThirdCumulant) {
  // From b = 50 a draw is the mean times 1 + v (G - k) / sqrt k for one G = rgamma(1, k), v and k
  // from the closed-form cumulants: R's own draw under the same seed gives the same value, and
  // the next uniform shows nothing more was drawn. At |c| = 60 the sampler takes its large-tilt
  // forms of v and k, which must agree with the closed forms. At b = 49 the exact sum draws far
  // more.
  for (double c : {2.5, -60.0}) {
    const double k1 = polya_gamma_mean(50, c), k2 = polya_gamma_variance(50, c),
                 k3 = polya_gamma_third_cumulant(50, c);
    const double k = 4.0 * k2 * k2 * k2 / (k3 * k3), v = std::sqrt(k2) / k1;
    std::ostringstream replay;
    replay.precision(17);
    replay << "set.seed(8); c(rgamma(1, " << k << "), runif(1))";
    const std::vector<double> r = testing_r::r_draws(replay.str());
    set_seed(8);
    const std::pair<double, double> got = testing_r::with_rng([c] {
      RNG gen;
      const double w = draw_polya_gamma(50, c, gen);
      return std::make_pair(w, R::runif(0.0, 1.0));
    });
    EXPECT_NEAR(got.first, k1 * (1.0 + v * (r[0] - k) / std::sqrt(k)), 1e-13 * k1) << "c " << c;
    EXPECT_EQ(got.second, r[1]) << "c " << c;
    set_seed(8);
    const double next_after_exact = testing_r::with_rng([c] {
      RNG gen;
      draw_polya_gamma(49, c, gen);
      return R::runif(0.0, 1.0);
    });
    EXPECT_NE(next_after_exact, r[1]) << "c " << c;
  }
}

TEST(PolyaGamma, LargeShapeDrawsHaveTheThirdCumulantNotAGammaFittedToTwo) {
  // The skewness is what the shifted gamma adds to a gamma of the same mean and variance, whose
  // third cumulant would be 2 kappa_2^2 / kappa_1. 400,000 draws at b = 50 (one gamma draw each)
  // estimate the third central moment within 5 standard errors (estimated from the draws) of
  // kappa_3, and those 5 standard errors are narrower than the gap to the two-cumulant gamma,
  // so the check tells them apart.
  const int n = 400000;
  for (double c : {0.0, 7.0}) {
    const std::vector<double> w = pg_draws(50, c, n, 404);
    double mean = 0.0;
    for (double x : w) mean += x;
    mean /= n;
    double s3 = 0.0, s6 = 0.0;
    for (double x : w) {
      const double d = (x - mean) * (x - mean) * (x - mean);
      s3 += d;
      s6 += d * d;
    }
    const double m3 = s3 / n, se = std::sqrt((s6 / n - m3 * m3) / n);
    const double k1 = polya_gamma_mean(50, c), k2 = polya_gamma_variance(50, c),
                 k3 = polya_gamma_third_cumulant(50, c);
    EXPECT_NEAR(m3, k3, 5.0 * se) << "c " << c;
    EXPECT_LT(5.0 * se, std::abs(k3 - 2.0 * k2 * k2 / k1)) << "c " << c;
  }
}

TEST(PolyaGamma, ExtremeTiltsGiveFiniteDrawsAtTheirMean) {
  // Far out PG(b, c) concentrates at b / (2 |c|), with relative spread sqrt(2 / (b |c|)): every
  // draw must be finite, positive and within 10 such spreads of the mean (plus rounding), on both
  // the exact and the gamma path.
  set_seed(23);
  Rcpp::RNGScope scope;
  RNG gen;
  for (double c : {1e4, -1e10, 1e100, 1e200, -1e300})
    for (int b : {1, 3, 50, 1000})
      for (int k = 0; k < 20; ++k) {
        const double w = draw_polya_gamma(b, c, gen), mean = b / (2.0 * std::abs(c));
        ASSERT_TRUE(std::isfinite(w) && w > 0.0) << "b " << b << " c " << c << ": " << w;
        EXPECT_NEAR(w / mean, 1.0, 10.0 * std::sqrt(2.0 / (b * std::abs(c))) + 1e-12)
            << "b " << b << " c " << c;
      }
}

TEST(PolyaGamma, SameSeedSameDrawsAndLargerShapesSumSingleDrawsInTurn) {
  const auto mixed = [](int seed) {
    set_seed(seed);
    return testing_r::with_rng([] {
      RNG gen;
      std::vector<double> w;
      for (int k = 0; k < 60; ++k) w.push_back(draw_polya_gamma(1 + k % 4, 0.9 * (k - 30), gen));
      return w;
    });
  };
  const std::vector<double> a = mixed(17), b = mixed(17), other = mixed(18);
  EXPECT_EQ(a, b);
  EXPECT_NE(a[0], other[0]);
  // PG(3, c) is three PG(1, c) draws from the same stream, added.
  for (double c : {0.0, 2.5, -40.0}) {
    const double whole = pg_draws(3, c, 1, 5)[0];
    set_seed(5);
    const double parts = testing_r::with_rng([c] {
      RNG gen;
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += draw_polya_gamma_1(c, gen);
      return s;
    });
    EXPECT_NEAR(whole, parts, 1e-14 * parts) << "c " << c;
  }
}

TEST(PolyaGamma, RefusesShapesBelowOneAndTiltsThatAreNotFinite) {
  RNG gen;
  Rcpp::RNGScope scope;
  for (int b : {0, -2})
    EXPECT_NE(testing_r::stop_message([&] { draw_polya_gamma(b, 1.0, gen); }).find("at least 1"),
              std::string::npos);
  for (double c : {NAN, INFINITY, -INFINITY}) {
    EXPECT_NE(testing_r::stop_message([&] { draw_polya_gamma(1, c, gen); }).find("finite"),
              std::string::npos);
    EXPECT_NE(testing_r::stop_message([&] { draw_polya_gamma_1(c, gen); }).find("finite"),
              std::string::npos);
  }
}

}  // namespace quorle

namespace quorle {
namespace {

std::vector<double> pg_real_draws(double b, double c, int n, int seed) {
  set_seed(seed);
  return testing_r::with_rng([&] {
    RNG gen;
    std::vector<double> w(n);
    for (double& x : w) x = draw_polya_gamma_real(b, c, gen);
    return w;
  });
}

TEST(PolyaGamma, RealShapesMatchTheirMomentsAndLaplaceTransform) {
  // Shapes below 1 (the fractional series alone), between (whole part plus series) and from 50
  // (the shifted gamma), at three tilts; 20,000 draws each. The mean within 5 standard errors,
  // the variance within 5 of its own (from the fourth cumulant), and E exp(-t w) at t = 2 / mean
  // within 5 of its exact standard errors: 45 checks at 5 standard errors leave a chance near
  // 3e-5 of a false alarm, and the series' truncation (below 1e-5 in distribution) is far below
  // the 0.007 relative standard error of these means.
  const int n = 20000;
  for (double b : {0.3, 0.75, 2.5, 7.25, 60.5})
    for (double c : {0.0, 1.5, 6.0}) {
      const std::vector<double> w = pg_real_draws(b, c, n, 303);
      double mean = 0.0;
      for (double x : w) mean += x;
      mean /= n;
      double ss = 0.0;
      for (double x : w) ss += (x - mean) * (x - mean);
      const double k2 = polya_gamma_variance(b, c), k4 = fourth_cumulant(b, c);
      EXPECT_NEAR(mean, polya_gamma_mean(b, c), 5.0 * std::sqrt(k2 / n)) << "b " << b << " c " << c;
      EXPECT_NEAR(ss / (n - 1), k2, 5.0 * std::sqrt((k4 + 2.0 * k2 * k2) / n))
          << "b " << b << " c " << c;
      const double t = 2.0 / polya_gamma_mean(b, c);
      double sum = 0.0;
      for (double x : w) sum += std::exp(-t * x);
      const double L = laplace(b, c, t);
      EXPECT_NEAR(sum / n, L, 5.0 * std::sqrt((laplace(b, c, 2.0 * t) - L * L) / n))
          << "b " << b << " c " << c;
      EXPECT_GT(*std::min_element(w.begin(), w.end()), 0.0);
    }
}

TEST(PolyaGamma, WholeRealShapesGiveTheWholeShapeDrawsAndBadShapesAreRefused) {
  for (int b : {1, 4, 60}) {
    set_seed(9);
    const std::vector<double> whole = testing_r::with_rng([&] {
      RNG gen;
      std::vector<double> w(50);
      for (double& x : w) x = draw_polya_gamma(b, 0.7, gen);
      return w;
    });
    EXPECT_EQ(pg_real_draws(b, 0.7, 50, 9), whole) << "b " << b;
  }
  RNG gen;
  for (double b : {0.0, -1.0, std::nan(""), HUGE_VAL})
    EXPECT_THROW(draw_polya_gamma_real(b, 0.5, gen), std::exception) << "b " << b;
}

}  // namespace
}  // namespace quorle
