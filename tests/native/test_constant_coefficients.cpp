// The constant coefficients' block: its draws against the closed-form posterior built here from
// explicit error covariance matrices, its draw order by replaying R's stream, joint-distribution
// checks of both error forms, the residuals' bookkeeping, and its refusals.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "constant_coefficients.h"
#include "global_updates.h"
#include "helpers.h"

using testing_r::batch_means;
using testing_r::chain_summary;

using quorle::RNG;
using testing_r::r_draws;
using testing_r::stop_message;
using testing_r::with_rng;

namespace {

std::string seeded(int seed, const std::string& code) {
  return "set.seed(" + std::to_string(seed) + "); " + code;
}

// The error model of a test problem: independent with precision `precision` * weight_i, or
// compound symmetry with sd `sigma` and correlation `rho` within subjects.
struct errors {
  bool compound_symmetry = false;
  double precision = 1.0;
  double sigma = 1.0;
  double rho = 0.0;
};

// A data set of N observations with q constant covariates, its subjects, and the records the
// block reads: the residuals with their subject sums and the covariates.
struct problem {
  int N, q, n;
  std::vector<double> X, weight, rp, r_sum, r2_sum;
  std::vector<int> subj_id, ni;
  quorle::data_info di;
  quorle::constant_covariates cov;

  problem(int q_, std::vector<int> subjects, int seed, bool weighted)
      : N(static_cast<int>(subjects.size())), q(q_), subj_id(std::move(subjects)) {
    n = *std::max_element(subj_id.begin(), subj_id.end()) + 1;
    ni.assign(n, 0);
    for (int s : subj_id) ++ni[s];
    // An intercept, then covariates with different means, so that the columns are correlated.
    X = r_draws(seeded(seed, "rnorm(" + std::to_string(N * q) + ", mean = 0.5)"));
    std::fill_n(X.begin(), N, 1.0);
    if (weighted) weight = r_draws(seeded(seed + 1, "rgamma(" + std::to_string(N) + ", 2, 2)"));
    rp.assign(N, 0.0);
    r_sum.assign(n, 0.0);
    r2_sum.assign(n, 0.0);
    di.N = N;
    di.n = n;
    di.subj_id = subj_id.data();
    di.ni = ni.data();
    di.rp = rp.data();
    di.r_sum = r_sum.data();
    di.r2_sum = r2_sum.data();
    cov.X = X.data();
    cov.weight = weighted ? weight.data() : nullptr;
  }
  problem(const problem&) = delete;

  // Copies into the buffer the records point into.
  void set_residuals(const std::vector<double>& r) {
    std::copy(r.begin(), r.end(), rp.begin());
    quorle::refresh_subject_sums(di);
  }

  arma::mat design() const { return arma::mat(X.data(), N, q); }

  // The errors' covariance, built entry by entry from the model's definition.
  arma::mat error_covariance(const errors& e) const {
    arma::mat V(N, N, arma::fill::zeros);
    for (int i = 0; i < N; ++i) {
      if (!e.compound_symmetry) {
        V(i, i) = 1.0 / (e.precision * (weight.empty() ? 1.0 : weight[i]));
        continue;
      }
      for (int k = 0; k < N; ++k)
        if (subj_id[i] == subj_id[k]) V(i, k) = e.sigma * e.sigma * (i == k ? 1.0 : e.rho);
    }
    return V;
  }

  void update(quorle::constant_coefficients_block& block, const errors& e, RNG& gen) {
    if (e.compound_symmetry)
      quorle::update_constant_coefficients_cs(block, cov, e.sigma, e.rho, di, gen);
    else
      quorle::update_constant_coefficients_ind(block, cov, e.precision, di, gen);
  }

