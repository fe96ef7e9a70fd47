// Global parameter updates.
#include "global_updates.h"

#include <Rmath.h>

#include <cmath>

#include "diagnostics.h"

namespace quorle {

// sigma^2 | residuals ~ (nu lambda + RSS) / chi^2_{N + nu}; the subject sums of squares add up
// to the residual sum of squares because every observation belongs to one subject.
void update_sigma_ind(double& sigma, double nu, double lambda, const data_info& di, RNG& gen) {
  double S = nu * lambda;
  for (int s = 0; s < di.n; ++s) S += di.r2_sum[s];
  const double c = gen.chi_square(di.N + nu);
  sigma = std::sqrt(S / c);
}

// As above with the residual sum of squares replaced by sum_s r_s' C_s^-1 r_s, where
// C_s = (1 - rho) I + rho J is subject s's correlation matrix:
// r' C^-1 r = (q - rho r_sum^2 / (1 + (m - 1) rho)) / (1 - rho).
void update_sigma_cs(double& sigma, double rho, double nu, double lambda, const data_info& di,
                     RNG& gen) {
  double S = nu * lambda;
  for (int s = 0; s < di.n; ++s) {
    const double r = di.r_sum[s];
    const double q = di.r2_sum[s];
    const double m = di.ni[s];
    const double a = r * r * rho;
    const double b = (m - 1.0) * rho + 1.0;
    if (!(a / b < q) && !std::isnan(a / b) && !std::isnan(q)) {
      print_line("[update_sigma_cs]: something is fishy");
      print_line("  subj_ix = ", s, " r_sum = ", r, " r2_sum = ", q);
      print_line("  first term = ", q);
      print_line("  second term = ", a / b);
    }
    S += q / (1.0 - rho) - a / ((1.0 - rho) * b);
  }
  const double c = gen.chi_square(di.N + nu);
  sigma = std::sqrt(S / c);
}

// log p(logit t | sigma, residuals) up to a constant: the Jacobian log t + log(1 - t) of the
// logit transform under the uniform prior, and per subject the normal log density of its
// residuals, -0.5 log|C_s(t)| - r' C_s(t)^-1 r / (2 sigma^2), with
// |C_s(t)| = (1 - t)^(m - 1) (1 + (m - 1) t).
double rho_log_target(double t, double sigma, const data_info& di) {
  double target = std::log(t) + std::log(1.0 - t);
  for (int s = 0; s < di.n; ++s) {
    const double r = di.r_sum[s];
    const double q = di.r2_sum[s];
    const double m = di.ni[s];
    target += (-0.5 / (sigma * sigma)) *
              (q / (1.0 - t) - r * r * t / (((m - 1.0) * t + 1.0) * (1.0 - t)));
    target -= 0.5 * ((m - 1.0) * std::log(1.0 - t) + std::log(1.0 + (m - 1.0) * t));
  }
  return target;
}

void update_rho(double& rho, double sigma, const data_info& di, RNG& gen) {
  const double x = rho;
  const double z = gen.normal(0.0, 0.1);
  const double y = 1.0 / (1.0 + std::exp(-(std::log(x / (1.0 - x)) + z)));
  const double log_ratio = rho_log_target(y, sigma, di) - rho_log_target(x, sigma, di);
  if (gen.log_uniform() <= log_ratio) rho = y;
}

void update_theta_u(std::vector<double>& theta, double& u, const std::vector<int>& var_count,
                    int R, double a_u, double b_u, RNG& gen) {
  if (static_cast<int>(theta.size()) != R) {
    print_line("theta has size ", theta.size(), "  R = ", R);
    fail("theta must have size R!");
  }
  const double alpha_u = u / (1.0 - u);
  std::vector<double> g(R);
  double total = 0.0;
  for (int k = 0; k < R; ++k) {
    g[k] = gen.gamma(var_count[k] + alpha_u, 1.0);
    total += g[k];
  }
  double S = 0.0;
  for (int k = 0; k < R; ++k) {
    theta[k] = g[k] / total;
    S += std::log(theta[k]);
  }
  // Independence proposal from u's prior: the prior cancels against the proposal density, so
  // the ratio is that of the Dirichlet densities of the new theta under the two concentrations.
  const double u_new = gen.beta(a_u, b_u);
  const double alpha_new = u_new / (1.0 - u_new);
  const double D = (std::lgamma(R * alpha_new) - R * std::lgamma(alpha_new) + alpha_new * S) -
                   (std::lgamma(R * alpha_u) - R * std::lgamma(alpha_u) + alpha_u * S);
  if (gen.log_uniform() <= D) u = u_new;
}

}  // namespace quorle
