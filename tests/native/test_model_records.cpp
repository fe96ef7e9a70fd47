// The two plain records: their defaults (a testing record without testing data is a default
// one) and data_info's row pointers into the observation-major modifier storage.
#include <type_traits>
#include <vector>

#include "helpers.h"
#include "model_records.h"

using quorle::data_info;
using quorle::tree_prior_info;

TEST(ModelRecords, FreshTreePriorInfoHasTheDocumentedDefaults) {
  const tree_prior_info prior;
  EXPECT_EQ(prior.alpha, 0.95);
  EXPECT_EQ(prior.beta, 2.0);
  EXPECT_EQ(prior.prob_grow, 0.5);
  EXPECT_EQ(prior.tau, 1.0);
  EXPECT_EQ(prior.mu0, 0.0);
  EXPECT_EQ(prior.graph_cut_type, 0);
  EXPECT_FALSE(prior.rc_split);
  EXPECT_EQ(prior.theta, nullptr);
  EXPECT_EQ(prior.var_count, nullptr);
  EXPECT_EQ(prior.unif_cuts, nullptr);
  EXPECT_EQ(prior.cutpoints, nullptr);
  EXPECT_EQ(prior.cat_levels, nullptr);
  EXPECT_EQ(prior.edges, nullptr);
  EXPECT_EQ(prior.K, nullptr);
  EXPECT_EQ(prior.graph_split, nullptr);
  EXPECT_EQ(prior.prob_rc, nullptr);
  EXPECT_EQ(prior.theta_rc, nullptr);
}

TEST(ModelRecords, FreshDataInfoIsAllZeroAndNull) {
  // This is the testing record of a fit without testing data.
  const data_info data;
  EXPECT_EQ(data.N, 0);
  EXPECT_EQ(data.n, 0);
  EXPECT_EQ(data.p, 0);
  EXPECT_EQ(data.R, 0);
  EXPECT_EQ(data.R_cont, 0);
  EXPECT_EQ(data.R_cat, 0);
  EXPECT_EQ(data.subj_id, nullptr);
  EXPECT_EQ(data.ni, nullptr);
  EXPECT_EQ(data.x, nullptr);
  EXPECT_EQ(data.z_cont, nullptr);
  EXPECT_EQ(data.z_cat, nullptr);
  EXPECT_EQ(data.rp, nullptr);
  EXPECT_EQ(data.r_sum, nullptr);
  EXPECT_EQ(data.r2_sum, nullptr);
  EXPECT_EQ(data.z_cont_row(0), nullptr);
  EXPECT_EQ(data.z_cat_row(0), nullptr);
}

TEST(ModelRecords, RecordsOwnNothingAndAreCheapToCopy) {
  EXPECT_TRUE(std::is_trivially_copyable_v<data_info>);
  EXPECT_TRUE(std::is_trivially_copyable_v<tree_prior_info>);
  EXPECT_TRUE(std::is_trivially_destructible_v<data_info>);
  EXPECT_TRUE(std::is_trivially_destructible_v<tree_prior_info>);
}

TEST(ModelRecords, RowPointersReachEveryModifierOfAnObservation) {
  // Three observations, two continuous and three categorical modifiers, stored one column per
  // observation as R hands them over: modifier k of observation i at k + R * i.
  Rcpp::NumericMatrix z_cont(2, 3);
  Rcpp::IntegerMatrix z_cat(3, 3);
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 2; ++k) z_cont(k, i) = 10.0 * i + k;
    for (int k = 0; k < 3; ++k) z_cat(k, i) = 100 * i + k;
  }
  data_info data;
  data.N = 3;
  data.R_cont = 2;
  data.R_cat = 3;
  data.R = 5;
  data.z_cont = z_cont.begin();
  data.z_cat = z_cat.begin();
  for (int i = 0; i < 3; ++i) {
    const double* cont = data.z_cont_row(i);
    const int* cat = data.z_cat_row(i);
    ASSERT_NE(cont, nullptr);
    ASSERT_NE(cat, nullptr);
    for (int k = 0; k < 2; ++k) EXPECT_EQ(cont[k], z_cont(k, i)) << i << "," << k;
    for (int k = 0; k < 3; ++k) EXPECT_EQ(cat[k], z_cat(k, i)) << i << "," << k;
  }
  // Without categorical modifiers there is no categorical row, whatever the index.
  data.z_cat = nullptr;
  data.R_cat = 0;
  EXPECT_EQ(data.z_cat_row(2), nullptr);
  EXPECT_EQ(data.z_cont_row(2), z_cont.begin() + 4);
}