  // r + X gamma: the partial residual without the constant part, which every update keeps.
  std::vector<double> partial(const quorle::constant_coefficients_block& block) const {
    std::vector<double> out(rp);
    quorle::add_constant_part(block, X.data(), N, out.data());
    return out;
  }
};

struct gaussian {
  arma::vec mean;
  arma::mat cov;
};

// gamma | r ~ N(A^-1 b, A^-1), A = X' V^-1 X + P0, b = X' V^-1 r + P0 m0, with V^-1 inverted
// from the explicit covariance.
gaussian exact_posterior(const problem& pr, const errors& e, const std::vector<double>& partial,
                         const arma::vec& m0, const arma::mat& P0) {
  const arma::mat X = pr.design();
  const arma::mat W = arma::inv_sympd(pr.error_covariance(e));
  const arma::mat A = X.t() * W * X + P0;
  const arma::mat Ainv = arma::inv_sympd(A);
  return {Ainv * (X.t() * W * arma::vec(partial) + P0 * m0), Ainv};
}

// A prior with correlated coefficients.
arma::mat prior_precision(int q, double scale) {
  arma::mat C(q, q);
  for (int a = 0; a < q; ++a)
    for (int c = 0; c < q; ++c) C(a, c) = std::pow(0.5, std::abs(a - c));
  return arma::inv_sympd(scale * scale * C);
}

std::vector<double> as_std(const arma::mat& m) {
  return std::vector<double>(m.begin(), m.end());
}

// Subjects of unequal sizes, one of a single observation, out of order.
std::vector<int> mixed_subjects() {
  return {0, 1, 0, 2, 1, 3, 0, 4, 3, 1, 4, 0, 2, 5, 6, 5, 4, 0, 3};
}

struct named_errors {
  const char* name;
  errors e;
  bool weighted;
};

std::vector<named_errors> error_cases() {
  return {{"independent", {false, 0.7, 1.0, 0.0}, false},
          {"independent, weighted", {false, 0.7, 1.0, 0.0}, true},
          {"compound symmetry, rho 0.6", {true, 1.0, 1.3, 0.6}, false},
          {"compound symmetry, rho -0.15", {true, 1.0, 0.8, -0.15}, false}};
}

// One grouping factor over a problem's subjects: an intercept and the problem's second
// covariate as random-effect columns (a random slope beside its constant coefficient), given
// observation by observation, with covariance Sigma and current effects b.
struct random_factor_data {
  int rq = 2, L;
  std::vector<double> W, Sigma, b;
  quorle::constant_random_view view;

  random_factor_data(const problem& pr, std::vector<double> Sigma_, std::vector<double> b_)
      : L(pr.n), Sigma(std::move(Sigma_)), b(std::move(b_)) {
    for (int i = 0; i < pr.N; ++i) {
      W.push_back(1.0);
      W.push_back(pr.X[i + pr.N]);
    }
    view.q = rq;
    view.L = L;
    view.level = pr.subj_id.data();
    view.W = W.data();
    view.Sigma = Sigma.data();
    view.b = b.data();
  }
  random_factor_data(const random_factor_data&) = delete;

  // The response's covariance with the effects integrated out: D^-1 + W Sigma W' within levels.
  arma::mat marginal_covariance(const problem& pr, double precision) const {
    const errors independent{false, precision, 1.0, 0.0};
    arma::mat V = pr.error_covariance(independent);
    const arma::mat S(Sigma.data(), rq, rq);
    for (int i = 0; i < pr.N; ++i)
      for (int k = 0; k < pr.N; ++k)
        if (pr.subj_id[i] == pr.subj_id[k])
          V(i, k) += arma::as_scalar(arma::rowvec(&W[rq * i], rq) * S * arma::vec(&W[rq * k], rq));
    return V;
  }

  // W b: the random part of every observation.
  std::vector<double> random_part(const problem& pr) const {
    std::vector<double> out(pr.N, 0.0);
    for (int i = 0; i < pr.N; ++i)
      for (int a = 0; a < rq; ++a) out[i] += W[rq * i + a] * b[rq * pr.subj_id[i] + a];
    return out;
  }
};

// Each mean within 5 standard errors (sd / sqrt(n)) of the exact one, each covariance entry
// within 5 standard errors of a Gaussian sample covariance, sqrt((S_aa S_bb + S_ab^2) / n).
void expect_moments(const arma::mat& sample, const gaussian& exact, const std::string& name) {
  const int q = static_cast<int>(sample.n_rows);
  const double n = static_cast<double>(sample.n_cols);
  const arma::vec mean = arma::mean(sample, 1);
  const arma::mat cov = arma::cov(sample.t());
  for (int a = 0; a < q; ++a) {
    EXPECT_NEAR(mean(a), exact.mean(a), 5 * std::sqrt(exact.cov(a, a) / n))
        << name << ", coefficient " << a;
    for (int k = 0; k <= a; ++k) {
      const double se =
          std::sqrt((exact.cov(a, a) * exact.cov(k, k) + exact.cov(a, k) * exact.cov(a, k)) / n);
      EXPECT_NEAR(cov(a, k), exact.cov(a, k), 5 * se) << name << ", entry " << a << k;
    }
  }
}

}  // namespace

// ------------------------------------------------------------------------------ posterior

