// A binary subject's probability under equicorrelated latent errors, against closed forms:
// log Phi against R's pnorm(log.p = TRUE), and orthant probabilities of equicorrelated normals
// at a linear predictor of 0, P(all m latent values > 0), which for m = 2 is
// 1/4 + asin(rho) / (2 pi) and for m = 3 is 1/8 + 3 asin(rho) / (4 pi).
#include <cmath>
#include <string>
#include <vector>

#include "helpers.h"
#include "subject_probit.h"

using testing_r::r_draws;

TEST(SubjectProbit, LogNormalCdfMatchesR) {
  const std::vector<double> x = {-1e4, -300, -40, -37.5, -36.9, -20, -5, -1, -1e-3, 0,
                                 1e-3,  1,    5,   8,     10,    38, 1e3};
  std::string list = "c(";
  for (std::size_t k = 0; k < x.size(); ++k) list += (k ? ", " : "") + std::to_string(x[k]);
  const std::vector<double> want = r_draws("pnorm(" + list + "), log.p = TRUE)");
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double tol = 1e-13 * std::max(1.0, std::fabs(want[k])) + 1e-300;
    EXPECT_NEAR(quorle::log_normal_cdf(x[k]), want[k], tol) << "x = " << x[k];
  }
}

TEST(SubjectProbit, OrthantProbabilitiesMatchTheirClosedForms) {
  const double pi = 3.14159265358979323846;
  for (double rho : {0.0, 0.05, 0.3, 0.5, 0.8, 0.95, 0.99}) {
    const std::vector<double> zero(3, 0.0), up(3, 1.0);
    const double two = std::log(0.25 + std::asin(rho) / (2 * pi));
    const double three = std::log(0.125 + 3 * std::asin(rho) / (4 * pi));
    EXPECT_NEAR(quorle::log_subject_probability(zero.data(), up.data(), 2, rho), two, 1e-10)
        << "rho " << rho;
    EXPECT_NEAR(quorle::log_subject_probability(zero.data(), up.data(), 3, rho), three, 1e-10)
        << "rho " << rho;
    // Outcomes 1 and 0 at a linear predictor of 0: P(X1 > 0, X2 < 0) = 1/4 - asin(rho) / (2 pi).
    const std::vector<double> mixed = {1.0, -1.0};
    EXPECT_NEAR(quorle::log_subject_probability(zero.data(), mixed.data(), 2, rho),
                std::log(0.25 - std::asin(rho) / (2 * pi)), 1e-10)
        << "rho " << rho;
  }
}

TEST(SubjectProbit, NodeCountsStaySmallAndTheRuleIsFinite) {
  // Fifty outcomes, all 1, with predictors far in either tail: the integrand's mode moves far
  // from 0 and its value underflows without the logarithms. The most nodes are needed when
  // every step lies far below the normal's mass (shift 30): a step of w / 3 = 0.076 at rho 0.95
  // across the +-7.7 standard deviations that the e^-30 cut keeps, about 200 nodes.
  for (double shift : {-30.0, -5.0, 0.0, 5.0, 30.0}) {
    for (double rho : {0.1, 0.5, 0.95}) {
      std::vector<double> eta(50), sign(50, 1.0);
      for (int i = 0; i < 50; ++i) eta[i] = shift + 0.1 * (i % 7);
      int nodes = 0;
      const double value = quorle::log_subject_probability(eta.data(), sign.data(), 50, rho, &nodes);
      EXPECT_TRUE(std::isfinite(value)) << "shift " << shift << " rho " << rho;
      EXPECT_LE(value, 1e-12);  // a probability, up to the rule's error
      EXPECT_LT(nodes, 220) << "shift " << shift << " rho " << rho;
    }
  }
}

TEST(SubjectProbit, InconsistentInputsStop) {
  Rcpp::NumericMatrix eta(2, 3);
  const Rcpp::NumericVector sign = {1, -1, 1}, rho = {0.2, 0.3};
  const Rcpp::IntegerVector subject = {0, 1, 1}, bad = {0, 2, 1};
  EXPECT_NE(testing_r::stop_message([&] {
              quorle::binary_subject_log_lik(eta, sign, bad, rho, 2);
            }).find("subject code out of range"),
            std::string::npos);
  const Rcpp::NumericVector one = {1.0, 0.3};
  EXPECT_NE(testing_r::stop_message([&] {
              quorle::binary_subject_log_lik(eta, sign, subject, one, 2);
            }).find("rho must lie in [0, 1)"),
            std::string::npos);
  const Rcpp::NumericMatrix out = quorle::binary_subject_log_lik(eta, sign, subject, rho, 2);
  EXPECT_EQ(out.nrow(), 2);
  EXPECT_EQ(out.ncol(), 2);
  EXPECT_NEAR(out(0, 0), std::log(0.5), 1e-14);  // one outcome at eta 0
}
