// Per-draw summaries of the R interface's fits. Pointwise moments use Welford's update (the
// running mean and the sum of squared deviations from it), which keeps the variance accurate
// when it is small against the mean, as it is for coefficients that the data pin down.
#include "draw_summaries.h"

#include <cmath>
#include <string>

#include "diagnostics.h"

namespace quorle {

namespace {

void start_moments(pointwise_moments& m, int N, int p) {
  m.N = N;
  m.beta_mean.assign(checked_size({N, p}, "the coefficient means (observations x coefficients)"),
                     0.0);
  m.fit_mean.assign(N, 0.0);
  m.beta_ssd = zero_array({N, p});
  m.fit_ssd = zero_array({N, 1});
}

// Also fills `spread` (p entries, may be null) with the standard deviation over the
// observations of each transformed coefficient in this draw. It sums the deviations from the
// first observation's value and their squares: each observation's terms are independent of the
// previous ones' (no chain of divisions as in a running mean), a coefficient that is constant
// over the data gets exactly 0, and the shift, one of the values, keeps the difference of the
// two sums accurate.
void record_moments(pointwise_moments& m, const draw_summaries& s, int d,
                    const coefficient_columns& beta, const std::vector<double>& fit,
                    double* spread) {
  const int p = s.p, N = m.N;
  const double inv_count = 1.0 / (d + 1.0);
  // One transformed coefficient at a time, every running total a local.
  for (int r = 0; r < p; ++r) {
    const double* row = s.transform.data() + r;  // transform[r, c] at row[p * c]
    double* mean = m.beta_mean.data() + r;       // observation i at mean[p * i]
    double* ssd = REAL(m.beta_ssd) + static_cast<std::size_t>(N) * r;
    double shift = 0.0, over_sum = 0.0, over_sq = 0.0;
    for (int i = 0; i < N; ++i) {
      double g = 0.0;
      for (int c = 0; c < p; ++c) g += row[static_cast<std::size_t>(p) * c] * beta.at(i, c);
      double& mu = mean[static_cast<std::size_t>(p) * i];
      const double delta = g - mu;
      mu += delta * inv_count;
      ssd[i] += delta * (g - mu);
      if (i == 0) shift = g;
      const double from_first = g - shift;
      over_sum += from_first;
      over_sq += from_first * from_first;
    }
    if (spread != nullptr) {
      const double sq = over_sq - over_sum * over_sum / N;
      spread[r] = N > 1 && sq > 0.0 ? std::sqrt(sq / (N - 1.0)) : 0.0;
    }
  }
  double* fit_mean = m.fit_mean.data();
  double* fit_ssd = REAL(m.fit_ssd);
  for (int i = 0; i < N; ++i) {
    const double delta = fit[i] - fit_mean[i];
    fit_mean[i] += delta * inv_count;
    fit_ssd[i] += delta * (fit[i] - fit_mean[i]);
  }
}

}  // namespace

void start_draw_summaries(draw_summaries& s, int nd, int p, int N, int N_test,
                          const std::vector<int>& monitor_rows,
                          const std::vector<double>& transform) {
  s.p = p;
  s.nd = nd;
  for (int row : monitor_rows)
    if (row < 0 || row >= N)
      fail("monitor_rows must be 0-based training rows below " + std::to_string(N) +
           ", but holds " + std::to_string(row));
  s.monitor_rows = monitor_rows;
  if (transform.empty()) {
    s.transform.assign(checked_size({p, p}, "the moment transform (coefficients x coefficients)"),
                       0.0);
    for (int j = 0; j < p; ++j) s.transform[j + static_cast<std::size_t>(p) * j] = 1.0;
  } else {
    if (static_cast<R_xlen_t>(transform.size()) !=
        checked_size({p, p}, "the moment transform (coefficients x coefficients)"))
      fail("moment_transform must be a " + std::to_string(p) + " x " + std::to_string(p) +
           " matrix (one row and column per coefficient)");
    for (double v : transform)
      if (!std::isfinite(v)) fail("moment_transform must hold finite numbers");
    s.transform = transform;
  }
  s.coef_average = zero_array({nd, p});
  s.coef_spread = zero_array({nd, p});
  s.monitor_fit = zero_array({nd, static_cast<R_xlen_t>(monitor_rows.size())});
  start_moments(s.train, N, p);
  start_moments(s.test, N_test, p);
}

void record_draw_summaries(draw_summaries& s, int d, const coefficient_columns& beta_train,
                           const std::vector<double>& fit_train,
                           const coefficient_columns& beta_test,
                           const std::vector<double>& fit_test) {
  const int p = s.p, N = s.train.N;
  const R_xlen_t nd = s.nd;
  for (int j = 0; j < p; ++j) {
    // Four running sums, so that the additions need not wait for each other.
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    int i = 0;
    for (; i + 4 <= N; i += 4)
      for (int k = 0; k < 4; ++k) sum[k] += beta_train.at(i + k, j);
    for (; i < N; ++i) sum[0] += beta_train.at(i, j);
    s.coef_average[d + nd * j] = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / N;
  }
  for (std::size_t r = 0; r < s.monitor_rows.size(); ++r)
    s.monitor_fit[d + nd * static_cast<R_xlen_t>(r)] = fit_train[s.monitor_rows[r]];
  std::vector<double> spread(p);
  record_moments(s.train, s, d, beta_train, fit_train, spread.data());
  for (int j = 0; j < p; ++j) s.coef_spread[d + nd * j] = spread[j];
  if (s.test.N > 0) record_moments(s.test, s, d, beta_test, fit_test, nullptr);
}

void append_draw_summaries(std::vector<std::pair<const char*, SEXP>>& out,
                           const draw_summaries& s) {
  out.emplace_back("coef_average", s.coef_average);
  out.emplace_back("coef_spread", s.coef_spread);
  out.emplace_back("monitor_fit", s.monitor_fit);
  out.emplace_back("beta_train_ssd", s.train.beta_ssd);
  out.emplace_back("fit_train_ssd", s.train.fit_ssd);
  if (s.test.N > 0) {
    out.emplace_back("beta_test_ssd", s.test.beta_ssd);
    out.emplace_back("fit_test_ssd", s.test.fit_ssd);
  }
}

}  // namespace quorle