TEST(ConstantCoefficients, DrawsHaveTheExactPosteriorMeanAndCovariance) {
  // The partial residual r + X gamma is fixed by the data and every update keeps it, so
  // successive updates are independent draws from one full conditional. Over 20,000 draws each
  // mean must lie within 5 standard errors (sd / sqrt(n)) of the closed form, and each
  // covariance entry within 5 standard errors of a Gaussian sample covariance,
  // sqrt((S_aa S_bb + S_ab^2) / n); with 9 checks per case a correct block fails one with
  // probability below 1e-5.
  const int q = 3, draws = 20000;
  const arma::vec m0 = {1.0, -0.5, 0.25};
  const arma::mat P0 = prior_precision(q, 2.0);
  for (const auto& c : error_cases()) {
    problem pr(q, mixed_subjects(), 5, c.weighted);
    pr.set_residuals(r_draws(seeded(6, "rnorm(" + std::to_string(pr.N) + ", sd = 2) + 1")));
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, as_std(m0), as_std(P0), pr.cov, pr.di);
    const std::vector<double> partial = pr.partial(block);
    const gaussian exact = exact_posterior(pr, c.e, partial, m0, P0);

    arma::mat sample(q, draws);
    testing_r::set_seed(7);
    with_rng([&] {
      RNG gen;
      for (int t = 0; t < draws; ++t) {
        pr.update(block, c.e, gen);
        sample.col(t) = arma::vec(block.gamma);
      }
    });
    expect_moments(sample, exact, c.name);
    // 20,000 updates move the residuals by X (gamma_new - gamma_old) each; their rounding
    // stays far below 1e-9.
    const std::vector<double> after = pr.partial(block);
    for (int i = 0; i < pr.N; ++i) EXPECT_NEAR(after[i], partial[i], 1e-9) << c.name;
  }
}

TEST(ConstantCoefficients, DrawIsTheMeanPlusTheInverseFactorTimesQNormalsInOrder) {
  // Replays R's stream: q = 3 rnorm draws z in coefficient order, gamma = mean + U^-1 z with
  // A = U'U; the next rnorm of the stream must be the fourth, so exactly q were drawn.
  const int q = 3;
  const arma::vec m0 = {0.0, 1.0, -1.0};
  const arma::mat P0 = prior_precision(q, 1.5);
  for (const auto& c : error_cases()) {
    problem pr(q, mixed_subjects(), 15, c.weighted);
    pr.set_residuals(r_draws(seeded(16, "rnorm(" + std::to_string(pr.N) + ")")));
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, as_std(m0), as_std(P0), pr.cov, pr.di);
    const std::vector<double> partial = pr.partial(block);
    const gaussian exact = exact_posterior(pr, c.e, partial, m0, P0);
    const arma::mat U = arma::chol(arma::inv_sympd(exact.cov));
    const std::vector<double> z = r_draws(seeded(17, "rnorm(4)"));
    const arma::vec expected = exact.mean + arma::solve(arma::trimatu(U), arma::vec(z.data(), q));

    testing_r::set_seed(17);
    const double next = with_rng([&] {
      RNG gen;
      pr.update(block, c.e, gen);
      return gen.normal();
    });
    for (int a = 0; a < q; ++a) EXPECT_NEAR(block.gamma[a], expected(a), 1e-10) << c.name;
    EXPECT_DOUBLE_EQ(next, z[3]) << c.name;
    // The residuals now exclude the new constant part; the subject sums follow them.
    const std::vector<double> after = pr.partial(block);
    for (int i = 0; i < pr.N; ++i) EXPECT_NEAR(after[i], partial[i], 1e-12) << c.name;
    for (int s = 0; s < pr.n; ++s) {
      double sum = 0.0, squares = 0.0;
      for (int i = 0; i < pr.N; ++i)
        if (pr.subj_id[i] == s) {
          sum += pr.rp[i];
          squares += pr.rp[i] * pr.rp[i];
        }
      EXPECT_NEAR(pr.r_sum[s], sum, 1e-12) << c.name;
      EXPECT_NEAR(pr.r2_sum[s], squares, 1e-12) << c.name;
    }
  }
}

