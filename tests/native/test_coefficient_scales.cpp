// The moves of the learnt coefficient scales, each checked in one step from an exact draw of
// its target: the prior of the scale and the leaves for the shares draw (which the likelihood
// does not see), and the joint distribution of scale, leaves and data for the interweaving draw.
// A kernel that keeps its target turns an exact draw into another one, so every event has the
// same probability before and after the step; the replicates are independent, so the checks
// need no allowance for autocorrelation.
#include <algorithm>
#include <cmath>
#include <vector>

#include "coefficient_scales.h"
#include "helpers.h"
#include "tree_fixtures.h"

using fixtures::aa_rule;
using quorle::tree;
using testing_r::with_rng;

namespace {

// Four trees of 1, 2, 3 and 2 leaves.
std::vector<tree> four_trees() {
  std::vector<tree> trees(4);
  trees[1].birth(1, aa_rule(0, 0.0));
  trees[2].birth(1, aa_rule(0, 0.0));
  trees[2].birth(3, aa_rule(0, 0.5));
  trees[3].birth(1, aa_rule(0, 0.3));
  return trees;
}

std::vector<tree*> leaves_of(tree& t) {
  std::vector<tree*> nodes, leaves;
  t.get_nodes(nodes);
  for (tree* node : nodes)
    if (node->is_leaf()) leaves.push_back(node);
  return leaves;
}

// A half-Cauchy scale with median A through its mixture: xi ~ IG(1/2, 1/A^2), tau^2 | xi ~
// IG(1/2, 1/xi); leaves N(mu0, tau^2).
void draw_prior(quorle::coefficient_scale_block& block, quorle::tree_prior_info& pi,
                std::vector<tree>& trees, double A, quorle::RNG& gen) {
  block.xi[0] = (1.0 / (A * A)) / gen.gamma(0.5, 1.0);
  const double tau2 = (1.0 / block.xi[0]) / gen.gamma(0.5, 1.0);
  pi.tau = std::sqrt(tau2);
  for (tree& t : trees)
    for (tree* leaf : leaves_of(t)) leaf->mu = pi.mu0 + pi.tau * gen.normal(0.0, 1.0);
}

// Events on the scale (its half-Cauchy quartiles), on a standardised leaf, and on the two
// together; hits[k] counts event k.
constexpr int n_events = 5;
void count_events(double tau, double w, double A, std::vector<double>& hits) {
  const double pi_ = 3.14159265358979323846;
  hits[0] += tau < A * std::tan(pi_ / 8);
  hits[1] += tau < A;
  hits[2] += tau < A * std::tan(3 * pi_ / 8);
  hits[3] += std::abs(w) < 0.6744897501960817;
  hits[4] += (tau < A) && (std::abs(w) < 0.6744897501960817);
}

}  // namespace

// The shares draw from an exact prior draw: the scale stays half-Cauchy, the standardised
// leaves standard normal and independent of it (probabilities 1/4, 1/2, 3/4, 1/2, 1/4), and
// every observation's coefficient value, a sum of one leaf per tree, unchanged (to rounding,
// relative to the function's size: the scale reaches far into its tail). Bound: 5
// binomial standard errors over 40,000 replicates (a false alarm about once in 3 million per
// event). Drawing the scale with the plain draw's shape (L + 1) / 2 instead of (L - M + 2) / 2
// scored 25 to 32 on the scale and leaf events.
TEST(CoefficientScales, SharesDrawKeepsThePriorAndTheFunction) {
  const double A = 0.4, mu0 = 0.1;
  const int R = 40000;
  std::vector<double> hits(n_events, 0.0);
  double worst_change = 0.0;
  testing_r::set_seed(17);
  with_rng([&] {
    quorle::RNG gen;
    quorle::coefficient_scale_block block;
    quorle::start_coefficient_scales(block, {A});
    quorle::tree_prior_info pi;
    pi.mu0 = mu0;
    for (int r = 0; r < R; ++r) {
      std::vector<tree> trees = four_trees();
      draw_prior(block, pi, trees, A, gen);
      // The function at every combination of one leaf per tree.
      auto values = [&] {
        std::vector<double> out(1, 0.0);
        for (tree& t : trees) {
          std::vector<double> next;
          for (double v : out)
            for (tree* leaf : leaves_of(t)) next.push_back(v + leaf->mu);
          out.swap(next);
        }
        return out;
      };
      const std::vector<double> before = values();
      const double size = 1.0 + pi.tau * std::sqrt(4.0);  // the function's prior sd, and 1
      std::vector<tree*> ptrs;
      for (tree& t : trees) ptrs.push_back(&t);
      quorle::update_coefficient_scale_shares(block, 0, ptrs, pi, gen);
      const std::vector<double> after = values();
      for (std::size_t k = 0; k < before.size(); ++k)
        worst_change = std::max(worst_change, std::abs(after[k] - before[k]) / size);
      const double w = (leaves_of(trees[2])[1]->mu - mu0) / pi.tau;
      count_events(pi.tau, w, A, hits);
    }
  });
  EXPECT_LT(worst_change, 1e-12);
  const std::vector<double> prob = {0.25, 0.5, 0.75, 0.5, 0.25};
  for (int k = 0; k < n_events; ++k) {
    const double se = std::sqrt(prob[k] * (1 - prob[k]) / R);
    EXPECT_LT(std::abs(hits[k] / R - prob[k]) / se, 5.0) << "event " << k;
  }
}

