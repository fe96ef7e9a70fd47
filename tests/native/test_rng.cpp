// RNG against R's own stream. Every method is replayed by hand in R under the same seed: the
// replay makes the documented R calls in the documented order, so equality of the values shows
// the method draws the right variates, and equality of one trailing runif(1) shows it consumed
// exactly as much of R's stream as the replay.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "helpers.h"
#include "rng.h"

using quorle::RNG;
using testing_r::r_draws;

namespace {

// Runs `body` under set.seed(seed) inside an RNG scope and returns its value together with the
// uniform drawn right after it, which tells where `body` left R's stream.
template <typename F>
auto draw_then_uniform(int seed, F&& body) {
  testing_r::set_seed(seed);
  return testing_r::with_rng([&] {
    auto value = body();
    const double next = R::runif(0.0, 1.0);
    return std::make_pair(value, next);
  });
}

// R's replay: under set.seed(seed) evaluates `expr` (a numeric vector), then appends runif(1).
std::vector<double> replay(int seed, const std::string& expr) {
  return r_draws("set.seed(" + std::to_string(seed) + "); .v <- {" + expr + "}; c(.v, runif(1))");
}

// Hand-written truncated normal sampler in R, making the documented draws; returns the value
// and the number of attempts it took.
void define_r_trunc_norm() {
  testing_r::eval(
      ".lo_trunc_std_norm <- function(a) {"
      "  attempts <- 0;"
      "  if (a < 0) {"
      "    repeat { attempts <- attempts + 1; z <- rnorm(1); if (z >= a) break }"
      "  } else {"
      "    al <- (sqrt(a * a + 4) + a) * 0.5;"
      "    repeat {"
      "      attempts <- attempts + 1;"
      "      z <- a + rexp(1, rate = al);"
      "      u <- runif(1);"
      "      if (u <= exp(-0.5 * (z - al)^2)) break"
      "    }"
      "  };"
      "  c(z, attempts)"
      "}");
}

struct scalar_case {
  const char* method;
  std::function<double(RNG&)> draw;
  std::string r_replay;  // R expression making the documented draws
};

}  // namespace

TEST(RngReplay, ScalarMethodsMatchRsStreamAndLeaveItWhereRDoes) {
  // Parameters are chosen so that a swapped argument (rate for scale, variance for sd, b's
  // gamma before a's) would give a different value.
  const std::vector<scalar_case> cases = {
      {"uniform", [](RNG& g) { return g.uniform(-2.0, 3.0); }, "runif(1, -2, 3)"},
      {"uniform default", [](RNG& g) { return g.uniform(); }, "runif(1)"},
      // R's rexp(1) is one unit exponential; the method's argument is the mean.
      {"exponential", [](RNG& g) { return g.exponential(2.5); }, "2.5 * rexp(1)"},
      {"log_uniform", [](RNG& g) { return g.log_uniform(); }, "-rexp(1)"},
      {"gumbel", [](RNG& g) { return g.gumbel(); }, "-log(rexp(1))"},
      {"normal", [](RNG& g) { return g.normal(1.5, 0.3); }, "rnorm(1, 1.5, 0.3)"},
      {"normal default", [](RNG& g) { return g.normal(); }, "rnorm(1)"},
      {"gamma shape > 1", [](RNG& g) { return g.gamma(2.5, 0.5); },
       "rgamma(1, shape = 2.5, scale = 1) * 0.5"},
      {"gamma shape < 1", [](RNG& g) { return g.gamma(0.4, 3.0); },
       "rgamma(1, shape = 0.4, scale = 1) * 3"},
      {"beta", [](RNG& g) { return g.beta(2.0, 0.7); },
       "x <- rgamma(1, 2); y <- rgamma(1, 0.7); x / (y + x)"},
      {"chi_square", [](RNG& g) { return g.chi_square(3.5); }, "rchisq(1, 3.5)"},
  };
  RNG rng;
  for (const auto& c : cases) {
    for (int seed : {7, 2024}) {
      SCOPED_TRACE(std::string(c.method) + ", seed " + std::to_string(seed));
      const auto got = draw_then_uniform(seed, [&] { return c.draw(rng); });
      const std::vector<double> want = replay(seed, c.r_replay);
      ASSERT_EQ(want.size(), 2u);
      EXPECT_EQ(got.first, want[0]);
      EXPECT_EQ(got.second, want[1]);
    }
  }
}

