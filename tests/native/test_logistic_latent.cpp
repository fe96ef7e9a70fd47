// The logit model's latent-precision block: its start, its draws in row order, its refusals, and
// a joint-distribution check of the block inside a two-coefficient logistic (and negative
// binomial) regression.
#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "helpers.h"

using testing_r::batch_means;
using testing_r::chain_summary;
#include "logistic_latent.h"
#include "polya_gamma.h"
#include "rng.h"

namespace quorle {
namespace {

using testing_r::set_seed;

struct rows {
  std::vector<double> y, eta;
  std::vector<int> trials;
  logistic_view view() const { return {y.size(), eta.data(), trials.data()}; }
};

TEST(LogisticLatent, StartSetsConditionalMeansWithoutDrawing) {
  const rows r{{0, 2, 1, 5}, {0.0, -1.3, 4.0, 0.2}, {1, 3, 1, 5}};
  logistic_latent_block block;
  set_seed(3);
  const double next = testing_r::with_rng([&] {
    start_logistic_latent(block, r.y.data(), r.view());
    return R::runif(0.0, 1.0);
  });
  EXPECT_EQ(next, testing_r::r_draws("set.seed(3); runif(1)")[0]);
  for (std::size_t i = 0; i < r.y.size(); ++i) {
    EXPECT_DOUBLE_EQ(block.omega[i], polya_gamma_mean(r.trials[i], r.eta[i]));
    EXPECT_DOUBLE_EQ(block.working[i] * block.omega[i], r.y[i] - 0.5 * r.trials[i]);
  }
}

TEST(LogisticLatent, UpdateDrawsOnePolyaGammaPerRowInRowOrder) {
  const rows r{{1, 0, 3, 2}, {0.4, -7.0, 50.0, 0.0}, {1, 2, 4, 2}};
  logistic_latent_block block;
  start_logistic_latent(block, r.y.data(), r.view());
  set_seed(9);
  testing_r::with_rng([&] {
    RNG gen;
    update_logistic_latent(block, r.view(), gen);
    return 0;
  });
  set_seed(9);
  const std::vector<double> replay = testing_r::with_rng([&] {
    RNG gen;
    std::vector<double> w;
    for (std::size_t i = 0; i < r.y.size(); ++i)
      w.push_back(draw_polya_gamma(r.trials[i], r.eta[i], gen));
    return w;
  });
  EXPECT_EQ(block.omega, replay);
  for (std::size_t i = 0; i < r.y.size(); ++i)
    EXPECT_DOUBLE_EQ(block.working[i] * block.omega[i], r.y[i] - 0.5 * r.trials[i]) << i;
}

TEST(LogisticLatent, RefusesImpossibleCountsAndPredictorsNamingTheRow) {
  struct bad_case {
    rows r;
    const char* message;
  };
  const std::vector<bad_case> cases = {
      {{{0, 3}, {0.0, 0.0}, {1, 2}}, "whole number from 0 to the number of trials, but row 2"},
      {{{-1, 0}, {0.0, 0.0}, {1, 2}}, "but row 1 has"},
      {{{0.5, 0}, {0.0, 0.0}, {1, 2}}, "but row 1 has"},
      {{{0, 0}, {0.0, 0.0}, {1, 0}}, "at least 1, but row 2 has 0"},
      {{{0, 1}, {0.0, NAN}, {1, 2}}, "linear predictor of row 2 is not finite"},
      {{{0, 1}, {-INFINITY, 0.0}, {1, 2}}, "linear predictor of row 1 is not finite"},
  };
  for (const bad_case& bc : cases) {
    logistic_latent_block block;
    const std::string start =
        testing_r::stop_message([&] { start_logistic_latent(block, bc.r.y.data(), bc.r.view()); });
    EXPECT_NE(start.find(bc.message), std::string::npos) << start;
  }
  // The update checks again: a predictor gone bad, or successes beyond trials that moved.
  rows r{{1, 2}, {0.0, 0.0}, {1, 3}};
  logistic_latent_block block;
  start_logistic_latent(block, r.y.data(), r.view());
  Rcpp::RNGScope scope;
  RNG gen;
  r.eta[1] = NAN;
  EXPECT_NE(testing_r::stop_message([&] {
              update_logistic_latent(block, r.view(), gen);
            }).find("row 2 is not finite"),
            std::string::npos);
  r.eta[1] = 0.0;
  r.trials[1] = 1;
  EXPECT_NE(testing_r::stop_message([&] {
              update_logistic_latent(block, r.view(), gen);
            }).find("row 2 has 2 of 1"),
            std::string::npos);
  rows shorter{{1}, {0.0}, {1}};
  EXPECT_NE(testing_r::stop_message([&] {
              update_logistic_latent(block, shorter.view(), gen);
            }).find("holds 2 rows"),
            std::string::npos);
}

// ------------------------------------------------------------ joint-distribution check

enum class family { binomial, negative_binomial };

// A regression eta_i = beta_0 + beta_1 x_i with beta ~ N(0, s^2 I). Binomial: y_i successes in
// n_i trials with logit P(success) = eta_i, so b_i = n_i. Negative binomial: y_i successes before
// the r-th failure with the same logit, so b_i = y_i + r (eta_i here is the log mean less log r).
struct regression {
  family fam;
  std::vector<double> x;
  std::vector<int> n;  // trials (binomial)
  int r = 2;           // failures (negative binomial)
  double s = 1.0;
};

// Fresh outcome given eta, from uniforms: a binomial count as a sum of Bernoulli trials; a negative
// binomial count as the successes before the r-th failure.
void draw_outcome(const regression& m, const std::vector<double>& eta, std::vector<double>& y,
                  std::vector<int>& trials, RNG& gen) {
  for (std::size_t i = 0; i < eta.size(); ++i) {
    const double p = 1.0 / (1.0 + std::exp(-eta[i]));
    int count = 0;
    if (m.fam == family::binomial) {
      for (int k = 0; k < m.n[i]; ++k) count += gen.uniform() < p;
      trials[i] = m.n[i];
    } else {
      for (int failures = 0; failures < m.r;) {
        if (gen.uniform() < p)
          ++count;
        else
          ++failures;
      }
      trials[i] = count + m.r;
    }
    y[i] = count;
  }
}

using latent_step = std::function<void(logistic_latent_block&, const logistic_view&, RNG&)>;

// Successive-conditional chain: omega | beta, y (the step under test); beta | omega, y, the
// weighted normal with precision X' Omega X + I / s^2 and mean its inverse times X' kappa; then a
// fresh y | beta. If the step draws from its conditional, every beta is a draw from the prior.
// Returns beta_0 and beta_1 at each iteration.
std::vector<std::vector<double>> joint_chain(const regression& m, int iterations, int seed,
                                             const latent_step& step) {
  set_seed(seed);
  return testing_r::with_rng([&] {
    RNG gen;
    const std::size_t N = m.x.size();
    arma::vec beta = {gen.normal(0.0, m.s), gen.normal(0.0, m.s)};
    std::vector<double> eta(N), y(N);
    std::vector<int> trials(N);
    const auto set_eta = [&] {
      for (std::size_t i = 0; i < N; ++i) eta[i] = beta(0) + beta(1) * m.x[i];
    };
    set_eta();
    draw_outcome(m, eta, y, trials, gen);
    const logistic_view view{N, eta.data(), trials.data()};
    logistic_latent_block block;
    start_logistic_latent(block, y.data(), view);
    std::vector<std::vector<double>> draws(2, std::vector<double>(iterations));
    for (int it = 0; it < iterations; ++it) {
      step(block, view, gen);
      arma::mat P = arma::eye(2, 2) / (m.s * m.s);
      arma::vec mv(2, arma::fill::zeros);
      for (std::size_t i = 0; i < N; ++i) {
        const arma::vec xi = {1.0, m.x[i]};
        P += block.omega[i] * xi * xi.t();
        mv += block.omega[i] * block.working[i] * xi;
      }
      beta = gen.mvnormal(mv, P);
      set_eta();
      draw_outcome(m, eta, y, trials, gen);
      block.y = y;
      draws[0][it] = beta(0);
      draws[1][it] = beta(1);
    }
    return draws;
  });
}

// The prior's first two moments of each coefficient, and their product's mean, as z-scores of
// batch means (100 batches).
std::vector<double> prior_z_scores(const std::vector<std::vector<double>>& draws, double s) {
  std::vector<double> z;
  const std::size_t T = draws[0].size();
  std::vector<double> product(T);
  for (std::size_t t = 0; t < T; ++t) product[t] = draws[0][t] * draws[1][t];
  for (const std::vector<double>& d : draws) {
    std::vector<double> sq(T);
    for (std::size_t t = 0; t < T; ++t) sq[t] = d[t] * d[t];
    const chain_summary m1 = batch_means(d, 100), m2 = batch_means(sq, 100);
    z.push_back(m1.mean / m1.se);
    z.push_back((m2.mean - s * s) / m2.se);
  }
  const chain_summary mp = batch_means(product, 100);
  z.push_back(mp.mean / mp.se);
  return z;
}

const latent_step block_step = [](logistic_latent_block& b, const logistic_view& v, RNG& g) {
  update_logistic_latent(b, v, g);
};

TEST(LogisticLatent, JointDistributionCheckKeepsThePriorOfTheCoefficients) {
  // 12 rows; the binomial case mixes 1, 2 and 3 trials so that shapes above 1 are used, the
  // negative binomial one (r = 2) exercises b_i = y_i + r, and a third case puts 50 trials on
  // three rows, where the latent draw is the three-cumulant gamma (its prior narrower, so that
  // the data do not pin the coefficients and the chain still mixes within a batch). 40,000
  // iterations in 100 batches of 400, far longer than the chain's autocorrelation (the data are
  // refreshed every step). Each of the five prior moments (two means, two second moments, the
  // cross moment) must lie within 5 batch-means standard errors: 15 checks, a false alarm below
  // 1e-5 if the batch means are near normal.
  const std::vector<double> x = {-1.6, -1.2, -0.9, -0.5, -0.3, -0.1, 0.1, 0.4, 0.6, 0.9, 1.3, 1.7};
  const std::vector<int> n = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3};
  const std::vector<int> n_large = {1, 2, 50, 1, 2, 3, 1, 50, 3, 1, 2, 50};
  for (const regression& m : {regression{family::binomial, x, n, 2, 1.5},
                              regression{family::negative_binomial, x, n, 2, 1.0},
                              regression{family::binomial, x, n_large, 2, 0.5}}) {
    const std::vector<double> z = prior_z_scores(joint_chain(m, 40000, 41, block_step), m.s);
    for (std::size_t k = 0; k < z.size(); ++k)
      EXPECT_LT(std::abs(z[k]), 5.0) << "family " << static_cast<int>(m.fam) << " moment " << k;
  }
}

TEST(LogisticLatent, JointDistributionCheckRejectsALatentStepThatIgnoresThePredictor) {
  // The check's power: omega drawn from PG(b, 0) whatever eta is (the augmentation's prior, not
  // its conditional) leaves the coefficients' prior, and some moment lands beyond 5 standard
  // errors.
  const latent_step untilted = [](logistic_latent_block& b, const logistic_view& v, RNG& g) {
    for (std::size_t i = 0; i < v.N; ++i) {
      b.omega[i] = draw_polya_gamma(v.trials[i], 0.0, g);
      b.working[i] = (b.y[i] - 0.5 * v.trials[i]) / b.omega[i];
    }
  };
  const std::vector<double> x = {-1.6, -1.2, -0.9, -0.5, -0.3, -0.1, 0.1, 0.4, 0.6, 0.9, 1.3, 1.7};
  const regression m{family::binomial, x, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, 2, 1.5};
  const std::vector<double> z = prior_z_scores(joint_chain(m, 40000, 41, untilted), m.s);
  double largest = 0.0;
  for (double v : z) largest = std::max(largest, std::abs(v));
  RecordProperty("largest_abs_z", std::to_string(largest));
  EXPECT_GT(largest, 5.0);
}

}  // namespace
}  // namespace quorle