namespace {

// One coefficient with covariate x_i at N observations; observation i falls in leaf
// i mod L_t of tree t. y = x beta + e with independent N(0, sigma^2) errors, or compound
// symmetry with correlation rho within subjects of 5.
struct interweave_case {
  bool compound_symmetry;
  double sigma, rho;
};

// Runs R replicates of: exact joint draw, one interweaving step; returns, per statistic, the
// replicates' differences between its value after and before the step: indicators of the scale
// with the data, log tau, its square and its product with log(sum y^2 / N) (a step that ignored
// the likelihood would keep the scale's marginal but lose its dependence on y), and last the
// sign of the scale's change, whose mean is 0 because the step is reversible and the old and
// new scales are then exchangeable.
std::vector<std::vector<double>> interweave_gaps(const interweave_case& c, int R, double& worst,
                                                 int& accepted) {
  const int N = 30, subject_size = 5;
  const double A = 0.5, mu0 = 0.05;
  fixtures::data_set d;
  d.N = N;
  d.n = N / subject_size;
  d.p = 2;  // the intercept (unused) and the coefficient's covariate
  d.x.resize(2 * N);
  d.rp.resize(N);
  for (int i = 0; i < N; ++i) {
    d.x[2 * i] = 1.0;
    d.x[2 * i + 1] = 0.5 + 0.1 * (i % 7) - 0.3 * (i % 2);
    d.subj_id.push_back(i / subject_size);
  }
  d.ni.assign(d.n, subject_size);
  quorle::data_info di = d.info();
  std::vector<std::vector<double>> gaps(8, std::vector<double>(R));
  worst = 0.0;
  accepted = 0;
  with_rng([&] {
    quorle::RNG gen;
    quorle::coefficient_scale_block block;
    quorle::start_coefficient_scales(block, {A, A});
    quorle::tree_prior_info pi;
    pi.mu0 = mu0;
    std::vector<double> beta(N), y(N), subject_residual(d.n);
    for (int r = 0; r < R; ++r) {
      std::vector<tree> trees = four_trees();
      block.xi.assign(2, 0.0);
      draw_prior(block, pi, trees, A, gen);
      block.xi[1] = block.xi[0];
      std::vector<std::vector<tree*>> leaves;
      for (tree& t : trees) leaves.push_back(leaves_of(t));
      auto coefficient = [&](int i) {
        double b = 0.0;
        for (const auto& l : leaves) b += l[i % l.size()]->mu;
        return b;
      };
      std::vector<double> shared(d.n, 0.0);
      if (c.compound_symmetry)
        for (int s = 0; s < d.n; ++s) shared[s] = gen.normal(0.0, c.sigma * std::sqrt(c.rho));
      const double own = c.compound_symmetry ? c.sigma * std::sqrt(1 - c.rho) : c.sigma;
      std::fill(subject_residual.begin(), subject_residual.end(), 0.0);
      double yy = 0.0;
      for (int i = 0; i < N; ++i) {
        beta[i] = coefficient(i);
        const double e = shared[d.subj_id[i]] + gen.normal(0.0, own);
        y[i] = d.x_at(i, 1) * beta[i] + e;
        d.rp[i] = e;
        subject_residual[d.subj_id[i]] += e;
        yy += y[i] * y[i];
      }
      const double tau_before = pi.tau;
      const double big_y = 3.0;
      const double log_y = std::log(yy / N);
      auto hits = [&](double tau) {
        const double log_tau = std::log(tau);
        return std::vector<double>{static_cast<double>(tau < A),
                                   static_cast<double>(tau < A && yy / N < big_y),
                                   static_cast<double>(tau < 0.3 * A && yy / N < 0.3),
                                   static_cast<double>(tau > 3 * A && yy / N > 10.0),
                                   log_tau,
                                   log_tau * log_tau,
                                   log_tau * log_y};
      };
      const std::vector<double> before = hits(tau_before);
      std::vector<tree*> ptrs;
      for (tree& t : trees) ptrs.push_back(&t);
      quorle::interweave_coefficient_scale(
          block, 1, ptrs, pi, beta.data(), false, di, c.sigma, c.rho, c.compound_symmetry,
          c.compound_symmetry ? subject_residual.data() : nullptr, gen);
      accepted += pi.tau != tau_before;
      const std::vector<double> after = hits(pi.tau);
      for (std::size_t k = 0; k < before.size(); ++k) gaps[k][r] = after[k] - before[k];
      // The step is reversible, so from an exact draw the old and new scales are exchangeable.
      gaps.back()[r] = (pi.tau > tau_before) - (pi.tau < tau_before);
      // The residuals, coefficient values and subject sums follow the new leaves.
      std::vector<double> subject_sum(d.n, 0.0);
      for (int i = 0; i < N; ++i) {
        worst = std::max(worst, std::abs(beta[i] - coefficient(i)));
        worst = std::max(worst, std::abs(d.rp[i] + d.x_at(i, 1) * beta[i] - y[i]));
        subject_sum[d.subj_id[i]] += d.rp[i];
      }
      if (c.compound_symmetry)
        for (int s = 0; s < d.n; ++s)
          worst = std::max(worst, std::abs(subject_sum[s] - subject_residual[s]));
    }
  });
  return gaps;
}

}  // namespace

