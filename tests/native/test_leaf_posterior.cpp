// Leaf posteriors in canonical form, the integrated likelihood and the joint leaf draw, checked
// against closed forms and against dense linear algebra on the full N x N error covariance.
#include <algorithm>
#include <cmath>
#include <limits>

#include "helpers.h"
#include "leaf_posterior.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using quorle::leaf_position_map;
using quorle::suff_stat_map;
using quorle::tree;
using testing_r::r_draws;
using testing_r::stop_message;
using testing_r::with_rng;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();

void expect_close(double actual, double expected, double rel, const std::string& what) {
  EXPECT_NEAR(actual, expected, rel * std::max(1.0, std::fabs(expected))) << what;
}

void expect_close(const arma::mat& actual, const arma::mat& expected, double rel) {
  ASSERT_EQ(actual.n_rows, expected.n_rows);
  ASSERT_EQ(actual.n_cols, expected.n_cols);
  for (arma::uword a = 0; a < actual.n_rows; ++a)
    for (arma::uword b = 0; b < actual.n_cols; ++b)
      expect_close(actual(a, b), expected(a, b), rel,
                   "entry (" + std::to_string(a) + ", " + std::to_string(b) + ")");
}

// Design matrix of a map for coefficient j: column a (a-th smallest leaf id) holds x_ij for
// the observations listed under that leaf.
arma::mat design_from_map(const suff_stat_map& map, const fixtures::data_set& d, int j) {
  arma::mat X(d.N, map.size(), arma::fill::zeros);
  arma::uword a = 0;
  for (const auto& [id, list] : map) {
    for (int i : list) X(i, a) = d.x_at(i, j);
    ++a;
  }
  return X;
}

// Twelve observations of four subjects with 1, 2, 4 and 5 observations, interleaved; two
// covariates (the tests use coefficient j = 1); covariates and residuals drawn by R.
fixtures::data_set twelve_observations() {
  fixtures::data_set d;
  d.N = 12;
  d.n = 4;
  d.p = 2;
  d.subj_id = {2, 0, 3, 1, 3, 2, 3, 1, 2, 3, 2, 3};
  d.ni = {1, 2, 4, 5};
  d.x = r_draws("set.seed(7); round(rnorm(24), 3)");
  d.rp = r_draws("set.seed(8); round(rnorm(12, sd = 2), 3)");
  return d;
}

// Four leaves: 2 (subjects 0 and 2), 6 (subjects 1, 2, 3), 7 (subjects 1 and 3, so it shares
// no subject with leaf 2) and 13 (empty).
const suff_stat_map four_leaves = {
    {2, {0, 5, 1}}, {6, {3, 8, 2, 4, 10}}, {7, {6, 9, 11, 7}}, {13, {}}};

}  // namespace

TEST(LeafPosterior, DocumentedSingleLeafExample) {
  fixtures::data_set d;
  d.N = 2;
  d.p = 1;
  d.x = {1.0, 1.0};
  d.rp = {1.0, 3.0};
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  const auto pi = prior.info();  // mu0 = 0, tau = 1
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map;
  quorle::compute_p_theta_ind(0, P, Theta, leaf_map, {{1, {0, 1}}}, 1.0, di, pi);
  ASSERT_EQ(P.n_rows, 1u);
  EXPECT_DOUBLE_EQ(P(0, 0), 3.0);
  EXPECT_DOUBLE_EQ(Theta(0), 4.0);
  EXPECT_EQ(leaf_map, (leaf_position_map{{1, 0}}));
  EXPECT_NEAR(quorle::compute_lil(P, Theta, pi), 16.0 / 6.0 - 0.5 * std::log(3.0), 1e-14);

  // The leaf's draw is its posterior mean 4/3 plus a standard normal over sqrt(3).
  tree t;
  quorle::RNG gen;
  testing_r::set_seed(3);
  with_rng([&] { quorle::draw_mu(t, P, Theta, leaf_map, gen); });
  const double z = r_draws("set.seed(3); rnorm(1)")[0];
  EXPECT_NEAR(t.mu, 4.0 / 3.0 + z / std::sqrt(3.0), 1e-14);
}