TEST(ConstantCoefficients, CompoundSymmetryReducesToIndependenceWhereItMust) {
  // With rho = 0, or when every subject has one observation (whatever rho), the compound-
  // symmetry precision is I / sigma^2: the same draws as the independent form to rounding.
  struct reduce_case {
    const char* name;
    std::vector<int> subjects;
    double rho;
  };
  std::vector<int> singles(12);
  std::iota(singles.begin(), singles.end(), 0);
  const std::vector<reduce_case> cases = {{"rho 0", mixed_subjects(), 0.0},
                                          {"single observations, rho 0.7", singles, 0.7},
                                          {"single observations, rho -0.4", singles, -0.4}};
  const double sigma = 1.7;
  for (const auto& c : cases) {
    std::vector<double> gammas[2];
    for (int form = 0; form < 2; ++form) {
      problem pr(2, c.subjects, 21, false);
      pr.set_residuals(r_draws(seeded(22, "rnorm(" + std::to_string(pr.N) + ")")));
      quorle::constant_coefficients_block block;
      quorle::start_constant_coefficients(block, {0.0, 0.0}, {0.5, 0.0, 0.0, 0.5}, pr.cov, pr.di);
      testing_r::set_seed(23);
      with_rng([&] {
        RNG gen;
        for (int t = 0; t < 5; ++t) {
          if (form == 0)
            quorle::update_constant_coefficients_cs(block, pr.cov, sigma, c.rho, pr.di, gen);
          else
            quorle::update_constant_coefficients_ind(block, pr.cov, 1.0 / (sigma * sigma), pr.di,
                                                     gen);
          gammas[form].insert(gammas[form].end(), block.gamma.begin(), block.gamma.end());
        }
      });
    }
    for (std::size_t k = 0; k < gammas[0].size(); ++k)
      EXPECT_NEAR(gammas[0][k], gammas[1][k], 1e-12) << c.name;
  }
}

// ------------------------------------------------------------------------------ joint checks

TEST(ConstantCoefficients, JointDistributionKeepsThePriorOfGamma) {
  // Geweke's successive-conditional check: gamma from its prior, then alternately fresh data
  // given gamma (the residuals y - X gamma become a fresh error vector drawn from the explicit
  // covariance) and the block. The pair is then a Gibbs chain on the joint distribution, so
  // gamma's marginal must stay N(m0, P0^-1). The data carry about as much information as the
  // prior (lag-one autocorrelation near 0.6 to 0.8), so 40,000 iterations in 50 batches of 800
  // are many autocorrelation times each; every mean and every second moment about m0 must lie
  // within 5 batch-means standard errors of the prior's (9 checks per case). The case with
  // fresh weights every iteration (as a latent family's omega) runs the block's uncached path;
  // the weights are drawn independently of gamma, which keeps the joint law.
  const int q = 2, iterations = 40000, batches = 50;
  const arma::vec m0 = {0.5, -1.0};
  const arma::mat P0 = prior_precision(q, 1.0);
  const arma::mat C0 = arma::inv_sympd(P0);
  struct joint_case {
    const char* name;
    errors e;
    bool weighted, fresh_weights;
  };
  const std::vector<joint_case> cases = {
      {"independent", {false, 0.15, 1.0, 0.0}, false, false},
      {"independent, weighted", {false, 0.15, 1.0, 0.0}, true, false},
      {"independent, fresh weights", {false, 0.15, 1.0, 0.0}, true, true},
      {"compound symmetry, rho 0.5", {true, 1.0, 2.5, 0.5}, false, false},
      {"compound symmetry, rho -0.2", {true, 1.0, 2.5, -0.2}, false, false}};
  for (const auto& c : cases) {
    problem pr(q, mixed_subjects(), 31, c.weighted);
    pr.cov.weights_fixed = !c.fresh_weights;
    arma::mat root = arma::chol(pr.error_covariance(c.e), "lower");
    std::vector<std::vector<double>> draws(q + q * (q + 1) / 2);
    testing_r::set_seed(32);
    with_rng([&] {
      RNG gen;
      quorle::constant_coefficients_block block;
      const arma::vec start = m0 + arma::chol(C0, "lower") * gen.std_norm_vec(q);
      const std::vector<double> initial = as_std(start);
      quorle::start_constant_coefficients(block, as_std(m0), as_std(P0), pr.cov, pr.di, &initial);
      for (int t = 0; t < iterations; ++t) {
        if (c.fresh_weights) {
          for (double& w : pr.weight) w = gen.gamma(2.0, 0.5);
          root = arma::chol(pr.error_covariance(c.e), "lower");
        }
        const arma::vec e = root * gen.std_norm_vec(pr.N);
        std::copy(e.begin(), e.end(), pr.rp.begin());
        quorle::refresh_subject_sums(pr.di);
        pr.update(block, c.e, gen);
        int k = 0;
        for (int a = 0; a < q; ++a) draws[k++].push_back(block.gamma[a]);
        for (int a = 0; a < q; ++a)
          for (int b = 0; b <= a; ++b)
            draws[k++].push_back((block.gamma[a] - m0(a)) * (block.gamma[b] - m0(b)));
      }
    });
    int k = 0;
    for (int a = 0; a < q; ++a, ++k) {
      const chain_summary s = batch_means(draws[k], batches);
      EXPECT_NEAR(s.mean, m0(a), 5 * s.se) << c.name << ", mean " << a;
    }
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b, ++k) {
        const chain_summary s = batch_means(draws[k], batches);
        EXPECT_NEAR(s.mean, C0(a, b), 5 * s.se) << c.name << ", moment " << a << b;
      }
  }
}