// The interweaving draw from an exact joint draw of scale, leaves and data: every statistic has
// the same mean after the step as before. Score: the mean paired difference over its standard
// error across 40,000 replicates, bound 5 (a false alarm about once in 3 million per statistic).
// Caught: accepting every proposal without the prior ratio (the scale events, log tau and the
// sign of the change fail), and leaving the errors' correlation out of the compound-symmetry
// quadratic form (the log tau statistics fail, at rho = 0.9 only: at rho = 0.6 and sigma = 0.3
// the change is too small to see in 40,000 replicates).
TEST(CoefficientScales, InterweavingDrawKeepsTheJointDistribution) {
  const std::vector<interweave_case> cases = {
      {false, 0.3, 0.0}, {true, 0.3, 0.6}, {true, 1.0, 0.9}};
  testing_r::set_seed(23);
  for (const auto& c : cases) {
    const int R = 40000;
    double worst = 0.0;
    int accepted = 0;
    const auto gaps = interweave_gaps(c, R, worst, accepted);
    EXPECT_LT(worst, 1e-9) << "compound symmetry " << c.compound_symmetry;
    // The step must actually move the scale (it is accepted whenever the data pin the size).
    EXPECT_GT(accepted, R / 2);
    for (std::size_t k = 0; k < gaps.size(); ++k) {
      double mean = 0.0, sq = 0.0;
      for (double g : gaps[k]) mean += g;
      mean /= R;
      for (double g : gaps[k]) sq += (g - mean) * (g - mean);
      const double se = std::sqrt(sq / (R - 1) / R);
      if (se == 0.0) continue;
      EXPECT_LT(std::abs(mean / se), 5.0) << "compound symmetry " << c.compound_symmetry
                                          << ", event " << k << ": mean gap " << mean;
    }
  }
}