TEST(LeafPosterior, IndependentErrorsMatchTheClosedForm) {
  auto d = twelve_observations();
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  prior.mu0 = 0.3;
  prior.tau = 0.7;
  const auto pi = prior.info();
  const double sigma = 1.3;
  const int j = 1;
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map = {{99, 5}};
  quorle::compute_p_theta_ind(j, P, Theta, leaf_map, four_leaves, sigma, di, pi);
  EXPECT_EQ(leaf_map, (leaf_position_map{{2, 0}, {6, 1}, {7, 2}, {13, 3}}));

  // P = diag(1/tau^2 + sum x^2 / sigma^2), Theta = mu0/tau^2 + sum x r / sigma^2.
  arma::mat P_expected(4, 4, arma::fill::zeros);
  arma::vec Theta_expected(4);
  int a = 0;
  for (const auto& [id, list] : four_leaves) {
    double xx = 0.0, xr = 0.0;
    for (int i : list) {
      xx += d.x_at(i, j) * d.x_at(i, j);
      xr += d.x_at(i, j) * d.rp[i];
    }
    P_expected(a, a) = 1.0 / (0.7 * 0.7) + xx / (sigma * sigma);
    Theta_expected(a) = 0.3 / (0.7 * 0.7) + xr / (sigma * sigma);
    ++a;
  }
  expect_close(P, P_expected, 1e-13);
  expect_close(Theta, Theta_expected, 1e-13);
  // The empty leaf keeps its prior.
  EXPECT_DOUBLE_EQ(P(3, 3), 1.0 / (0.7 * 0.7));
  EXPECT_DOUBLE_EQ(Theta(3), 0.3 / (0.7 * 0.7));
}

TEST(LeafPosterior, PositionsFollowNodeIdsNotLeftToRightOrder) {
  // Leaf 3 lies right of leaves 4 and 5 but has the smallest id.
  fixtures::data_set d;
  d.N = 3;
  d.x = {1.0, 2.0, 3.0};
  d.rp = {1.0, 1.0, 1.0};
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  const auto pi = prior.info();
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map;
  quorle::compute_p_theta_ind(0, P, Theta, leaf_map, {{4, {1}}, {5, {2}}, {3, {0}}}, 1.0, di, pi);
  EXPECT_EQ(leaf_map, (leaf_position_map{{3, 0}, {4, 1}, {5, 2}}));
  EXPECT_DOUBLE_EQ(P(0, 0), 2.0);  // observation 0 (x = 1) is in leaf 3
  EXPECT_DOUBLE_EQ(P(1, 1), 5.0);
  EXPECT_DOUBLE_EQ(P(2, 2), 10.0);
}

TEST(LeafPosterior, NanCovariateAndResidualArePrintedAndPropagated) {
  fixtures::data_set d;
  d.N = 4;
  d.p = 2;
  d.x = {1.0, 0.5, 1.0, 0.5, 1.0, nan_value, 1.0, 0.5};
  d.rp = {0.1, 0.2, 0.3, nan_value};
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  const auto pi = prior.info();
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map;
  fixtures::r_console_capture out;
  quorle::compute_p_theta_ind(1, P, Theta, leaf_map, {{2, {0, 1}}, {3, {2, 3}}}, 1.0, di, pi);
  EXPECT_EQ(out.lines(),
            std::vector<std::string>({" i = 2 j = 1 X[i,j] is nan!", "i = 3di.rp[i] is nan!"}));
  EXPECT_DOUBLE_EQ(P(0, 0), 1.5);
  EXPECT_TRUE(std::isnan(P(1, 1)));
  EXPECT_TRUE(std::isnan(Theta(1)));
  EXPECT_DOUBLE_EQ(Theta(0), 0.5 * 0.1 + 0.5 * 0.2);
}

TEST(LeafPosterior, TreeWithoutInformationHasZeroIntegratedLikelihood) {
  // No observations, or only observations with x = 0: the posterior is the prior and the
  // likelihood ratio against any other such tree is 1.
  fixtures::data_set d;
  d.N = 3;
  d.x = {0.0, 0.0, 0.0};
  d.rp = {1.0, -2.0, 5.0};
  const auto di = d.info();
  const std::vector<suff_stat_map> maps = {{{1, {}}}, {{2, {}}, {3, {}}}, {{2, {0, 2}}, {3, {1}}}};
  for (double mu0 : {0.0, 0.7, -2.5})
    for (double tau : {1.0, 0.3, 2.5}) {
      fixtures::prior_setup prior(1);
      prior.mu0 = mu0;
      prior.tau = tau;
      const auto pi = prior.info();
      for (const auto& map : maps) {
        arma::mat P;
        arma::vec Theta;
        leaf_position_map leaf_map;
        quorle::compute_p_theta_ind(0, P, Theta, leaf_map, map, 0.9, di, pi);
        EXPECT_NEAR(quorle::compute_lil(P, Theta, pi), 0.0, 1e-12)
            << "mu0 " << mu0 << " tau " << tau << " leaves " << map.size();
      }
    }
}

