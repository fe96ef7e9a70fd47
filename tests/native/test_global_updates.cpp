// Updates of sigma, rho and the splitting probabilities: draw order by replaying R's stream,
// values against closed forms built here from the residual vectors (explicit correlation
// matrices, Dirichlet densities), and statistical checks of the samplers against targets
// integrated numerically.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "error_compound_symmetry.h"
#include "error_independent.h"
#include "global_updates.h"
#include "helpers.h"

using testing_r::batch_means;
using testing_r::chain_summary;

using quorle::RNG;
using testing_r::capture_console;
using testing_r::r_draws;
using testing_r::stop_message;
using testing_r::with_rng;

namespace {

// Residuals grouped by subject, with the per-subject sums the updates read.
struct subjects {
  std::vector<std::vector<double>> residuals;
  std::vector<int> ni;
  std::vector<double> r_sum, r2_sum;
  quorle::data_info di;

  explicit subjects(std::vector<std::vector<double>> res) : residuals(std::move(res)) {
    for (const auto& r : residuals) {
      ni.push_back(static_cast<int>(r.size()));
      double s = 0.0, s2 = 0.0;
      for (double x : r) {
        s += x;
        s2 += x * x;
      }
      r_sum.push_back(s);
      r2_sum.push_back(s2);
      di.N += static_cast<int>(r.size());
    }
    di.n = static_cast<int>(residuals.size());
    di.ni = ni.data();
    di.r_sum = r_sum.data();
    di.r2_sum = r2_sum.data();
  }
  subjects(const subjects&) = delete;

  // Consecutive groups of m values.
  static std::vector<std::vector<double>> grouped(const std::vector<double>& values, int m) {
    std::vector<std::vector<double>> out;
    for (std::size_t i = 0; i < values.size(); i += m)
      out.emplace_back(values.begin() + i, values.begin() + i + m);
    return out;
  }
};

arma::mat cs_correlation(int m, double t) {
  return (1.0 - t) * arma::eye(m, m) + t * arma::ones(m, m);
}

// r' C(t)^-1 r from the explicit matrix.
double quadratic_form(const std::vector<double>& r, double t) {
  const arma::vec v(r);
  return arma::as_scalar(v.t() * arma::inv_sympd(cs_correlation(static_cast<int>(r.size()), t)) *
                         v);
}

// Log density of logit(rho) at rho = t: uniform prior on (0, 1), Jacobian t (1 - t), and
// each subject's normal likelihood N(0, sigma^2 C(t)) up to terms free of t.
double matrix_log_target(double t, double sigma, const subjects& data) {
  double value = std::log(t) + std::log(1.0 - t);
  for (const auto& r : data.residuals) {
    const int m = static_cast<int>(r.size());
    value += -0.5 * arma::log_det_sympd(cs_correlation(m, t)) -
             quadratic_form(r, t) / (2.0 * sigma * sigma);
  }
  return value;
}

double logit_step(double x, double z) {
  return 1.0 / (1.0 + std::exp(-(std::log(x / (1.0 - x)) + z)));
}

// A double written so that R reads back the same value.
std::string num(double x) {
  std::ostringstream out;
  out.precision(17);
  out << x;
  return out.str();
}

std::string seeded(int seed, const std::string& code) {
  return "set.seed(" + std::to_string(seed) + "); " + code;
}

}  // namespace

// ------------------------------------------------------------------------------ sigma

TEST(GlobalUpdates, SigmaIndIsTheScaledInverseChiSquareDrawFromOneRchisq) {
  // sigma = sqrt((nu lambda + RSS) / c) with c = rchisq(1, N + nu); RSS is summed here over the
  // observations themselves. The next runif shows that exactly one chi-square was drawn.
  subjects data({{0.3, -1.2, 0.5}, {2.0}, {-0.7, 0.1}});
  double rss = 0.0;
  for (const auto& r : data.residuals)
    for (double x : r) rss += x * x;
  struct prior_case {
    double nu, lambda;
  };
  for (const prior_case& pc : std::vector<prior_case>{{3.0, 0.5}, {0.0, 2.0}, {10.0, 0.01}}) {
    for (int seed = 1; seed <= 5; ++seed) {
      const std::vector<double> r =
          r_draws(seeded(seed, "c(rchisq(1, " + num(6 + pc.nu) + "), runif(1))"));
      testing_r::set_seed(seed);
      double sigma = -1.0;
      const double next = with_rng([&] {
        RNG gen;
        quorle::update_sigma_ind(sigma, pc.nu, pc.lambda, data.di, gen);
        return gen.uniform(0.0, 1.0);
      });
      EXPECT_NEAR(sigma, std::sqrt((pc.nu * pc.lambda + rss) / r[0]), 1e-14 * sigma)
          << "nu " << pc.nu << " seed " << seed;
      EXPECT_EQ(next, r[1]);
    }
  }
}