TEST(ConstantCoefficients, JointCheckCatchesAPosteriorThatIgnoresTheCorrelation) {
  // The check above has power: fed data with within-subject correlation 0.5 while the block
  // assumes independence, gamma's marginal drifts from the prior by far more than 5 standard
  // errors in its intercept's second moment (the subjects' shared errors are read as signal).
  const int q = 2, iterations = 20000, batches = 50;
  const arma::vec m0 = {0.0, 0.0};
  const arma::mat P0 = prior_precision(q, 1.0);
  const arma::mat C0 = arma::inv_sympd(P0);
  problem pr(q, mixed_subjects(), 31, false);
  const errors truth{true, 1.0, 2.5, 0.5};
  const arma::mat root = arma::chol(pr.error_covariance(truth), "lower");
  std::vector<double> second;
  testing_r::set_seed(33);
  with_rng([&] {
    RNG gen;
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, as_std(m0), as_std(P0), pr.cov, pr.di);
    for (int t = 0; t < iterations; ++t) {
      const arma::vec e = root * gen.std_norm_vec(pr.N);
      std::copy(e.begin(), e.end(), pr.rp.begin());
      quorle::update_constant_coefficients_ind(block, pr.cov, 1.0 / (2.5 * 2.5), pr.di, gen);
      second.push_back(block.gamma[0] * block.gamma[0]);
    }
  });
  const chain_summary s = batch_means(second, batches);
  EXPECT_GT(std::fabs(s.mean - C0(0, 0)), 5 * s.se);
}

// ------------------------------------------------------------------------------ random effects

TEST(ConstantCoefficients, RandomEffectsFormDrawsTheMarginalPosterior) {
  // With the effects integrated out the full conditional is that of r = e + X gamma + W b under
  // the covariance D^-1 + W Sigma W', built here entry by entry; the effects are not changed,
  // so 20,000 updates are independent draws from it (tolerances as in the first test). The
  // effects are not zero, so a form that failed to put them back would miss the mean.
  const int q = 3, draws = 20000;
  const arma::vec m0 = {1.0, -0.5, 0.25};
  const arma::mat P0 = prior_precision(q, 2.0);
  for (bool weighted : {false, true}) {
    const std::string name = weighted ? "weighted" : "unweighted";
    const double precision = 0.7;
    problem pr(q, mixed_subjects(), 81, weighted);
    random_factor_data re(pr, {2.0, 0.3, 0.3, 0.5},
                          r_draws(seeded(82, "rnorm(" + std::to_string(2 * pr.n) + ")")));
    pr.set_residuals(r_draws(seeded(83, "rnorm(" + std::to_string(pr.N) + ", sd = 2) + 1")));
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, as_std(m0), as_std(P0), pr.cov, pr.di);
    std::vector<double> partial = pr.partial(block);
    const std::vector<double> random = re.random_part(pr);
    for (int i = 0; i < pr.N; ++i) partial[i] += random[i];
    const arma::mat X = pr.design();
    const arma::mat Vinv = arma::inv_sympd(re.marginal_covariance(pr, precision));
    const arma::mat Ainv = arma::inv_sympd(X.t() * Vinv * X + P0);
    const gaussian exact{Ainv * (X.t() * Vinv * arma::vec(partial) + P0 * m0), Ainv};

    arma::mat sample(q, draws);
    testing_r::set_seed(84);
    with_rng([&] {
      RNG gen;
      for (int t = 0; t < draws; ++t) {
        quorle::update_constant_coefficients_re(block, pr.cov, precision, re.view, pr.di, gen);
        sample.col(t) = arma::vec(block.gamma);
      }
    });
    expect_moments(sample, exact, name);
  }
}