// The ziggurat's draws against the normal distribution: 400,000 draws. Kolmogorov-Smirnov
// distance below 1.95 / sqrt(n) (its 0.001 critical value); moments within five Monte Carlo
// sds (mean 0.0016, second moment sqrt(2 / n) = 0.0022, fourth sqrt(96 / n) = 0.0155, with
// E z^8 = 105); the share beyond 3 (the tail sampler's region starts at 3.44; expected 0.0027,
// Monte Carlo sd 0.00008) and beyond 3.6 (0.00032, sd 0.000028), both signs together, within
// five sds; and the two signs equally often (sd of the share 0.0008).
TEST(RngMoments, FastNormalsFollowTheNormalDistribution) {
  testing_r::set_seed(20261217);
  const int n = 400000;
  std::vector<double> z(n);
  testing_r::with_rng([&] {
    RNG rng;
    for (double& v : z) v = rng.fast_normal();
    return 0;
  });
  double m = 0.0, v2 = 0.0, v4 = 0.0, beyond3 = 0.0, beyond36 = 0.0, positive = 0.0;
  for (double x : z) {
    m += x;
    v2 += x * x;
    v4 += x * x * x * x;
    beyond3 += std::fabs(x) > 3.0;
    beyond36 += std::fabs(x) > 3.6;
    positive += x > 0.0;
  }
  EXPECT_NEAR(m / n, 0.0, 5 * 0.0016);
  EXPECT_NEAR(v2 / n, 1.0, 5 * 0.0022);
  EXPECT_NEAR(v4 / n, 3.0, 5 * 0.0155);
  EXPECT_NEAR(beyond3 / n, 2.0 * R::pnorm(-3.0, 0.0, 1.0, 1, 0), 5 * 0.00008);
  EXPECT_NEAR(beyond36 / n, 2.0 * R::pnorm(-3.6, 0.0, 1.0, 1, 0), 5 * 0.000028);
  EXPECT_NEAR(positive / n, 0.5, 5 * 0.0008);
  std::sort(z.begin(), z.end());
  double distance = 0.0;
  for (int i = 0; i < n; ++i) {
    const double p = R::pnorm(z[i], 0.0, 1.0, 1, 0);
    distance = std::max({distance, std::fabs(p - static_cast<double>(i) / n),
                         std::fabs(p - static_cast<double>(i + 1) / n)});
  }
  EXPECT_LT(distance, 1.95 / std::sqrt(static_cast<double>(n)));
}

// The latent outcomes' truncated normals: above a = -0.5 (the fast normals' rejection), a = 0
// and 0.6 (the same on their absolute values) and a = 1 (the exponential proposal), 200,000
// draws each. The mean of a standard normal above a is m = phi(a) / (1 - Phi(a)), its second
// moment 1 + a m; bounds of five Monte Carlo sds (of the mean, sqrt((1 + a m - m^2) / n); of
// the second moment, from the draws' own spread of z^2); no draw below a.
TEST(RngMoments, FastTruncatedNormalsHaveTheTruncatedMean) {
  for (double a : {-0.5, 0.0, 0.6, 1.0}) {
    SCOPED_TRACE("a = " + std::to_string(a));
    testing_r::set_seed(99);
    const int n = 200000;
    double sum = 0.0, sum2 = 0.0, sum4 = 0.0, lowest = INFINITY;
    testing_r::with_rng([&] {
      RNG rng;
      for (int i = 0; i < n; ++i) {
        const double z = rng.fast_lo_trunc_std_norm(a);
        sum += z;
        sum2 += z * z;
        sum4 += z * z * z * z;
        lowest = std::min(lowest, z);
      }
      return 0;
    });
    const double m = R::dnorm(a, 0.0, 1.0, 0) / R::pnorm(a, 0.0, 1.0, 0, 0);
    const double var = 1.0 + a * m - m * m;
    EXPECT_NEAR(sum / n, m, 5 * std::sqrt(var / n));
    const double second = sum2 / n, spread = sum4 / n - second * second;
    EXPECT_NEAR(second, 1.0 + a * m, 5 * std::sqrt(spread / n));
    EXPECT_GE(lowest, a);
  }
}