TEST(GlobalUpdates, SigmaCsUsesEachSubjectsQuadraticFormUnderItsCorrelationMatrix) {
  // S = nu lambda + sum_s r_s' C_s(rho)^-1 r_s, computed here with explicit matrix inverses; a
  // single-observation subject contributes r^2 whatever rho is.
  subjects data({{0.3, -1.2, 0.5}, {2.0}, {-0.7, 0.1}, {0.4, 0.4, 0.4, 0.4}});
  const double nu = 3.0, lambda = 0.5;
  for (double rho : {0.05, 0.4, 0.9}) {
    double S = nu * lambda;
    for (const auto& r : data.residuals) S += quadratic_form(r, rho);
    EXPECT_NEAR(quadratic_form({2.0}, rho), 4.0, 1e-14);
    for (int seed = 1; seed <= 5; ++seed) {
      const std::vector<double> r = r_draws(seeded(seed, "c(rchisq(1, 13), runif(1))"));
      testing_r::set_seed(seed);
      double sigma = -1.0;
      const double next = with_rng([&] {
        RNG gen;
        quorle::update_sigma_cs(sigma, rho, nu, lambda, data.di, gen);
        return gen.uniform(0.0, 1.0);
      });
      EXPECT_NEAR(sigma, std::sqrt(S / r[0]), 1e-12 * sigma) << "rho " << rho;
      EXPECT_EQ(next, r[1]);
    }
  }
}

TEST(GlobalUpdates, SigmaCsDiagnosticIsPrintedExactlyForNonPositiveSubjectForms) {
  const double nan = std::nan("");
  struct diag_case {
    const char* name;
    std::vector<std::vector<double>> residuals;
    std::vector<std::string> lines;
  };
  const std::vector<diag_case> cases = {
      {"all-zero subject",
       {{1.0, -0.5}, {0.0, 0.0, 0.0}, {2.0}},
       {"[update_sigma_cs]: something is fishy", "  subj_ix = 1 r_sum = 0 r2_sum = 0",
        "  first term = 0", "  second term = 0"}},
      {"constant non-zero residuals", {{0.7, 0.7, 0.7}, {-2.5, -2.5}}, {}},
      {"NaN residual", {{1.0, nan}, {0.5, 0.5}}, {}},
      // Overflowing residuals make every subject fishy: 200 subjects printed 800 lines; the
      // first is shown and the others counted.
      {"200 overflowing subjects",
       std::vector<std::vector<double>>(200, std::vector<double>{1e200, 1e200}),
       {"[update_sigma_cs]: something is fishy", "  subj_ix = 0 r_sum = 2e+200 r2_sum = inf",
        "  first term = inf", "  second term = inf", "  (199 more subjects like it not shown)"}},
  };
  for (const diag_case& dc : cases) {
    subjects data(dc.residuals);
    testing_r::set_seed(21);
    capture_console console;
    double sigma = -1.0;
    with_rng([&] {
      RNG gen;
      quorle::update_sigma_cs(sigma, 0.3, 3.0, 1.0, data.di, gen);
    });
    EXPECT_EQ(console.lines(), dc.lines) << dc.name;
  }
  // Sums that no residual vector can have (r_sum^2 rho / (1 + 2 rho) = 1.6875 above
  // r2_sum = 1): the lines use six significant digits, and the fit carries on.
  std::vector<int> ni = {3};
  std::vector<double> r_sum = {3.0}, r2_sum = {1.0};
  quorle::data_info di;
  di.N = 3;
  di.n = 1;
  di.ni = ni.data();
  di.r_sum = r_sum.data();
  di.r2_sum = r2_sum.data();
  capture_console console;
  double sigma = -1.0;
  with_rng([&] {
    RNG gen;
    quorle::update_sigma_cs(sigma, 0.3, 3.0, 1.0, di, gen);
  });
  const std::vector<std::string> expected = {"[update_sigma_cs]: something is fishy",
                                             "  subj_ix = 0 r_sum = 3 r2_sum = 1",
                                             "  first term = 1", "  second term = 1.6875"};
  EXPECT_EQ(console.lines(), expected);
}

// ------------------------------------------------------------------------------ rho

TEST(GlobalUpdates, RhoLogTargetIsTheLogitDensityWithTheCorrelationDeterminant) {
  // Matches the explicit-matrix form exactly (no free constant), for unequal subject sizes.
  subjects data({{0.3, -1.2, 0.5}, {2.0}, {-0.7, 0.1}, {0.4, 0.9, 0.2, -0.1, 1.3}});
  for (double sigma : {0.6, 1.7}) {
    for (double t : {0.01, 0.2, 0.5, 0.77, 0.99}) {
      const double expected = matrix_log_target(t, sigma, data);
      EXPECT_NEAR(quorle::rho_log_target(t, sigma, data.di), expected,
                  1e-11 * std::max(1.0, std::fabs(expected)))
          << "t " << t << " sigma " << sigma;
    }
  }
}

