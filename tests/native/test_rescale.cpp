#include "helpers.h"
#include "rescale.h"

using quorle::rescale_beta;
using quorle::rescale_beta_mean;

TEST(Rescale, InterceptIsBuiltInTheDocumentedOrder) {
  // Two coefficients, one observation: b0 = ((y_sd * B0) + y_mean) - ((y_sd / x_sd) * x_mean) * B1.
  arma::mat B = {{0.1, 0.7}};
  Rcpp::NumericVector xm = {0.0, 0.3}, xs = {1.0, 0.9};
  arma::mat out = rescale_beta_mean(B, 1.1, 0.7, xm, xs);
  double b0 = 0.7 * 0.1;
  b0 = b0 + 1.1;
  b0 = b0 - ((0.7 / 0.9) * 0.3) * 0.7;
  EXPECT_EQ(out(0, 0), b0);
  EXPECT_EQ(out(0, 1), (0.7 / 0.9) * 0.7);
}

TEST(Rescale, CubeAndMatrixAgreeSliceBySlice) {
  arma::cube B(3, 2, 3);
  for (arma::uword i = 0; i < B.n_elem; ++i) B(i) = std::sin(1.0 + i);
  Rcpp::NumericVector xm = {0.0, 0.5, -1.5}, xs = {1.0, 2.0, 0.25};
  arma::cube draws = rescale_beta(B, 0.4, 1.7, xm, xs);
  for (arma::uword c = 0; c < B.n_cols; ++c) {
    arma::mat slice_means(B.n_rows, B.n_slices);
    for (arma::uword k = 0; k < B.n_slices; ++k) slice_means.col(k) = B.slice(k).col(c);
    arma::mat out = rescale_beta_mean(slice_means, 0.4, 1.7, xm, xs);
    for (arma::uword k = 0; k < B.n_slices; ++k)
      for (arma::uword r = 0; r < B.n_rows; ++r) EXPECT_EQ(out(r, k), draws(r, c, k));
  }
}

TEST(Rescale, ShortScaleVectorsStopWithTheArgumentName) {
  arma::mat B(2, 3, arma::fill::ones);
  Rcpp::NumericVector ok = {0.0, 1.0, 1.0}, short_one = {0.0, 1.0};
  EXPECT_NE(testing_r::stop_message([&] { rescale_beta_mean(B, 0, 1, short_one, ok); })
                .find("x_mean"),
            std::string::npos);
  EXPECT_NE(testing_r::stop_message([&] { rescale_beta_mean(B, 0, 1, ok, short_one); })
                .find("x_sd"),
            std::string::npos);
}