TEST(RngReplay, BetaDrawsTheGammaForAFirst) {
  // With the two gamma draws swapped the result would be y / (x + y) = 1 - value; make sure the
  // replay can tell the orders apart for this seed.
  RNG rng;
  const auto got = draw_then_uniform(11, [&] { return rng.beta(3.0, 0.5); });
  const std::vector<double> swapped =
      replay(11, "y <- rgamma(1, 0.5); x <- rgamma(1, 3); x / (y + x)");
  const std::vector<double> ordered =
      replay(11, "x <- rgamma(1, 3); y <- rgamma(1, 0.5); x / (y + x)");
  ASSERT_NE(swapped[0], ordered[0]);
  EXPECT_EQ(got.first, ordered[0]);
}

TEST(RngReplay, StdNormVecDrawsInIndexOrder) {
  RNG rng;
  const auto got = draw_then_uniform(5, [&] { return rng.std_norm_vec(4); });
  const std::vector<double> want = replay(5, "rnorm(4)");
  ASSERT_EQ(got.first.n_elem, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got.first(i), want[i]) << "entry " << i;
  EXPECT_EQ(got.second, want[4]);
}

TEST(RngReplay, StdNormMatFillsRowByRow) {
  RNG rng;
  const auto got = draw_then_uniform(3, [&] { return rng.std_norm_mat(2, 3); });
  // The six draws go to (0,0), (0,1), (0,2), (1,0), (1,1), (1,2) in that order.
  const std::vector<double> want = replay(3, "rnorm(6)");
  ASSERT_EQ(got.first.n_rows, 2u);
  ASSERT_EQ(got.first.n_cols, 3u);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(got.first(i, j), want[3 * i + j]) << i << "," << j;
  EXPECT_EQ(got.second, want[6]);
}

TEST(RngReplay, EmptyStdNormShapesConsumeNothing) {
  RNG rng;
  const auto vec = draw_then_uniform(9, [&] { return rng.std_norm_vec(0); });
  const auto mat = draw_then_uniform(9, [&] { return rng.std_norm_mat(0, 4); });
  const double first = replay(9, "numeric(0)")[0];
  EXPECT_EQ(vec.first.n_elem, 0u);
  EXPECT_EQ(vec.second, first);
  EXPECT_EQ(mat.first.n_elem, 0u);
  EXPECT_EQ(mat.second, first);
}

TEST(RngCategorical, MatchesGumbelMaxOverExponentialsInIndexOrder) {
  // Replayed in R as the index of the largest log(w_i) - log(E_i) for E = rexp(n); which.max
  // keeps the first of equal maxima, like the method.
  const std::vector<double> w = {0.2, 1.5, 0.7, 3.0, 0.0};
  RNG rng;
  std::vector<int> seen(w.size(), 0);
  for (int seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto by_ref = draw_then_uniform(seed, [&] { return rng.categorical(w); });
    const auto by_ptr = draw_then_uniform(seed, [&] { return rng.categorical(&w); });
    const std::vector<double> want =
        replay(seed, "w <- c(0.2, 1.5, 0.7, 3.0, 0.0); which.max(log(w) - log(rexp(5))) - 1");
    EXPECT_EQ(by_ref.first, static_cast<int>(want[0]));
    EXPECT_EQ(by_ref.second, want[1]);
    EXPECT_EQ(by_ptr.first, by_ref.first);
    EXPECT_EQ(by_ptr.second, by_ref.second);
    ++seen[by_ref.first];
  }
  // The replay is only informative if it exercised more than one outcome.
  EXPECT_GT(seen[0] + seen[1] + seen[2], 0);
  EXPECT_GT(seen[3], 0);
  EXPECT_EQ(seen[4], 0);  // zero weight
}