TEST(ConstantCoefficients, RandomInterceptFormIsCompoundSymmetry) {
  // Compound symmetry with rho >= 0 is a random intercept of variance sigma^2 rho beside
  // independent errors of variance sigma^2 (1 - rho): the two forms reach the same full
  // conditional by different algebra, so the same stream must give the same draws.
  const double sigma = 1.4, rho = 0.45;
  std::vector<double> gammas[2];
  for (int form = 0; form < 2; ++form) {
    problem pr(3, mixed_subjects(), 91, false);
    pr.set_residuals(r_draws(seeded(92, "rnorm(" + std::to_string(pr.N) + ")")));
    std::vector<double> ones(pr.N, 1.0), Sigma = {sigma * sigma * rho}, b(pr.n, 0.0);
    quorle::constant_random_view view;
    view.q = 1;
    view.L = pr.n;
    view.level = pr.subj_id.data();
    view.W = ones.data();
    view.Sigma = Sigma.data();
    view.b = b.data();
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, {0.0, 0.0, 0.0}, as_std(prior_precision(3, 1.0)),
                                        pr.cov, pr.di);
    testing_r::set_seed(93);
    with_rng([&] {
      RNG gen;
      for (int t = 0; t < 5; ++t) {
        if (form == 0)
          quorle::update_constant_coefficients_cs(block, pr.cov, sigma, rho, pr.di, gen);
        else
          quorle::update_constant_coefficients_re(
              block, pr.cov, 1.0 / (sigma * sigma * (1.0 - rho)), view, pr.di, gen);
        gammas[form].insert(gammas[form].end(), block.gamma.begin(), block.gamma.end());
      }
    });
  }
  for (std::size_t k = 0; k < gammas[0].size(); ++k)
    EXPECT_NEAR(gammas[0][k], gammas[1][k], 1e-10) << k;
}

TEST(ConstantCoefficients, RandomEffectsJointDistributionKeepsThePriorOfGamma) {
  // The successive-conditional check of the integrated form: each iteration draws fresh
  // effects b_l ~ N(0, Sigma) and fresh errors (so the data are drawn given gamma with the
  // effects integrated), then the block; gamma's marginal must stay its prior. Iterations,
  // batches and the 5-standard-error bounds as in the check of the other forms.
  const int q = 2, iterations = 40000, batches = 50;
  const arma::vec m0 = {0.5, -1.0};
  const arma::mat P0 = prior_precision(q, 1.0);
  const arma::mat C0 = arma::inv_sympd(P0);
  const double precision = 0.3;
  problem pr(q, mixed_subjects(), 101, true);
  random_factor_data re(pr, {1.5, -0.4, -0.4, 0.8}, std::vector<double>(2 * pr.n, 0.0));
  const arma::mat Sigma_root = arma::chol(arma::mat(re.Sigma.data(), 2, 2), "lower");
  std::vector<std::vector<double>> draws(q + q * (q + 1) / 2);
  testing_r::set_seed(102);
  with_rng([&] {
    RNG gen;
    quorle::constant_coefficients_block block;
    const std::vector<double> initial = as_std(m0 + arma::chol(C0, "lower") * gen.std_norm_vec(q));
    quorle::start_constant_coefficients(block, as_std(m0), as_std(P0), pr.cov, pr.di, &initial);
    for (int t = 0; t < iterations; ++t) {
      for (int l = 0; l < pr.n; ++l) {
        const arma::vec bl = Sigma_root * gen.std_norm_vec(2);
        re.b[2 * l] = bl(0);
        re.b[2 * l + 1] = bl(1);
      }
      for (int i = 0; i < pr.N; ++i)
        pr.rp[i] = gen.normal(0.0, 1.0 / std::sqrt(precision * pr.weight[i]));
      quorle::update_constant_coefficients_re(block, pr.cov, precision, re.view, pr.di, gen);
      int k = 0;
      for (int a = 0; a < q; ++a) draws[k++].push_back(block.gamma[a]);
      for (int a = 0; a < q; ++a)
        for (int b = 0; b <= a; ++b)
          draws[k++].push_back((block.gamma[a] - m0(a)) * (block.gamma[b] - m0(b)));
    }
  });
  int k = 0;
  for (int a = 0; a < q; ++a, ++k) {
    const chain_summary s = batch_means(draws[k], batches);
    EXPECT_NEAR(s.mean, m0(a), 5 * s.se) << "mean " << a;
  }
  for (int a = 0; a < q; ++a)
    for (int b = 0; b <= a; ++b, ++k) {
      const chain_summary s = batch_means(draws[k], batches);
      EXPECT_NEAR(s.mean, C0(a, b), 5 * s.se) << "moment " << a << b;
    }
}

