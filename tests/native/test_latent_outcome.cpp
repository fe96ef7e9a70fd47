// The latent step of a binary outcome: truncation, bookkeeping of residuals and subject sums,
// and the contracted use of the generator.
#include <cmath>
#include <string>
#include <vector>

#include "global_updates.h"
#include "helpers.h"
#include "latent_outcome.h"
#include "model_records.h"
#include "rng.h"

namespace quorle {
namespace {

// Two subjects of three observations with room for residuals and subject sums.
struct latent_fixture {
  std::vector<int> subj{0, 0, 0, 1, 1, 1};
  std::vector<int> ni{3, 3};
  std::vector<double> rp = std::vector<double>(6, 0.0);
  std::vector<double> r_sum = std::vector<double>(2, 0.0);
  std::vector<double> r2_sum = std::vector<double>(2, 0.0);
  data_info di;
  latent_fixture() {
    di.N = 6;
    di.n = 2;
    di.subj_id = subj.data();
    di.ni = ni.data();
    di.rp = rp.data();
    di.r_sum = r_sum.data();
    di.r2_sum = r2_sum.data();
  }
};

using testing_r::set_seed;

TEST(LatentOutcome, LatentValuesAgreeWithTheOutcomeAndResidualsFollow) {
  const std::vector<double> y{1, 0, 1, 0, 0, 1};
  const std::vector<double> shift{-3.0, 3.0, 0.0, 0.5, -0.5, 10.0};
  for (double rho : {0.0, 0.6}) {
    latent_fixture f;
    latent_outcome_block block;
    set_seed(7);
    Rcpp::RNGScope scope;
    RNG gen;
    start_latent_outcome(block, y.data(), shift.data(), rho, f.di, gen);
    for (int sweep = 0; sweep < 50; ++sweep) {
      // A fit (target - residual) that moves between sweeps, as the trees' would.
      for (int i = 0; i < 6; ++i) block.target[i] += 0.1 * (i - 2.5);
      update_latent_outcome(block, rho, f.di, gen);
      for (int i = 0; i < 6; ++i) {
        const double u = shift[i] + block.target[i];
        EXPECT_EQ(u > 0.0, y[i] == 1.0) << "rho " << rho << " observation " << i;
      }
      // The residuals are the latent errors; with correlated errors the subject sums add them
      // up.
      if (rho == 0.0) continue;
      EXPECT_NEAR(f.r_sum[0], f.rp[0] + f.rp[1] + f.rp[2], 1e-12);
      EXPECT_NEAR(f.r_sum[1], f.rp[3] + f.rp[4] + f.rp[5], 1e-12);
    }
  }
}

// With rho = 0 each latent error is one draw of the truncated standard normal sampler at
// -shift - fit (y = 1) or its mirror image (y = 0), in observation order: replaying the sampler
// from the same seed gives the same values.
TEST(LatentOutcome, IndependentStepDrawsOneTruncatedNormalPerObservationInOrder) {
  const std::vector<double> y{1, 0, 1};
  const std::vector<double> shift{0.3, -0.2, 2.0};
  std::vector<int> subj{0, 1, 2}, ni{1, 1, 1};
  std::vector<double> rp(3, 0.0), r_sum(3), r2_sum(3);
  data_info di;
  di.N = 3;
  di.n = 3;
  di.subj_id = subj.data();
  di.ni = ni.data();
  di.rp = rp.data();
  di.r_sum = r_sum.data();
  di.r2_sum = r2_sum.data();
  latent_outcome_block block;
  block.y = {1, 0, 1};
  block.shift = shift;
  block.target = {0.5, -0.4, 0.1};  // fit = target - rp = target, since rp = 0
  const std::vector<double> fit = block.target;
  set_seed(11);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    update_latent_outcome(block, 0.0, di, gen);
  }
  set_seed(11);
  Rcpp::RNGScope scope;
  RNG replay;
  for (int i = 0; i < 3; ++i) {
    const double a = -shift[i] - fit[i];
    const double e = y[i] == 1.0 ? replay.fast_lo_trunc_std_norm(a)
                                 : -replay.fast_lo_trunc_std_norm(-a);
    EXPECT_DOUBLE_EQ(rp[i], e);
    EXPECT_DOUBLE_EQ(block.target[i], fit[i] + e);
  }
}

TEST(LatentOutcome, RefusesOutcomesOtherThanZeroAndOne) {
  latent_fixture f;
  latent_outcome_block block;
  const std::vector<double> y{1, 0, 2, 0, 1, 0};
  const std::vector<double> shift(6, 0.0);
  Rcpp::RNGScope scope;
  RNG gen;
  try {
    start_latent_outcome(block, y.data(), shift.data(), 0.0, f.di, gen);
    FAIL() << "an outcome of 2 was accepted";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("observation 3 is 2"), std::string::npos) << e.what();
  }
}

TEST(LatentOutcome, ProbabilitiesAreTheNormalDistributionFunctionOfTheShiftedFit) {
  std::vector<double> fit{-1.0, 0.0, 2.5};
  const std::vector<double> shift{0.0, 0.5, -2.5};
  outcome_probabilities(fit, shift);
  EXPECT_NEAR(fit[0], 0.15865525393145707, 1e-15);
  EXPECT_NEAR(fit[1], 0.69146246127401312, 1e-15);
  EXPECT_DOUBLE_EQ(fit[2], 0.5);
}

// Latent means far out in the tail: an outcome against a shift of 1e300 (or 1e200, beyond the
// range where the bound can be squared) is drawn beyond its bound in one attempt, one with the
// shift on its side in one plain normal; a bound that is infinite against its outcome stops with
// the observation named instead of looping for ever.
TEST(LatentOutcome, FarShiftsAreDrawnAndInfiniteOnesAgainstTheOutcomeStop) {
  std::vector<int> subj{0, 1, 2, 3}, ni{1, 1, 1, 1};
  std::vector<double> rp(4, 0.0), r_sum(4), r2_sum(4);
  data_info di;
  di.N = 4;
  di.n = 4;
  di.subj_id = subj.data();
  di.ni = ni.data();
  di.rp = rp.data();
  di.r_sum = r_sum.data();
  di.r2_sum = r2_sum.data();
  const std::vector<double> y{1, 0, 0, 1};
  const std::vector<double> shift{-1e300, 1e200, -1e300, 0.0};
  latent_outcome_block block;
  set_seed(3);
  {
    Rcpp::RNGScope scope;
    RNG gen;
    start_latent_outcome(block, y.data(), shift.data(), 0.0, di, gen);
  }
  EXPECT_GE(shift[0] + block.target[0], 0.0);
  EXPECT_GE(rp[0], 1e300);
  EXPECT_LE(rp[1], -1e200);
  EXPECT_TRUE(std::isfinite(rp[2]) && std::abs(rp[2]) < 10.0) << rp[2];
  EXPECT_TRUE(std::isfinite(rp[3]) && rp[3] > 0.0) << rp[3];

  // An overflowing fit makes the bound infinite on the outcome's side.
  block.target[3] = -INFINITY;
  rp[3] = 0.0;
  Rcpp::RNGScope scope;
  RNG gen;
  const std::string msg =
      testing_r::stop_message([&] { update_latent_outcome(block, 0.0, di, gen); });
  EXPECT_NE(msg.find("observation 4 is infinite against its outcome"), std::string::npos) << msg;
}

}  // namespace
}  // namespace quorle