TEST(RngCategorical, EdgeCasesOfTheWeights) {
  const double inf = std::numeric_limits<double>::infinity();
  struct edge_case {
    const char* name;
    std::vector<double> w;
    int expected;
    int draws;  // unit exponentials consumed
  };
  const std::vector<edge_case> cases = {
      {"empty", {}, 0, 0},
      {"single entry", {3.0}, 0, 0},
      {"single zero entry", {0.0}, 0, 0},
      {"only the last weight is positive", {0.0, 0.0, 5.0}, 2, 3},
      {"all weights zero", {0.0, 0.0, 0.0}, 0, 3},
      // Infinite weights give equal scores whatever the exponentials: the tie keeps the
      // lower index.
      {"tie at the front", {inf, inf}, 0, 2},
      {"tie after a zero", {0.0, inf, 1.0, inf}, 1, 4},
  };
  RNG rng;
  for (const auto& c : cases) {
    for (int seed : {1, 2, 3, 4, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      const auto got = draw_then_uniform(seed, [&] { return rng.categorical(c.w); });
      const auto got_ptr = draw_then_uniform(seed, [&] { return rng.categorical(&c.w); });
      const double next = replay(seed, "rexp(" + std::to_string(c.draws) + ")").back();
      EXPECT_EQ(got.first, c.expected);
      EXPECT_EQ(got.second, next);
      EXPECT_EQ(got_ptr.first, c.expected);
      EXPECT_EQ(got_ptr.second, next);
    }
  }
}

TEST(RngCategorical, EqualWeightsGiveEachIndexHalfTheTime) {
  // {1, 1}: index 1 wins with probability 1/2. Over 4,000 draws the share has standard error
  // sqrt(0.25 / 4000) = 0.0079; the tolerance is 4 standard errors.
  RNG rng;
  const std::vector<double> w = {1.0, 1.0};
  testing_r::set_seed(42);
  const int ones = testing_r::with_rng([&] {
    int count = 0;
    for (int i = 0; i < 4000; ++i) count += rng.categorical(w);
    return count;
  });
  EXPECT_NEAR(ones / 4000.0, 0.5, 4 * 0.0079);
}

TEST(RngTruncatedNormal, LowerTruncatedStandardNormalReplaysBothBranches) {
  define_r_trunc_norm();
  RNG rng;
  // a < 0 draws plain normals until one is >= a; a >= 0 uses the exponential proposal with an
  // exponential then a uniform per attempt (a = 0 gives alpha = 1).
  for (double a : {-1.0, -0.1, 0.0, 0.8, 1.6}) {
    bool rejected_once = false;
    for (int seed = 1; seed <= 40; ++seed) {
      SCOPED_TRACE("a = " + std::to_string(a) + ", seed " + std::to_string(seed));
      const auto got = draw_then_uniform(seed, [&] { return rng.lo_trunc_std_norm(a); });
      std::ostringstream expr;
      expr.precision(17);
      expr << ".lo_trunc_std_norm(" << a << ")";
      const std::vector<double> want = replay(seed, expr.str());
      EXPECT_EQ(got.first, want[0]);
      EXPECT_EQ(got.second, want[2]);
      EXPECT_GE(got.first, a);
      if (want[1] > 1) rejected_once = true;
    }
    // Otherwise the replay would not show that a rejected attempt is drawn again.
    EXPECT_TRUE(rejected_once) << "a = " << a;
  }
}

TEST(RngTruncatedNormal, ShiftedVersionsReplayAndRespectTheirBounds) {
  define_r_trunc_norm();
  RNG rng;
  struct shifted_case {
    double mean, bound;
  };
  // Both branches for each direction: bound below the mean and bound above it.
  const std::vector<shifted_case> cases = {{0.5, -1.0}, {0.5, 1.7}, {-2.0, -2.0}, {3.0, 0.25}};
  for (const auto& c : cases) {
    std::ostringstream lo, hi;
    lo.precision(17);
    hi.precision(17);
    lo << c.mean << " + .lo_trunc_std_norm(" << c.bound << " - " << c.mean << ")[1]";
    hi << c.mean << " - .lo_trunc_std_norm(" << c.mean << " - " << c.bound << ")[1]";
    for (int seed : {1, 8, 15}) {
      SCOPED_TRACE(lo.str() + " / " + hi.str() + ", seed " + std::to_string(seed));
      const auto got_lo =
          draw_then_uniform(seed, [&] { return rng.lo_trunc_norm(c.mean, c.bound); });
      const auto got_hi =
          draw_then_uniform(seed, [&] { return rng.hi_trunc_norm(c.mean, c.bound); });
      const std::vector<double> want_lo = replay(seed, lo.str());
      const std::vector<double> want_hi = replay(seed, hi.str());
      EXPECT_EQ(got_lo.first, want_lo[0]);
      EXPECT_EQ(got_lo.second, want_lo[1]);
      EXPECT_EQ(got_hi.first, want_hi[0]);
      EXPECT_EQ(got_hi.second, want_hi[1]);
    }
    testing_r::set_seed(99);
    testing_r::with_rng([&] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_GE(rng.lo_trunc_norm(c.mean, c.bound), c.bound);
        EXPECT_LE(rng.hi_trunc_norm(c.mean, c.bound), c.bound);
      }
      return 0;
    });
  }
}

