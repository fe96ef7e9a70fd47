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

// Also returns, through `spread` (p entries, may be null), the standard deviation over the
// observations of each transformed coefficient in this draw, by Welford's update over i.
void record_moments(pointwise_moments& m, const draw_summaries& s, int d,
                    const coefficient_columns& beta, const std::vector<double>& fit,
                    double* spread) {
  const int p = s.p;
  const double count = d + 1.0;
  std::vector<double> g(p);
  std::vector<double> over_mean(p, 0.0), over_ssd(p, 0.0);
  for (int i = 0; i < m.N; ++i) {
    for (int r = 0; r < p; ++r) {
      double v = 0.0;
      for (int c = 0; c < p; ++c)
        v += s.transform[r + static_cast<std::size_t>(p) * c] * beta.at(i, c);
      g[r] = v;
    }
    for (int r = 0; r < p; ++r) {
      double& mean = m.beta_mean[static_cast<std::size_t>(i) * p + r];
      const double delta = g[r] - mean;
      mean += delta / count;
      m.beta_ssd[i + static_cast<R_xlen_t>(m.N) * r] += delta * (g[r] - mean);
      const double over_delta = g[r] - over_mean[r];
      over_mean[r] += over_delta / (i + 1.0);
      over_ssd[r] += over_delta * (g[r] - over_mean[r]);
    }
    const double delta = fit[i] - m.fit_mean[i];
    m.fit_mean[i] += delta / count;
    m.fit_ssd[i] += delta * (fit[i] - m.fit_mean[i]);
  }
  if (spread == nullptr) return;
  for (int r = 0; r < p; ++r) spread[r] = m.N > 1 ? std::sqrt(over_ssd[r] / (m.N - 1.0)) : 0.0;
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
    double sum = 0.0;
    for (int i = 0; i < N; ++i) sum += beta_train.at(i, j);
    s.coef_average[d + nd * j] = sum / N;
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