TEST(ConstantCoefficients, RandomEffectsFormRefusesACovarianceThatIsNotOne) {
  problem pr(2, mixed_subjects(), 111, false);
  random_factor_data re(pr, {1.0, 2.0, 2.0, 1.0}, std::vector<double>(2 * pr.n, 0.0));
  quorle::constant_coefficients_block block;
  quorle::start_constant_coefficients(block, {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, pr.cov, pr.di);
  const std::string msg = stop_message([&] {
    with_rng([&] {
      RNG gen;
      quorle::update_constant_coefficients_re(block, pr.cov, 1.0, re.view, pr.di, gen);
    });
  });
  EXPECT_NE(msg.find("random effects' covariance is not positive definite"), std::string::npos)
      << msg;
  re.Sigma = {1.0, 0.0, 0.0, 1.0};
  re.view.Sigma = re.Sigma.data();
  std::vector<int> level(pr.subj_id);
  level[5] = pr.n;  // one past the last level
  re.view.level = level.data();
  EXPECT_NE(stop_message([&] {
              with_rng([&] {
                RNG gen;
                quorle::update_constant_coefficients_re(block, pr.cov, 1.0, re.view, pr.di, gen);
              });
            }).find("observation 6 has level 8, outside the 7 levels"),
            std::string::npos);
}

// ------------------------------------------------------------------------------ bookkeeping

TEST(ConstantCoefficients, StartTakesTheConstantPartOutOfTheResiduals) {
  problem pr(2, mixed_subjects(), 41, false);
  pr.set_residuals(r_draws(seeded(42, "rnorm(" + std::to_string(pr.N) + ")")));
  const std::vector<double> y = pr.rp;
  struct start_case {
    const char* name;
    std::vector<double> mean;
    const std::vector<double>* initial;
  };
  const std::vector<double> initial = {2.0, -3.0};
  const std::vector<start_case> cases = {{"prior mean", {1.5, 0.5}, nullptr},
                                         {"given start", {1.5, 0.5}, &initial}};
  for (const auto& c : cases) {
    pr.set_residuals(y);
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, c.mean, {1.0, 0.0, 0.0, 1.0}, pr.cov, pr.di,
                                        c.initial);
    const std::vector<double>& g = c.initial ? *c.initial : c.mean;
    EXPECT_EQ(block.gamma, g) << c.name;
    for (int i = 0; i < pr.N; ++i)
      EXPECT_NEAR(pr.rp[i], y[i] - g[0] * pr.X[i] - g[1] * pr.X[i + pr.N], 1e-12) << c.name;
    for (int s = 0; s < pr.n; ++s) {
      double sum = 0.0;
      for (int i = 0; i < pr.N; ++i)
        if (pr.subj_id[i] == s) sum += pr.rp[i];
      EXPECT_NEAR(pr.r_sum[s], sum, 1e-12) << c.name;
    }
  }
}

TEST(ConstantCoefficients, SameSeedSameChainAndNoCoefficientsDrawNothing) {
  auto run = [](int seed) {
    problem pr(3, mixed_subjects(), 51, true);
    pr.set_residuals(r_draws(seeded(52, "rnorm(" + std::to_string(pr.N) + ")")));
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, {0.0, 0.0, 0.0}, as_std(prior_precision(3, 1.0)),
                                        pr.cov, pr.di);
    std::vector<double> out;
    testing_r::set_seed(seed);
    with_rng([&] {
      RNG gen;
      for (int t = 0; t < 50; ++t) {
        quorle::update_constant_coefficients_ind(block, pr.cov, 0.8, pr.di, gen);
        quorle::update_constant_coefficients_cs(block, pr.cov, 1.1, 0.3, pr.di, gen);
      }
    });
    out = block.gamma;
    out.insert(out.end(), pr.rp.begin(), pr.rp.end());
    return out;
  };
  EXPECT_EQ(run(53), run(53));
  EXPECT_NE(run(53), run(54));

  // Without constant covariates the block is a no-op that consumes no random numbers.
  problem pr(1, mixed_subjects(), 55, false);
  const std::vector<double> rp = pr.rp;
  quorle::constant_coefficients_block block;
  quorle::start_constant_coefficients(block, {}, {}, pr.cov, pr.di);
  const std::vector<double> z = r_draws(seeded(56, "rnorm(1)"));
  testing_r::set_seed(56);
  const double next = with_rng([&] {
    RNG gen;
    quorle::update_constant_coefficients_ind(block, pr.cov, 1.0, pr.di, gen);
    quorle::update_constant_coefficients_cs(block, pr.cov, 1.0, 0.5, pr.di, gen);
    return gen.normal();
  });
  EXPECT_DOUBLE_EQ(next, z[0]);
  EXPECT_EQ(pr.rp, rp);
}

// ------------------------------------------------------------------------------ refusals