// Bounds far out in the tail, where a latent outcome's offset can put them. Up to 1e154 a^2 is
// finite and the draws replay the exponential-proposal algorithm value for value; above it the
// rate is a itself, and one exponential of rate a and one uniform make each draw (the proposal
// a + E is a itself to the last bit, and exp(0) accepts it). Before, a bound above about 1.3e154
// gave an infinite rate whose proposals were never accepted: the sampler never returned.
TEST(RngTruncatedNormal, FarBoundsAreDrawnWithoutSquaringThem) {
  define_r_trunc_norm();
  RNG rng;
  const double largest = std::numeric_limits<double>::max();
  for (double a : {1.0, 10.0, 1e8, 1e154, 1e300, largest}) {
    const bool squares = a * a <= largest;
    for (int seed : {3, 4, 5}) {
      std::ostringstream expr;
      expr.precision(17);
      if (squares) {
        expr << ".lo_trunc_std_norm(" << a << ")[1]";
      } else {
        expr << ".z <- " << a << " + rexp(1, rate = " << a << "); runif(1); .z";
      }
      SCOPED_TRACE(expr.str() + ", seed " + std::to_string(seed));
      const auto got = draw_then_uniform(seed, [&] { return rng.lo_trunc_std_norm(a); });
      const std::vector<double> want = replay(seed, expr.str());
      EXPECT_EQ(got.first, want[0]);
      EXPECT_EQ(got.second, want[1]);
    }
    // The excess of a normal above a has density proportional to exp(-a x - x^2 / 2) <=
    // exp(-a x): it is stochastically smaller than an exponential of rate a, so it exceeds
    // 40 / a with probability below e^-40; two units in the last place allow for rounding.
    testing_r::set_seed(17);
    int outside = 0, too_far = 0;
    testing_r::with_rng([&] {
      for (int i = 0; i < 2000; ++i) {
        for (double z : {rng.lo_trunc_std_norm(a), rng.fast_lo_trunc_std_norm(a)}) {
          outside += !(std::isfinite(z) && z >= a);
          too_far += a >= 1e8 && z - a > 40.0 / a + 2.0 * a * DBL_EPSILON;
        }
      }
      return 0;
    });
    EXPECT_EQ(outside, 0) << "a = " << a;
    EXPECT_EQ(too_far, 0) << "a = " << a;
  }
}

