/*
 * Checks the conversion of coefficients from the standardised scale to the original one, for a
 * cube of draws (one slice per coefficient) and for a matrix of means (one column per
 * coefficient). The matrix form is pinned to hand arithmetic first, then the cube form is compared
 * with it. The remaining tests cover scale vectors that are too short, empty blocks and input
 * without an intercept.
 */
#include "helpers.h"
#include "rescale.h"

using quorle::rescale_beta;
using quorle::rescale_beta_mean;

TEST(Rescale, InterceptIsBuiltInTheDocumentedOrder) {
  // Two coefficients, one observation: b0 = ((y_sd * B0) + y_mean) - ((y_sd / x_sd) * x_mean) * B1.
  arma::mat B = {{0.1, 0.7}};
  Rcpp::NumericVector xm = {0.0, 0.3}, xs = {1.0, 0.9};
  arma::mat out = rescale_beta_mean(B, 1.1, 0.7, xm, xs);
  // Built in separate steps because EXPECT_EQ allows no rounding difference, and another grouping
  // could change the last bit. Here 0.07 + 1.1 = 1.17, less about 0.1633, gives about 1.0067.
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
    // Column c of every slice is gathered so that coefficient k lands in column k, the layout the
    // matrix form takes.
    for (arma::uword k = 0; k < B.n_slices; ++k) slice_means.col(k) = B.slice(k).col(c);
    arma::mat out = rescale_beta_mean(slice_means, 0.4, 1.7, xm, xs);
    for (arma::uword k = 0; k < B.n_slices; ++k)
      for (arma::uword r = 0; r < B.n_rows; ++r) EXPECT_EQ(out(r, k), draws(r, c, k));
  }
}

TEST(Rescale, ShortScaleVectorsStopWithTheArgumentName) {
  arma::mat B(2, 3, arma::fill::ones);
  // Three coefficients need three entries, so exactly one argument is too short in each call.
  Rcpp::NumericVector ok = {0.0, 1.0, 1.0}, short_one = {0.0, 1.0};
  EXPECT_NE(testing_r::stop_message([&] { rescale_beta_mean(B, 0, 1, short_one, ok); })
                .find("x_mean"),
            std::string::npos);
  EXPECT_NE(testing_r::stop_message([&] { rescale_beta_mean(B, 0, 1, ok, short_one); })
                .find("x_sd"),
            std::string::npos);
}

TEST(Rescale, EmptyBlocksGiveZeroSizedResultsOfTheSameShape) {
  // Armadillo's views of an empty block point at no memory; the result must be built without
  // them (a sanitizer reports the null reference otherwise).
  Rcpp::NumericVector xm = {0.0, 1.0, 2.0}, xs = {1.0, 1.0, 1.0};
  struct shape {
    arma::uword rows, cols, p;
  };
  // p stays at least 1, as zero coefficients is an error; the three-entry vectors may be longer
  // than p.
  for (const shape& s : std::vector<shape>{{0, 5, 3}, {4, 0, 2}, {0, 0, 1}}) {
    const arma::cube draws = rescale_beta(arma::cube(s.rows, s.cols, s.p), 1.0, 2.0, xm, xs);
    EXPECT_EQ(draws.n_rows, s.rows);
    EXPECT_EQ(draws.n_cols, s.cols);
    EXPECT_EQ(draws.n_slices, s.p);
    const arma::mat means = rescale_beta_mean(arma::mat(s.rows, s.p), 1.0, 2.0, xm, xs);
    EXPECT_EQ(means.n_rows, s.rows);
    EXPECT_EQ(means.n_cols, s.p);
  }
}

TEST(Rescale, InputWithoutCoefficientsStopsWithTheArgumentName) {
  // Zero entries match zero coefficients, so vector length cannot be what triggers the stop.
  Rcpp::NumericVector none(0);
  EXPECT_EQ(testing_r::stop_message([&] { rescale_beta(arma::cube(2, 2, 0), 0, 1, none, none); }),
            "beta_draws must hold at least one coefficient (the intercept) in its slices, but "
            "has none");
  EXPECT_EQ(testing_r::stop_message([&] { rescale_beta_mean(arma::mat(0, 0), 0, 1, none, none); }),
            "beta_mean must hold at least one coefficient (the intercept) in its columns, but "
            "has none");
}