TEST(LeafPosterior, CompoundSymmetryMatchesDenseInverseCovariance) {
  auto d = twelve_observations();
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  prior.mu0 = -0.2;
  prior.tau = 0.6;
  const auto pi = prior.info();
  const int j = 1;
  const arma::mat X = design_from_map(four_leaves, d, j);
  const arma::vec r(d.rp);
  for (double rho : {0.35, 0.8}) {
    for (double sigma : {0.8, 1.7}) {
      SCOPED_TRACE("rho " + std::to_string(rho) + " sigma " + std::to_string(sigma));
      arma::mat P;
      arma::vec Theta;
      leaf_position_map leaf_map;
      quorle::compute_p_theta_cs(j, P, Theta, leaf_map, four_leaves, rho, sigma, di, pi);
      EXPECT_EQ(leaf_map, (leaf_position_map{{2, 0}, {6, 1}, {7, 2}, {13, 3}}));
      const arma::mat Sigma_inv = arma::inv(fixtures::error_covariance(d, rho, sigma));
      const arma::mat P_dense = X.t() * Sigma_inv * X + arma::eye(4, 4) / (pi.tau * pi.tau);
      const arma::vec Theta_dense =
          X.t() * Sigma_inv * r + arma::ones<arma::vec>(4) * (pi.mu0 / (pi.tau * pi.tau));
      expect_close(P, P_dense, 1e-10);
      expect_close(Theta, Theta_dense, 1e-10);
      // Leaves 2 and 7 share no subject; the empty leaf 13 is coupled to nothing.
      EXPECT_EQ(P(0, 2), 0.0);
      EXPECT_EQ(P(2, 0), 0.0);
      for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(P(3, a), 0.0);
        EXPECT_EQ(P(a, 3), 0.0);
      }
      EXPECT_DOUBLE_EQ(P(3, 3), 1.0 / (0.6 * 0.6));
      EXPECT_DOUBLE_EQ(Theta(3), -0.2 / (0.6 * 0.6));
    }
  }
}