// The exact law at moderate bounds, 100,000 draws each: the mean of a standard normal above a is
// m = phi(a) / (1 - Phi(a)) and its variance 1 + a m - m^2; the sample mean must lie within five
// Monte Carlo standard errors of m (a false alarm about once in 3.5 million runs).
TEST(RngTruncatedNormal, FarBoundDrawsHaveTheTruncatedMean) {
  RNG rng;
  for (double a : {1.0, 10.0, 30.0}) {
    SCOPED_TRACE("a = " + std::to_string(a));
    testing_r::set_seed(23);
    const int n = 100000;
    double sum = 0.0;
    testing_r::with_rng([&] {
      for (int i = 0; i < n; ++i) sum += rng.lo_trunc_std_norm(a);
      return 0;
    });
    const double m = std::exp(R::dnorm(a, 0.0, 1.0, 1) - R::pnorm(a, 0.0, 1.0, 0, 1));
    const double var = 1.0 + a * m - m * m;
    EXPECT_NEAR(sum / n, m, 5 * std::sqrt(var / n));
  }
}

// A bound that no value can pass (NaN, +Inf) stops with a message instead of looping for ever;
// -Inf truncates nothing.
TEST(RngTruncatedNormal, BoundsWithoutValuesStopAndMinusInfinityTruncatesNothing) {
  RNG rng;
  for (double a : {std::nan(""), static_cast<double>(INFINITY)}) {
    const std::string msg = testing_r::stop_message([&] {
      testing_r::with_rng([&] { return rng.lo_trunc_std_norm(a); });
    });
    EXPECT_NE(msg.find("has no values to draw"), std::string::npos) << msg;
    const std::string fast = testing_r::stop_message([&] {
      testing_r::with_rng([&] { return rng.fast_lo_trunc_std_norm(a); });
    });
    EXPECT_NE(fast.find("has no values to draw"), std::string::npos) << fast;
  }
  testing_r::set_seed(5);
  const double z = testing_r::with_rng([&] { return rng.lo_trunc_std_norm(-INFINITY); });
  EXPECT_EQ(z, replay(5, "rnorm(1)")[0]);
}

TEST(RngDirichlet, NormalisesGammasDrawnInIndexOrder) {
  RNG rng;
  const std::vector<double> alpha = {0.5, 2.0, 1.0};
  const auto got = draw_then_uniform(13, [&] {
    std::vector<double> theta(3, -1.0);
    rng.dirichlet(theta, alpha);
    return theta;
  });
  // The sum is accumulated left to right, as the method does.
  const std::vector<double> want =
      replay(13, "g <- c(rgamma(1, 0.5), rgamma(1, 2), rgamma(1, 1)); g / (g[1] + g[2] + g[3])");
  ASSERT_EQ(got.first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got.first[i], want[i]) << "entry " << i;
  EXPECT_EQ(got.second, want[3]);
}

// With concentrations of 1e-6 a Gamma draw is about U^(1e6): every one underflows to 0 almost
// always, and the plain ratios would be 0 / 0. The draw is then made on the log scale; Dirichlet
// vectors with such concentrations put nearly all their mass on one coordinate, coordinate i with
// probability alpha_i / sum(alpha) (the limit as the concentrations go to 0 together).
TEST(RngDirichlet, TinyConcentrationsGiveAProbabilityVectorOnOneCoordinate) {
  RNG rng;
  const std::vector<std::vector<double>> cases = {
      {1e-6, 1e-6, 1e-6, 1e-6, 1e-6}, {1e-6, 2e-6, 3e-6, 4e-6}, {1e-300, 1e-300}};
  for (const auto& alpha : cases) {
    const int draws = 4000;
    std::vector<int> top(alpha.size(), 0);
    testing_r::set_seed(31);
    testing_r::with_rng([&] {
      for (int k = 0; k < draws; ++k) {
        std::vector<double> theta(alpha.size(), -1.0);
        rng.dirichlet(theta, alpha);
        double sum = 0.0;
        std::size_t argmax = 0;
        for (std::size_t i = 0; i < theta.size(); ++i) {
          EXPECT_TRUE(std::isfinite(theta[i]) && theta[i] >= 0.0) << "draw " << k;
          sum += theta[i];
          if (theta[i] > theta[argmax]) argmax = i;
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);
        EXPECT_GT(theta[argmax], 1.0 - 1e-3);  // the other coordinates have mass near 0
        ++top[argmax];
      }
      return 0;
    });
    // Chi-square against alpha_i / sum(alpha): a draw this far off happens by chance about once
    // in a thousand (the 0.999 quantiles for 1, 3 and 4 degrees of freedom are 10.8, 16.3 and
    // 18.5).
    const double total = std::accumulate(alpha.begin(), alpha.end(), 0.0);
    double chi2 = 0.0;
    for (std::size_t i = 0; i < alpha.size(); ++i) {
      const double expected = draws * alpha[i] / total;
      chi2 += (top[i] - expected) * (top[i] - expected) / expected;
    }
    const double bound[] = {0.0, 10.8, 13.8, 16.3, 18.5};
    EXPECT_LT(chi2, bound[alpha.size() - 1]) << "coordinates " << alpha.size();
  }
}