TEST(GlobalUpdates, UpdateRhoDrawsOneNormalThenOneExponential) {
  // Residuals drawn with rho = 0.6; the chain sits at 0.3, so proposals towards the mode are
  // accepted and many away from it are rejected, and both outcomes occur over the seeds.
  const std::vector<double> values = r_draws(
      "set.seed(31); as.vector(replicate(25, sqrt(0.6) * rnorm(1) + sqrt(0.4) * rnorm(3)))");
  subjects data(subjects::grouped(values, 3));
  const double sigma = 1.0, x = 0.3;
  int accepted = 0, rejected = 0;
  for (int seed = 1; seed <= 40; ++seed) {
    const std::vector<double> r = r_draws(seeded(seed, "c(rnorm(1, 0, 0.1), -rexp(1), runif(1))"));
    const double y = logit_step(x, r[0]);
    const bool accept =
        r[1] <= matrix_log_target(y, sigma, data) - matrix_log_target(x, sigma, data);
    testing_r::set_seed(seed);
    double rho = x;
    const double next = with_rng([&] {
      RNG gen;
      quorle::update_rho(rho, sigma, data.di, gen);
      return gen.uniform(0.0, 1.0);
    });
    if (accept) {
      EXPECT_DOUBLE_EQ(rho, y) << "seed " << seed;
      ++accepted;
    } else {
      EXPECT_EQ(rho, x) << "seed " << seed;
      ++rejected;
    }
    EXPECT_EQ(next, r[2]) << "seed " << seed;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

TEST(GlobalUpdates, RhoTargetPeaksNearTheTrueCorrelation) {
  // 300 subjects of 4 observations with rho = 0.5, sigma = 1. With sigma known, the Fisher
  // information for rho per subject is (m-1) / (2 (1-rho)^2) + (m-1)^2 / (2 (1+(m-1) rho)^2)
  // = 6 + 0.72, so the maximiser has sd about 1 / sqrt(300 * 6.72) = 0.022 (the Jacobian term
  // moves it by well under 0.001). Allow 4 sd plus the grid step. Without the determinant the
  // maximiser tends to t with (1 + 3t) / (1 - t) = sqrt(2.5 / 0.5), t = 0.236: the check must
  // reject that version.
  const int subjects_n = 300, m = 4;
  const std::vector<double> values = r_draws(
      "set.seed(41); as.vector(replicate(300, sqrt(0.5) * rnorm(1) + sqrt(0.5) * rnorm(4)))");
  subjects data(subjects::grouped(values, m));
  const double info = (m - 1) / (2 * 0.25) + (m - 1) * (m - 1) / (2 * 2.5 * 2.5);
  const double tolerance = 4.0 / std::sqrt(subjects_n * info) + 0.001;
  double best = 0.0, best_value = -INFINITY, best_nodet = 0.0, best_nodet_value = -INFINITY;
  for (int k = 1; k < 1000; ++k) {
    const double t = k / 1000.0;
    const double value = quorle::rho_log_target(t, 1.0, data.di);
    // Add back the determinant term to recover the target without it.
    const double nodet =
        value + 0.5 * subjects_n * ((m - 1) * std::log(1.0 - t) + std::log(1.0 + (m - 1) * t));
    if (value > best_value) {
      best_value = value;
      best = t;
    }
    if (nodet > best_nodet_value) {
      best_nodet_value = nodet;
      best_nodet = t;
    }
  }
  EXPECT_NEAR(best, 0.5, tolerance);
  EXPECT_GT(std::fabs(best_nodet - 0.5), tolerance);
  RecordProperty("rho_maximiser", std::to_string(best));
  RecordProperty("rho_maximiser_without_determinant", std::to_string(best_nodet));
}

TEST(GlobalUpdates, UpdateRhoChainSamplesItsTarget) {
  // 40 subjects of 3 observations with rho = 0.3. The target is a density of logit(rho), so
  // rho's density is exp(target) / (t (1 - t)); its mean is integrated by the midpoint rule on
  // 20,000 cells. The chain (400,000 steps after 5,000 of warm-up) is summarised by 100 batch
  // means of 4,000 draws, far longer than the chain's autocorrelation time (a random walk of
  // step 0.1 on a posterior of logit sd ~ 0.63: about 120 steps), and the mean must lie within
  // 5 batch-means standard errors. The same data must reject the mean that a target without the
  // Jacobian would give.
  const std::vector<double> values = r_draws(
      "set.seed(51); as.vector(replicate(40, sqrt(0.3) * rnorm(1) + sqrt(0.7) * rnorm(3)))");
  subjects data(subjects::grouped(values, 3));
  const double sigma = 1.0;
  const int cells = 20000;
  double mass = 0.0, first = 0.0, mass_nojac = 0.0, first_nojac = 0.0, peak = -INFINITY;
  std::vector<double> log_target(cells);
  for (int k = 0; k < cells; ++k) {
    log_target[k] = quorle::rho_log_target((k + 0.5) / cells, sigma, data.di);
    peak = std::max(peak, log_target[k]);
  }
  for (int k = 0; k < cells; ++k) {
    const double t = (k + 0.5) / cells;
    const double density = std::exp(log_target[k] - peak) / (t * (1.0 - t));
    mass += density;
    first += t * density;
    // Without the Jacobian term the logit-scale density would be exp(target) / (t (1 - t)).
    const double nojac = density / (t * (1.0 - t));
    mass_nojac += nojac;
    first_nojac += t * nojac;
  }
  const double exact_mean = first / mass, nojac_mean = first_nojac / mass_nojac;

  std::vector<double> draws;
  draws.reserve(400000);
  testing_r::set_seed(52);
  with_rng([&] {
    RNG gen;
    double rho = 0.5;
    for (int i = 0; i < 5000; ++i) quorle::update_rho(rho, sigma, data.di, gen);
    for (int i = 0; i < 400000; ++i) {
      quorle::update_rho(rho, sigma, data.di, gen);
      ASSERT_GT(rho, 0.0);
      ASSERT_LT(rho, 1.0);
      draws.push_back(rho);
    }
  });
  const chain_summary summary = batch_means(draws, 100);
  EXPECT_NEAR(summary.mean, exact_mean, 5 * summary.se);
  EXPECT_GT(std::fabs(nojac_mean - exact_mean), 5 * summary.se);
  RecordProperty("rho_chain_mean", std::to_string(summary.mean));
  RecordProperty("rho_exact_mean", std::to_string(exact_mean));
  RecordProperty("rho_batch_se", std::to_string(summary.se));
}

// ------------------------------------------------------------------------------ joint moves

namespace {

// log of the integral over sigma^2 of p(r | sigma, t) p(sigma^2), plus the logit Jacobian:
// the midpoint rule over u = log sigma^2 (d sigma^2 = sigma^2 du) on a grid far wider than the
// integrand's mass, with the explicit correlation matrices.
double integrated_log_target(double t, double nu, double lambda, const subjects& data) {
  double quad = 0.0, log_det = 0.0;
  for (const auto& r : data.residuals) {
    quad += quadratic_form(r, t);
    log_det += arma::log_det_sympd(cs_correlation(static_cast<int>(r.size()), t));
  }
  const int cells = 40000;
  const double lo = -15.0, hi = 15.0, width = (hi - lo) / cells;
  std::vector<double> terms(cells);
  double peak = -INFINITY;
  for (int k = 0; k < cells; ++k) {
    const double u = lo + (k + 0.5) * width;
    const double s2 = std::exp(u);
    terms[k] = -0.5 * data.di.N * u - quad / (2.0 * s2)  // likelihood, without log |C| / 2
               - (nu / 2.0 + 1.0) * u - nu * lambda / (2.0 * s2)  // prior of sigma^2
               + u;  // d sigma^2 = sigma^2 du
    peak = std::max(peak, terms[k]);
  }
  double sum = 0.0;
  for (double v : terms) sum += std::exp(v - peak);
  return std::log(t) + std::log(1.0 - t) - 0.5 * log_det + peak + std::log(sum * width);
}

}  // namespace

TEST(GlobalUpdates, RhoLogMarginalIsTheTargetWithSigmaIntegratedOut) {
  // Differences between two values of t must match the numerical integral over sigma^2 (the
  // t-free constants differ); the midpoint rule on this smooth integrand is accurate far below
  // the 1e-7 allowed.
  subjects data({{0.3, -1.2, 0.5}, {2.0}, {-0.7, 0.1}, {0.4, 0.9, 0.2, -0.1, 1.3}});
  for (double nu : {0.0, 3.0, 20.0}) {
    const double lambda = 0.4;
    const double ref_code = quorle::rho_log_marginal(0.5, nu, lambda, data.di);
    const double ref_num = integrated_log_target(0.5, nu, lambda, data);
    for (double t : {0.01, 0.2, 0.77, 0.99}) {
      EXPECT_NEAR(quorle::rho_log_marginal(t, nu, lambda, data.di) - ref_code,
                  integrated_log_target(t, nu, lambda, data) - ref_num, 1e-7)
          << "t " << t << " nu " << nu;
    }
  }
}

TEST(GlobalUpdates, JointSigmaRhoUpdateSamplesTheJointPosterior) {
  // 30 subjects of 3 observations with rho = 0.4, sigma = 1.5, prior nu = 3, lambda = 1. The
  // exact posterior means come from rho's density with sigma integrated out (checked above),
  // on 20,000 cells: E[rho] and E[sigma^2] = E[(nu lambda + Q(rho)) / (N + nu - 2)]. The chain
  // (200,000 joint updates of 5 steps each, step 0.8 fixed, after 2,000 of warm-up) is
  // summarised by 100 batch means of 2,000 draws, far longer than its autocorrelation time
  // (a few updates), and each mean must lie within 5 batch-means standard errors. The
  // conditional update of today's chain, run as long, must give the same answer.
  const std::vector<double> values = r_draws(
      "set.seed(61); as.vector(replicate(30, 1.5 * (sqrt(0.4) * rnorm(1) + sqrt(0.6) * "
      "rnorm(3))))");
  subjects data(subjects::grouped(values, 3));
  const double nu = 3.0, lambda = 1.0;
  const int cells = 20000;
  std::vector<double> log_density(cells);
  double peak = -INFINITY;
  for (int k = 0; k < cells; ++k) {
    log_density[k] = quorle::rho_log_marginal((k + 0.5) / cells, nu, lambda, data.di);
    peak = std::max(peak, log_density[k]);
  }
  double mass = 0.0, first = 0.0, sigma2 = 0.0;
  for (int k = 0; k < cells; ++k) {
    const double t = (k + 0.5) / cells;
    const double density = std::exp(log_density[k] - peak) / (t * (1.0 - t));
    const double quad = quorle::residual_forms_cs(t, data.di).quad;
    mass += density;
    first += t * density;
    sigma2 += (nu * lambda + quad) / (data.di.N + nu - 2.0) * density;
  }
  const double exact_rho = first / mass, exact_sigma2 = sigma2 / mass;

  for (bool joint : {true, false}) {
    quorle::error_update_settings settings;
    settings.joint_sigma_rho = joint;
    settings.rho_steps = 5;
    settings.rho_step = joint ? 0.8 : 0.3;
    quorle::rho_walk_state walk;
    walk.step = settings.rho_step;
    std::vector<double> rho_draws, sigma2_draws;
    testing_r::set_seed(62);
    with_rng([&] {
      RNG gen;
      double sigma = 1.0, rho = 0.5;
      for (int i = 0; i < 202000; ++i) {
        quorle::update_sigma_rho(sigma, rho, nu, lambda, data.di, gen, settings, walk, false);
        if (i < 2000) continue;
        rho_draws.push_back(rho);
        sigma2_draws.push_back(sigma * sigma);
      }
    });
    const chain_summary rho_summary = batch_means(rho_draws, 100);
    const chain_summary sigma2_summary = batch_means(sigma2_draws, 100);
    EXPECT_NEAR(rho_summary.mean, exact_rho, 5 * rho_summary.se) << "joint " << joint;
    EXPECT_NEAR(sigma2_summary.mean, exact_sigma2, 5 * sigma2_summary.se) << "joint " << joint;
    // The walk's acceptance is counted with the step fixed.
    EXPECT_EQ(walk.proposed, 5L * 202000);
    EXPECT_GT(walk.accepted, 0);
    EXPECT_LT(walk.accepted, walk.proposed);
  }
}

TEST(GlobalUpdates, TuneRhoStepMovesTowardTheTargetAcceptanceWithDecayingGain) {
  quorle::rho_walk_state walk;
  walk.step = 0.5;
  quorle::tune_rho_step(walk, true, 0.44);  // gain 1: log step += 0.56
  EXPECT_NEAR(walk.step, 0.5 * std::exp(0.56), 1e-12);
  quorle::tune_rho_step(walk, false, 0.44);  // gain 2^-0.6: log step -= 0.44 * 2^-0.6
  EXPECT_NEAR(walk.step, 0.5 * std::exp(0.56 - 0.44 * std::pow(2.0, -0.6)), 1e-12);
  EXPECT_EQ(walk.adapted, 2);
  // Steps stay within [1e-3, 10] however long the run of rejections or acceptances.
  quorle::rho_walk_state low;
  low.step = 2e-3;
  for (int i = 0; i < 50; ++i) quorle::tune_rho_step(low, false, 0.44);
  EXPECT_DOUBLE_EQ(low.step, 1e-3);
  quorle::rho_walk_state high;
  high.step = 9.0;
  for (int i = 0; i < 50; ++i) quorle::tune_rho_step(high, true, 0.44);
  EXPECT_DOUBLE_EQ(high.step, 10.0);
}

TEST(GlobalUpdates, DrawErrorsDrawsOneSubjectTermEachThenOneTermPerObservation) {
  // Replays R's stream: n normals of sd sigma sqrt(rho), then N of sd sigma sqrt(1 - rho) in
  // observation order; the residuals and the subject sums must follow exactly.
  const double sigma = 1.3, rho = 0.35;
  std::vector<int> subj_id = {0, 1, 0, 2, 1, 0};
  std::vector<int> ni = {3, 2, 1};
  std::vector<double> rp(6, 99.0), r_sum(3, 99.0), r2_sum(3, 99.0);
  quorle::data_info di;
  di.N = 6;
  di.n = 3;
  di.subj_id = subj_id.data();
  di.ni = ni.data();
  di.rp = rp.data();
  di.r_sum = r_sum.data();
  di.r2_sum = r2_sum.data();
  const std::vector<double> r = r_draws(seeded(
      71, "c(rnorm(3, 0, " + num(sigma * std::sqrt(rho)) + "), rnorm(6, 0, " +
              num(sigma * std::sqrt(1.0 - rho)) + "))"));
  testing_r::set_seed(71);
  with_rng([&] {
    RNG gen;
    quorle::draw_errors(sigma, rho, di, gen);
  });
  std::vector<double> sums(3, 0.0), squares(3, 0.0);
  for (int i = 0; i < 6; ++i) {
    const double e = r[subj_id[i]] + r[3 + i];
    EXPECT_NEAR(rp[i], e, 1e-14) << "observation " << i;
    sums[subj_id[i]] += e;
    squares[subj_id[i]] += e * e;
  }
  for (int s = 0; s < 3; ++s) {
    EXPECT_NEAR(r_sum[s], sums[s], 1e-13) << "subject " << s;
    EXPECT_NEAR(r2_sum[s], squares[s], 1e-13) << "subject " << s;
  }
}

TEST(GlobalUpdates, SubjectSumsNotKeptChangeNeitherTheErrorsNorSigma) {
  // The chain keeps no subject sums when every observation is its own subject, in order. Then
  // sigma's update sums the squared residuals in observation order, which must be the sum
  // update_sigma_ind makes from the subjects' sums of squares, bit for bit; drawing the errors
  // must give the same residuals whether the sums are kept or not, and refreshing the sums
  // must fill only those that are kept. The residuals are redrawn first so that they are R's
  // normals, not round numbers whose sums could agree in any order.
  const int N = 9;
  std::vector<int> subj_id(N), ni(N, 1);
  std::iota(subj_id.begin(), subj_id.end(), 0);
  auto data = [&](std::vector<double>& rp, double* r_sum, double* r2_sum) {
    quorle::data_info di;
    di.N = di.n = N;
    di.subj_id = subj_id.data();
    di.ni = ni.data();
    di.subjects_sorted = true;
    di.rp = rp.data();
    di.r_sum = r_sum;
    di.r2_sum = r2_sum;
    return di;
  };
  std::vector<double> rp_kept(N, 0.0), rp_bare(N, 0.0), r_sum(N, 99.0), r2_sum(N, 99.0);
  quorle::data_info kept = data(rp_kept, r_sum.data(), r2_sum.data());
  quorle::data_info bare = data(rp_bare, nullptr, nullptr);
  EXPECT_FALSE(quorle::reads_subject_squares(bare));
  quorle::error_ind_block from_rows, from_sums;
  from_rows.nu = from_sums.nu = 3.0;
  from_rows.lambda = from_sums.lambda = 0.4;
  for (int seed = 1; seed <= 5; ++seed) {
    testing_r::set_seed(seed);
    with_rng([&] {
      RNG gen;
      quorle::draw_errors(1.7, 0.0, bare, gen);
      quorle::update_error_ind(from_rows, bare, gen);
    });
    testing_r::set_seed(seed);
    with_rng([&] {
      RNG gen;
      quorle::draw_errors(1.7, 0.0, kept, gen);
      quorle::update_sigma_ind(from_sums.sigma, from_sums.nu, from_sums.lambda, kept, gen);
    });
    EXPECT_EQ(rp_bare, rp_kept) << "seed " << seed;
    EXPECT_EQ(from_rows.sigma, from_sums.sigma) << "seed " << seed;
    for (int i = 0; i < N; ++i) EXPECT_EQ(r2_sum[i], rp_kept[i] * rp_kept[i]);
  }
  // Only the sums of squares kept: those are refreshed, nothing else is written.
  std::fill(r2_sum.begin(), r2_sum.end(), 99.0);
  quorle::data_info squares_only = data(rp_kept, nullptr, r2_sum.data());
  quorle::refresh_subject_sums(squares_only);
  for (int i = 0; i < N; ++i) EXPECT_EQ(r2_sum[i], rp_kept[i] * rp_kept[i]);
  // Subjects out of order, or shared, need the subjects' sums.
  std::swap(subj_id[2], subj_id[5]);
  quorle::data_info shuffled = data(rp_kept, nullptr, r2_sum.data());
  shuffled.subjects_sorted = false;
  EXPECT_TRUE(quorle::reads_subject_squares(shuffled));
  shuffled.n = N - 1;
  shuffled.subjects_sorted = true;
  EXPECT_TRUE(quorle::reads_subject_squares(shuffled));
}

// ------------------------------------------------------------------------------ theta and u

TEST(GlobalUpdates, ThetaUReplaysGammasThenBetaThenExponential) {
  // R = 3, counts (0, 5, 2), u = 0.25 (alpha 1/3), Beta(0.5, 1) proposal. theta = g / sum(g);
  // u' = x / (x + y); accepted when -rexp(1) <= log Dir(theta | alpha') - log Dir(theta | alpha)
  // with the full Dirichlet log density written out here.
  const std::vector<int> counts = {0, 5, 2};
  const double u0 = 0.25, a_u = 0.5, b_u = 1.0;
  const double alpha = u0 / (1.0 - u0);
  auto log_dirichlet = [](const std::vector<double>& theta, double a) {
    double value = std::lgamma(theta.size() * a) - theta.size() * std::lgamma(a);
    for (double th : theta) value += (a - 1.0) * std::log(th);
    return value;
  };
  int accepted = 0, rejected = 0;
  for (int seed = 1; seed <= 40; ++seed) {
    const std::vector<double> r =
        r_draws(seeded(seed,
                       "a <- 1/3; c(rgamma(1, 0 + a), rgamma(1, 5 + a), rgamma(1, 2 + a), "
                       "rgamma(1, 0.5), rgamma(1, 1), -rexp(1), runif(1))"));
    const double total = r[0] + r[1] + r[2];
    const std::vector<double> theta_expected = {r[0] / total, r[1] / total, r[2] / total};
    const double u_new = r[3] / (r[4] + r[3]);
    const bool accept = r[5] <= log_dirichlet(theta_expected, u_new / (1.0 - u_new)) -
                                    log_dirichlet(theta_expected, alpha);
    testing_r::set_seed(seed);
    std::vector<double> theta(3, 1.0 / 3);
    double u = u0;
    const double next = with_rng([&] {
      RNG gen;
      quorle::update_theta_u(theta, u, counts, 3, a_u, b_u, gen);
      return gen.uniform(0.0, 1.0);
    });
    for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(theta[k], theta_expected[k]) << "seed " << seed;
    if (accept) {
      EXPECT_DOUBLE_EQ(u, u_new) << "seed " << seed;
      ++accepted;
    } else {
      EXPECT_EQ(u, u0) << "seed " << seed;
      ++rejected;
    }
    EXPECT_EQ(next, r[6]) << "seed " << seed;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

TEST(GlobalUpdates, ThetaUWithOneModifierAlwaysAcceptsAndThetaIsOne) {
  for (int seed = 1; seed <= 30; ++seed) {
    const double u0 = 0.1 + 0.8 * (seed % 7) / 6.0;
    const std::vector<double> r = r_draws(seeded(
        seed, "g <- rgamma(1, 4 + " + num(u0 / (1 - u0)) + "); c(rgamma(1, 2), rgamma(1, 3))"));
    testing_r::set_seed(seed);
    std::vector<double> theta = {0.7};
    double u = u0;
    with_rng([&] {
      RNG gen;
      quorle::update_theta_u(theta, u, {4}, 1, 2.0, 3.0, gen);
    });
    EXPECT_EQ(theta, std::vector<double>({1.0}));
    EXPECT_DOUBLE_EQ(u, r[0] / (r[1] + r[0])) << "seed " << seed;
  }
}

TEST(GlobalUpdates, ThetaUChainSamplesThePosteriorOfThetaAndU) {
  // Counts c = (0, 5, 2) fixed, u ~ Beta(0.5, 1), theta | u ~ Dirichlet(alpha(u)). Integrating
  // theta out, p(u | c) is proportional to Beta(u) * Gamma(R a) / Gamma(R a + 7) *
  // prod_k Gamma(c_k + a) / Gamma(a) with a = u / (1 - u), and E[theta_k | u, c] =
  // (c_k + a) / (7 + R a). Both posterior means are integrated on 100,000 midpoint cells in u
  // and compared with the chain (every theta drawn is also checked to be a probability
  // vector). 60,000 calls in 60 batches of 1,000 (the independence proposal mixes in a few
  // steps); tolerance 5 batch-means standard errors.
  const std::vector<int> counts = {0, 5, 2};
  const int R = 3, total = 7;
  const double a_u = 0.5, b_u = 1.0;
  const int cells = 100000;
  double mass = 0.0, mean_u = 0.0, mean_theta1 = 0.0;
  std::vector<double> log_post(cells);
  double peak = -INFINITY;
  for (int k = 0; k < cells; ++k) {
    const double u = (k + 0.5) / cells, a = u / (1.0 - u);
    double lp = (a_u - 1.0) * std::log(u) + (b_u - 1.0) * std::log(1.0 - u) + std::lgamma(R * a) -
                std::lgamma(R * a + total);
    for (int c : counts) lp += std::lgamma(c + a) - std::lgamma(a);
    log_post[k] = lp;
    peak = std::max(peak, lp);
  }
  for (int k = 0; k < cells; ++k) {
    const double u = (k + 0.5) / cells, a = u / (1.0 - u);
    const double w = std::exp(log_post[k] - peak);
    mass += w;
    mean_u += u * w;
    mean_theta1 += (counts[1] + a) / (total + R * a) * w;
  }
  mean_u /= mass;
  mean_theta1 /= mass;

  std::vector<double> u_draws, theta1_draws;
  testing_r::set_seed(61);
  with_rng([&] {
    RNG gen;
    std::vector<double> theta(R, 1.0 / R);
    double u = 1.0 / (R + 1);
    for (int i = 0; i < 60000; ++i) {
      quorle::update_theta_u(theta, u, counts, R, a_u, b_u, gen);
      double sum = 0.0;
      for (double th : theta) {
        ASSERT_GE(th, 0.0);
        sum += th;
      }
      ASSERT_NEAR(sum, 1.0, 1e-12);
      u_draws.push_back(u);
      theta1_draws.push_back(theta[1]);
    }
  });
  const chain_summary su = batch_means(u_draws, 60), st = batch_means(theta1_draws, 60);
  EXPECT_NEAR(su.mean, mean_u, 5 * su.se);
  EXPECT_NEAR(st.mean, mean_theta1, 5 * st.se);
  RecordProperty("u_chain_mean", std::to_string(su.mean));
  RecordProperty("u_exact_mean", std::to_string(mean_u));
  RecordProperty("u_batch_se", std::to_string(su.se));
  RecordProperty("theta1_chain_mean", std::to_string(st.mean));
  RecordProperty("theta1_exact_mean", std::to_string(mean_theta1));
  RecordProperty("theta1_batch_se", std::to_string(st.se));
}

TEST(GlobalUpdates, ThetaUStopsWhenThetaHasTheWrongSize) {
  std::vector<double> theta = {0.5, 0.5};
  double u = 0.3;
  capture_console console;
  const std::string message = stop_message([&] {
    with_rng([&] {
      RNG gen;
      quorle::update_theta_u(theta, u, {1, 2, 3}, 3, 1.0, 1.0, gen);
    });
  });
  EXPECT_EQ(message, "theta must have size R!");
  EXPECT_EQ(console.lines(), std::vector<std::string>({"theta has size 2  R = 3"}));
  EXPECT_EQ(theta, std::vector<double>({0.5, 0.5}));
  EXPECT_EQ(u, 0.3);
}

// Runs `body` as R runs a routine: an R error raised inside it (through the package's guarded
// R calls, as a C++ exception carrying R's jump) unwinds the C++ frames, then continues to a
// top-level context of its own. Returns R's error message, or "" when `body` returned.
std::string r_error_of(std::function<void()> body) {
  const auto run = [](void* data) {
    SEXP token = nullptr;
    try {
      (*static_cast<std::function<void()>*>(data))();
      return;
    } catch (const Rcpp::LongjumpException& jump) {
      token = jump.token;
    }
    Rcpp::internal::resumeJump(token);
  };
  if (R_ToplevelExec(run, &body)) return "";
  return Rcpp::as<std::string>(testing_r::eval("geterrmessage()"));
}

// However many rho steps a sweep takes, a time limit (or an interrupt) stops them: the steps
// poll the interrupt clock. 2^31 - 1 steps over 40 subjects would run for many minutes; a
// 0.3 s limit must end each form of the update within seconds, as an R error about the limit.
TEST(RhoUpdate, ManyStepsPerSweepStopAtATimeLimit) {
  std::vector<double> values(200);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(1.0 + i);
  subjects data(subjects::grouped(values, 5));
  // The block refreshes the subject sums from the residuals.
  std::vector<int> subj_id(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) subj_id[i] = static_cast<int>(i / 5);
  data.di.rp = values.data();
  data.di.subj_id = subj_id.data();
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form == 0 ? "joint" : form == 1 ? "conditional" : "sigma fixed");
    quorle::error_cs_block block;
    block.nu = 3.0;
    block.lambda = 0.5;
    block.rho = 0.3;
    block.sigma_fixed = form == 2;
    block.settings.joint_sigma_rho = form == 0;
    block.settings.rho_steps = std::numeric_limits<int>::max();
    testing_r::set_seed(5);
    const auto start = std::chrono::steady_clock::now();
    testing_r::eval("setTimeLimit(elapsed = 0.3, transient = FALSE)");
    const std::string msg = r_error_of([&] {
      with_rng([&] {
        RNG gen;
        quorle::update_error_cs(block, data.di, gen, false);
        return 0;
      });
    });
    testing_r::eval("setTimeLimit(elapsed = Inf)");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(msg.find("time limit"), std::string::npos) << msg;
    EXPECT_LT(seconds, 5.0);
  }
}