TEST(ConstantCoefficients, RefusesWhatHasNoProperPosteriorWithAMessage) {
  // Each case names what is wrong; a refused update leaves gamma and the residuals as they were
  // and consumes no random numbers.
  struct refusal {
    const char* name;
    std::function<void(problem&)> spoil;  // applied after the start
    std::vector<double> precision;        // of the prior
    errors e;
    const char* message;
  };
  const std::vector<refusal> cases = {
      {"duplicated column, flat prior",
       [](problem& pr) { std::copy_n(pr.X.begin(), pr.N, pr.X.begin() + pr.N); },
       {0.0, 0.0, 0.0, 0.0},
       {false, 1.0, 1.0, 0.0},
       "do not determine coefficient 2"},
      {"zero weights, flat prior",
       [](problem& pr) { std::fill(pr.weight.begin(), pr.weight.end(), 0.0); },
       {0.0, 0.0, 0.0, 0.0},
       {false, 1.0, 1.0, 0.0},
       "do not determine coefficient 1"},
      {"NaN residual",
       [](problem& pr) { pr.rp[4] = NAN; },
       {1.0, 0.0, 0.0, 1.0},
       {false, 1.0, 1.0, 0.0},
       "not finite"},
      {"negative weight",
       [](problem& pr) { pr.weight[2] = -1.0; },
       {1.0, 0.0, 0.0, 1.0},
       {false, 1.0, 1.0, 0.0},
       "weight of observation 3 is -1"},
      {"rho below the range",
       [](problem&) {},
       {1.0, 0.0, 0.0, 1.0},
       {true, 1.0, 1.0, -0.3},
       "for a subject of 5 observations (it needs -0.25 < rho < 1)"},
      {"rho 1", [](problem&) {}, {1.0, 0.0, 0.0, 1.0}, {true, 1.0, 1.0, 1.0}, "rho = 1"},
      {"sigma 0", [](problem&) {}, {1.0, 0.0, 0.0, 1.0}, {true, 1.0, 0.0, 0.3}, "sigma"},
      {"precision NaN",
       [](problem&) {},
       {1.0, 0.0, 0.0, 1.0},
       {false, NAN, 1.0, 0.0},
       "precision must be finite and positive"}};
  for (const auto& c : cases) {
    problem pr(2, mixed_subjects(), 61, true);
    pr.cov.weights_fixed = false;  // weights read at the update, where the spoilt ones are
    pr.set_residuals(r_draws(seeded(62, "rnorm(" + std::to_string(pr.N) + ")")));
    quorle::constant_coefficients_block block;
    quorle::start_constant_coefficients(block, {0.0, 0.0}, c.precision, pr.cov, pr.di);
    c.spoil(pr);
    const std::vector<double> rp = pr.rp, gamma = block.gamma;
    const std::vector<double> z = r_draws(seeded(63, "rnorm(1)"));
    testing_r::set_seed(63);
    double next = 0.0;
    const std::string msg = stop_message([&] {
      with_rng([&] {
        RNG gen;
        try {
          pr.update(block, c.e, gen);
        } catch (...) {
          next = gen.normal();
          throw;
        }
      });
    });
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
    EXPECT_NE(msg.find("constant coefficients"), std::string::npos) << c.name;
    EXPECT_EQ(block.gamma, gamma) << c.name;
    for (int i = 0; i < pr.N; ++i)
      if (!std::isnan(rp[i])) {
        EXPECT_EQ(pr.rp[i], rp[i]) << c.name;
      }
    EXPECT_DOUBLE_EQ(next, z[0]) << c.name;
  }
}

TEST(ConstantCoefficients, RefusesAPriorOrStartThatIsNotOne) {
  problem pr(2, mixed_subjects(), 71, false);
  const std::vector<double> rp = pr.rp;
  struct prior_case {
    const char* name;
    std::vector<double> mean, precision, initial;
    const char* message;
  };
  const std::vector<prior_case> cases = {
      {"wrong size", {0.0, 0.0}, {1.0, 0.0, 1.0}, {}, "need a 2 x 2 matrix"},
      {"asymmetric", {0.0, 0.0}, {1.0, 0.5, 0.0, 1.0}, {}, "symmetric"},
      {"indefinite", {0.0, 0.0}, {1.0, 2.0, 2.0, 1.0}, {}, "positive semi-definite"},
      {"infinite mean", {INFINITY, 0.0}, {1.0, 0.0, 0.0, 1.0}, {}, "finite"},
      {"start of wrong size", {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, {1.0}, "one entry per"}};
  for (const auto& c : cases) {
    quorle::constant_coefficients_block block;
    const std::string msg = stop_message([&] {
      quorle::start_constant_coefficients(block, c.mean, c.precision, pr.cov, pr.di,
                                          c.initial.empty() ? nullptr : &c.initial);
    });
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
    EXPECT_EQ(pr.rp, rp) << c.name;
  }
  // Non-finite covariates are refused at the start, once, rather than at every update.
  pr.X[3] = NAN;
  quorle::constant_coefficients_block block;
  EXPECT_NE(
      stop_message([&] {
        quorle::start_constant_coefficients(block, {0.0, 0.0}, {1.0, 0.0, 0.0, 1.0}, pr.cov, pr.di);
      }).find("covariates must be finite"),
      std::string::npos);
}