// Concentrations at which some draws underflow and others do not: the law holds across both
// kinds, the mean of theta being alpha / sum(alpha).
TEST(RngDirichlet, SmallConcentrationsKeepTheirMeanAcrossUnderflows) {
  RNG rng;
  const std::vector<double> alpha = {0.002, 0.004, 0.006};
  const int draws = 20000;
  std::vector<double> mean(3, 0.0);
  testing_r::set_seed(32);
  testing_r::with_rng([&] {
    for (int k = 0; k < draws; ++k) {
      std::vector<double> theta(3, -1.0);
      rng.dirichlet(theta, alpha);
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isfinite(theta[i])) << "draw " << k;
        mean[i] += theta[i] / draws;
      }
    }
    return 0;
  });
  // Each theta_i is nearly Bernoulli(p_i), p = (1, 2, 3) / 6; the standard error of its mean
  // over 20,000 draws is at most sqrt(0.25 / 20000) = 0.0035, and 5 of them is 0.018.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(mean[i], (i + 1) / 6.0, 0.018) << "entry " << i;
}

TEST(RngDirichlet, AnUnderflowedDrawIsRedrawnFromTheDocumentedVariates) {
  RNG rng;
  const std::vector<double> alpha = {1e-6, 3e-6, 2e-6};
  const auto got = draw_then_uniform(17, [&] {
    std::vector<double> theta(3, -1.0);
    rng.dirichlet(theta, alpha);
    return theta;
  });
  const std::vector<double> want = replay(
      17,
      "a <- c(1e-6, 3e-6, 2e-6); g <- c(rgamma(1, a[1]), rgamma(1, a[2]), rgamma(1, a[3]));"
      "stopifnot(sum(g) == 0);"
      "lg <- numeric(3); for (i in 1:3) lg[i] <- log(rgamma(1, a[i] + 1)) + log(runif(1)) / a[i];"
      "e <- exp(lg - max(lg)); e / (e[1] + e[2] + e[3])");
  ASSERT_EQ(got.first.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(got.first[i], want[i]) << "entry " << i;
  EXPECT_EQ(got.second, want[3]);
}

TEST(RngDirichlet, EmptyVectorsConsumeNothing) {
  RNG rng;
  const auto got = draw_then_uniform(4, [&] {
    std::vector<double> theta;
    rng.dirichlet(theta, {});
    return theta.size();
  });
  EXPECT_EQ(got.first, 0u);
  EXPECT_EQ(got.second, replay(4, "numeric(0)")[0]);
}

TEST(RngDirichlet, LengthMismatchStopsAndLeavesThetaUntouched) {
  RNG rng;
  std::vector<double> theta = {0.2, 0.3, 0.5};
  const std::vector<double> alpha = {1.0, 1.0};
  testing_r::set_seed(6);
  const std::string message = testing_r::with_rng(
      [&] { return testing_r::stop_message([&] { rng.dirichlet(theta, alpha); }); });
  EXPECT_EQ(message, "[dirichlet]{ Concentration & theta must have same length!");
  EXPECT_EQ(theta, (std::vector<double>{0.2, 0.3, 0.5}));
}

TEST(RngMvnormal, MatchesTheClosedFormWithTheSameNormals) {
  // mean = P^-1 m and y = L^-T z, with z the next three standard normals, computed in R with
  // solve() and backsolve() on chol()'s upper factor (which is L^T).
  RNG rng;
  const arma::mat P = {{4.0, 1.0, 0.5}, {1.0, 3.0, -0.4}, {0.5, -0.4, 2.0}};
  const arma::vec m = {1.0, -2.0, 0.5};
  const auto got = draw_then_uniform(21, [&] { return rng.mvnormal(m, P); });
  const std::vector<double> want =
      replay(21,
             "P <- matrix(c(4, 1, 0.5, 1, 3, -0.4, 0.5, -0.4, 2), 3, 3);"
             "z <- rnorm(3); solve(P, c(1, -2, 0.5)) + backsolve(chol(P), z)");
  // Different but backward-stable factorisations and solves of a 3 x 3 matrix with condition
  // number below 5: they agree to a few units of rounding, far inside 1e-12.
  ASSERT_EQ(got.first.n_elem, 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got.first(i), want[i], 1e-12) << "entry " << i;
  EXPECT_EQ(got.second, want[3]);
}

TEST(RngMvnormal, IdentityPrecisionAddsStandardNormalsToM) {
  RNG rng;
  const arma::vec m = {0.3, -1.2};
  const auto got = draw_then_uniform(17, [&] { return rng.mvnormal(m, arma::eye(2, 2)); });
  const std::vector<double> want = replay(17, "c(0.3, -1.2) + rnorm(2)");
  EXPECT_DOUBLE_EQ(got.first(0), want[0]);
  EXPECT_DOUBLE_EQ(got.first(1), want[1]);
  EXPECT_EQ(got.second, want[2]);
}

TEST(RngMvnormal, CovarianceIsTheInversePrecision) {
  // Cross-check of the distribution itself: sample covariance of 20,000 draws against P^-1.
  // Entries of P^-1 are below 0.6 in size; the standard error of a sample covariance entry is
  // at most sqrt((S_ii S_jj + S_ij^2) / n) <= sqrt(2 * 0.36 / 20000) = 0.006, and 5 standard
  // errors give the tolerance 0.03. The mean gets 5 standard errors of 0.6 / sqrt(20000).
  RNG rng;
  const arma::mat P = {{2.0, 0.8}, {0.8, 3.0}};
  const arma::vec m = {1.0, 1.0};
  const arma::uword n = 20000;
  arma::mat draws(2, n);
  testing_r::set_seed(31);
  testing_r::with_rng([&] {
    for (arma::uword i = 0; i < n; ++i) draws.col(i) = rng.mvnormal(m, P);
    return 0;
  });
  const arma::mat S = arma::inv(P);
  const arma::vec mean = S * m;
  const arma::mat cov = arma::cov(draws.t());
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(arma::mean(draws.row(i)), mean(i), 5 * 0.6 / std::sqrt(20000.0));
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(cov(i, j), S(i, j), 0.03) << i << "," << j;
  }
}