// The kept form of a tree's subject sums: per-subject offsets and padding, the residuals'
// subject sums made inside the assembly and restored after it, a prune's joined lists, and a
// proposal assembled from the changed leaves only. Each must reproduce, bit for bit, the plain
// computation in the order the chain has always used (so that optimised fits keep the chain).
TEST(LeafPosterior, KeptSubjectSumsReproduceThePlainComputationExactly) {
  auto d = twelve_observations();
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  prior.mu0 = 0.1;
  prior.tau = 0.8;
  const auto pi = prior.info();
  const int j = 1;
  quorle::subject_accumulator acc(di.n);
  std::vector<quorle::leaf_subjects> lists(four_leaves.size());
  std::vector<const quorle::leaf_subjects*> fresh;
  std::vector<int> ids, slots;
  std::vector<double> Q, B;
  int k = 0;
  for (const auto& [id, obs] : four_leaves) {
    std::vector<int> sorted = obs;
    std::sort(sorted.begin(), sorted.end());
    double q = 0.0, b = 0.0;
    for (int i : sorted) {
      acc.add(di.subj_id[i], di.x_at(i, j));
      q += di.x_at(i, j) * di.x_at(i, j);
      b += di.x_at(i, j) * di.rp[i];
    }
    acc.finish(lists[k]);
    fresh.push_back(&lists[k]);
    ids.push_back(id);
    slots.push_back(k);
    Q.push_back(q);
    B.push_back(b);
    ++k;
  }
  quorle::subject_entries none, en;
  en.replace(none, {}, fresh, slots, di.n);
  // Subjects 0..3 own entries start[s] .. start[s + 1] - 1; subject 3 has observations in
  // leaves 6 and 7 only, subject 2 in leaves 2 and 6; the widest subject has two entries.
  ASSERT_EQ(en.start.size(), 5u);
  for (int s = 0; s < 4; ++s)
    for (std::size_t h = en.start[s]; h < en.start[s + 1]; ++h) EXPECT_EQ(en.subject[h], s);
  EXPECT_EQ(en.start[4], en.size());
  EXPECT_EQ(en.widest, 2u);
  EXPECT_EQ(en.slot.size(), en.size() + en.widest);

  quorle::cs_subject_weights weights;
  weights.update(0.45, 1.3, di);
  const std::vector<double> mu = {0.7, -1.1, 0.25, 3.0};  // by slot
  const std::vector<double> R = r_draws("set.seed(9); rnorm(4)");
  // T as the chain has always summed it: R, then every entry in order.
  std::vector<double> T_plain(R);
  for (std::size_t h = 0; h < en.size(); ++h) T_plain[en.subject[h]] += mu[en.slot[h]] * en.S[h];

  quorle::dense_posterior plain, fused;
  quorle::cs_inputs in_plain{&Q, &B, &en, &T_plain, &weights};
  quorle::assemble_cs(ids, slots, in_plain, pi, plain);
  std::vector<double> T_fused, factors;
  quorle::cs_inputs in_fused{&Q, &B, &en, &T_fused, &weights};
  in_fused.R = R.data();
  in_fused.mu = mu.data();
  in_fused.T_out = &T_fused;
  in_fused.theta_factor = &factors;
  quorle::assemble_cs(ids, slots, in_fused, pi, fused);
  EXPECT_EQ(T_fused, T_plain);
  EXPECT_TRUE(arma::approx_equal(fused.P, plain.P, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(fused.Theta, plain.Theta, "absdiff", 0.0));

  // The residuals' sums once a tree with other leaf values is back: T minus its terms in order.
  const std::vector<double> mu_new = {-0.3, 0.9, 1.7, -2.2};
  std::vector<double> R_plain(T_plain);
  for (std::size_t h = 0; h < en.size(); ++h)
    R_plain[en.subject[h]] -= mu_new[en.slot[h]] * en.S[h];
  std::vector<double> R_new(4, nan_value);
  quorle::subtract_tree(en, T_plain, mu_new.data(), R_new.data());
  EXPECT_EQ(R_new, R_plain);

  // Pruning leaves 6 and 7 (slots 1 and 2) into their parent 3, which takes slot 1.
  quorle::leaf_subjects joined;
  quorle::join_subjects(lists[1], lists[2], joined);
  EXPECT_EQ(joined.subject, (std::vector<int>{1, 2, 3}));
  // Subject 2 is in leaf 6 only: its sum is leaf 6's plus 0.
  const std::vector<double> S_joined = {lists[1].S[0] + lists[2].S[0], lists[1].S[1] + 0.0,
                                        lists[1].S[2] + lists[2].S[1]};
  EXPECT_EQ(joined.S, S_joined);
  quorle::subject_entries pruned;
  pruned.replace(en, {1, 2}, {&joined}, {1}, di.n);
  std::vector<double> Q_pruned(Q), B_pruned(B);
  Q_pruned[1] = Q[1] + Q[2];
  B_pruned[1] = B[1] + B[2];
  quorle::dense_posterior full, replaced;
  quorle::cs_inputs in_pruned{&Q_pruned, &B_pruned, &pruned, &T_plain, &weights};
  quorle::assemble_cs({2, 3, 13}, {0, 1, 3}, in_pruned, pi, full);
  const std::vector<quorle::fresh_leaf> new_leaf = {{3, 1, Q_pruned[1], B_pruned[1], &joined}};
  quorle::assemble_cs_replaced(fused, in_fused, {6, 7}, new_leaf, pi, replaced);
  EXPECT_EQ(replaced.ids, (std::vector<int>{2, 3, 13}));
  EXPECT_TRUE(arma::approx_equal(replaced.P, full.P, "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(replaced.Theta, full.Theta, "absdiff", 0.0));
}

TEST(LeafPosterior, CompoundSymmetryWithoutCorrelationEqualsIndependentErrors) {
  auto d = twelve_observations();
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  prior.mu0 = 0.4;
  prior.tau = 1.3;
  const auto pi = prior.info();
  arma::mat P_ind, P_cs;
  arma::vec Theta_ind, Theta_cs;
  leaf_position_map map_ind, map_cs;
  quorle::compute_p_theta_ind(1, P_ind, Theta_ind, map_ind, four_leaves, 0.9, di, pi);
  quorle::compute_p_theta_cs(1, P_cs, Theta_cs, map_cs, four_leaves, 0.0, 0.9, di, pi);
  EXPECT_EQ(map_cs, map_ind);
  expect_close(P_cs, P_ind, 1e-12);
  expect_close(Theta_cs, Theta_ind, 1e-12);
}

TEST(LeafPosterior, IntegratedLikelihoodMatchesTheFormulaWithADensePrecision) {
  auto d = twelve_observations();
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  prior.mu0 = 0.25;
  prior.tau = 0.45;
  const auto pi = prior.info();
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map;
  quorle::compute_p_theta_cs(1, P, Theta, leaf_map, four_leaves, 0.6, 1.1, di, pi);
  ASSERT_GT(std::fabs(P(0, 1)), 1e-3);  // a genuinely dense precision
  const double L = 4.0;
  double ld = 0.0, sign = 0.0;
  arma::log_det(ld, sign, P);
  const double expected = 0.5 * arma::as_scalar(Theta.t() * arma::inv(P) * Theta) - 0.5 * ld -
                          L * std::log(0.45) - L * 0.25 * 0.25 / (2 * 0.45 * 0.45);
  EXPECT_NEAR(quorle::compute_lil(P, Theta, pi), expected, 1e-10);
}

// The integrated likelihood leaves out only terms shared by every tree on the same residuals,
// so the difference between two trees equals the difference of the exact log marginal
// densities of the residuals, r ~ N(mu0 X 1, Sigma + tau^2 X X'), computed here densely.
TEST(LeafPosterior, LikelihoodDifferencesEqualExactMarginalDensityDifferences) {
  auto d = twelve_observations();
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  prior.mu0 = 0.35;
  prior.tau = 0.8;
  const auto pi = prior.info();
  const int j = 1;
  const arma::vec r(d.rp);
  const std::vector<suff_stat_map> trees = {
      {{1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}},
      {{2, {0, 2, 4, 6, 8, 10}}, {3, {1, 3, 5, 7, 9, 11}}},
      four_leaves,
  };
  for (double rho : {0.0, 0.5}) {
    const double sigma = 1.2;
    const arma::mat Sigma = fixtures::error_covariance(d, rho, sigma);
    std::vector<double> lil, exact;
    for (const auto& map : trees) {
      arma::mat P;
      arma::vec Theta;
      leaf_position_map leaf_map;
      if (rho == 0.0)
        quorle::compute_p_theta_ind(j, P, Theta, leaf_map, map, sigma, di, pi);
      else
        quorle::compute_p_theta_cs(j, P, Theta, leaf_map, map, rho, sigma, di, pi);
      lil.push_back(quorle::compute_lil(P, Theta, pi));
      exact.push_back(fixtures::log_marginal(design_from_map(map, d, j), r, Sigma, pi.mu0, pi.tau));
    }
    for (std::size_t k = 1; k < trees.size(); ++k)
      EXPECT_NEAR(lil[k] - lil[0], exact[k] - exact[0], 1e-10) << "rho " << rho << " tree " << k;
  }
}

TEST(LeafPosterior, UnsolvablePrecisionStops) {
  fixtures::prior_setup prior(1);
  const auto pi = prior.info();
  arma::mat P(2, 2, arma::fill::eye);
  P(1, 1) = nan_value;
  const arma::vec Theta = {1.0, 1.0};
  fixtures::r_console_capture out;
  EXPECT_EQ(stop_message([&] { quorle::compute_lil(P, Theta, pi); }),
            "Invalid posterior precision matrix for this tree.");
  const auto lines = out.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[[compute_lil]]: could not compute P_inv");
  EXPECT_GE(lines.size(), 3u);  // followed by the matrix
}

// Residuals gone NaN make every leaf of every tree report its observations; the console gets the
// first few of those lines and, with the failure they lead to, a count of the rest. Two trees
// of 300 NaN residuals each would have printed 600 lines, and a 10-leaf precision ten rows.
TEST(LeafPosterior, NanReportsAndTheFailedMatrixAreCutToAFewLines) {
  fixtures::data_set d;
  d.N = 300;
  d.n = 0;
  d.p = 1;
  d.x.assign(300, 1.0);
  d.rp.assign(300, nan_value);
  d.x[7] = nan_value;  // one covariate too: its line has its own text
  const auto di = d.info();
  fixtures::prior_setup prior(1);
  const auto pi = prior.info();
  suff_stat_map halves;
  for (int i = 0; i < 300; ++i) halves[i < 150 ? 2 : 3].push_back(i);
  arma::mat P10(10, 10, arma::fill::eye);
  P10(3, 3) = nan_value;
  const arma::vec Theta10(10, arma::fill::ones);
  for (int round = 0; round < 2; ++round) {  // the tally starts afresh after a failure
    fixtures::r_console_capture out;
    for (int tree_k = 0; tree_k < 2; ++tree_k) {
      arma::mat P;
      arma::vec Theta;
      leaf_position_map leaf_map;
      quorle::compute_p_theta_ind(0, P, Theta, leaf_map, halves, 1.0, di, pi);
    }
    EXPECT_EQ(stop_message([&] { quorle::compute_lil(P10, Theta10, pi); }),
              "Invalid posterior precision matrix for this tree.");
    const auto lines = out.lines();
    // 5 listed, the count, the failure's line, a 4 x 4 block (4 rows) and its note.
    ASSERT_EQ(lines.size(), 12u) << out.text();
    EXPECT_EQ(lines[0], "i = 0di.rp[i] is nan!");
    EXPECT_EQ(lines[4], "i = 4di.rp[i] is nan!");
    // 602 lines in all (each tree: 300 residuals and one covariate), 5 of them shown.
    EXPECT_EQ(lines[5], "(597 more lines of NaN inputs not shown)");
    EXPECT_EQ(lines[6], "[[compute_lil]]: could not compute P_inv");
    EXPECT_EQ(lines[11], "(leading block of a 10 x 10 matrix)");
  }
  // The first lines of a report name the covariate when it is the NaN.
  fixtures::data_set e = d;
  e.rp.assign(300, 0.5);
  const auto ei = e.info();
  fixtures::r_console_capture out;
  quorle::report_nan_inputs({6, 7, 8}, 0, ei);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{" i = 7 j = 0 X[i,j] is nan!"}));
}

// The draw is the posterior mean plus L^-T z, L the lower Cholesky factor of P and z R's next
// standard normals in position order; each leaf takes the entry at its position.
TEST(LeafPosterior, DrawReplaysRsNormalsThroughTheCholeskyFactor) {
  const arma::mat P = {{2.0, 0.3, -0.2}, {0.3, 1.5, 0.4}, {-0.2, 0.4, 1.2}};
  const arma::vec Theta = {0.5, -1.0, 2.0};
  const arma::mat Lc = arma::chol(P, "lower");
  const std::vector<leaf_position_map> maps = {{{2, 0}, {6, 1}, {7, 2}}, {{2, 2}, {6, 0}, {7, 1}}};
  for (const auto& leaf_map : maps) {
    tree t;
    t.birth(1, aa_rule(0, 0.0));
    t.birth(3, aa_rule(0, 0.5));
    quorle::RNG gen;
    testing_r::set_seed(11);
    const double next = with_rng([&] {
      quorle::draw_mu(t, P, Theta, leaf_map, gen);
      return gen.uniform(0.0, 1.0);
    });
    const auto z_and_next = r_draws("set.seed(11); c(rnorm(3), runif(1))");
    const arma::vec z = {z_and_next[0], z_and_next[1], z_and_next[2]};
    const arma::vec expected = arma::solve(P, Theta) + arma::solve(Lc.t(), z);
    const auto values = fixtures::leaf_values(t);
    for (const auto& [id, k] : leaf_map)
      EXPECT_NEAR(values.at(id), expected(k), 1e-12) << "leaf " << id;
    EXPECT_EQ(next, z_and_next[3]);  // exactly three normals consumed
  }
}

TEST(LeafPosterior, DrawStopsWhenALeafIdIsNotInTheTree) {
  tree t;
  t.birth(1, aa_rule(0, 0.0));
  t.birth(3, aa_rule(0, 0.5));
  const arma::mat P(2, 2, arma::fill::eye);
  const arma::vec Theta(2, arma::fill::zeros);
  quorle::RNG gen;
  fixtures::r_console_capture out;
  EXPECT_EQ(stop_message([&] {
              with_rng([&] { quorle::draw_mu(t, P, Theta, {{2, 0}, {9, 1}}, gen); });
            }),
            "[draw_mu]: could not find node in the tree");
  const auto lines = out.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Trying to assign mu for leaf with id 9 but could not find pointer to this node");
  EXPECT_EQ(lines[1], "tree size:5");
}