TEST(RngMvnormal, IncompatibleDimensionsPrintTheSizesAndStop) {
  RNG rng;
  testing_r::set_seed(2);
  testing_r::capture_console console;
  const auto got = testing_r::with_rng([&] {
    const std::string message = testing_r::stop_message([&] {
      rng.mvnormal(arma::vec{1.0, 2.0}, arma::mat(2, 3, arma::fill::eye));
    });
    return std::make_pair(message, R::runif(0.0, 1.0));
  });
  EXPECT_EQ(console.text(), "m.size() = 2 P.nrow = 2 P.n_cols = 3\n");
  EXPECT_EQ(got.first, "[RNG::mvnormal]: m & P have incompatible dimensions!");
  EXPECT_EQ(got.second, replay(2, "numeric(0)")[0]);  // nothing was drawn
}

TEST(RngMvnormal, PrecisionThatIsNotPositiveDefiniteStops) {
  RNG rng;
  const arma::mat P = {{1.0, 2.0}, {2.0, 1.0}};
  const std::string message = testing_r::with_rng([&] {
    return testing_r::stop_message([&] { rng.mvnormal(arma::vec{0.0, 0.0}, P); });
  });
  EXPECT_NE(message.find("chol(): decomposition failed"), std::string::npos) << message;
}
