// Global parameter updates.
#include "global_updates.h"

#include <Rmath.h>

#include <algorithm>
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

void update_sigma_ind_rows(double& sigma, double nu, double lambda, const data_info& di,
                           RNG& gen) {
  double S = nu * lambda;
  for (int i = 0; i < di.N; ++i) S += di.rp[i] * di.rp[i];
  const double c = gen.chi_square(di.N + nu);
  sigma = std::sqrt(S / c);
}

// As above with the residual sum of squares replaced by sum_s r_s' C_s^-1 r_s, where
// C_s = (1 - rho) I + rho J is subject s's correlation matrix:
// r' C^-1 r = (q - rho r_sum^2 / (1 + (m - 1) rho)) / (1 - rho).
void update_sigma_cs(double& sigma, double rho, double nu, double lambda, const data_info& di,
                     RNG& gen) {
  double S = nu * lambda;
  // Overflowing residuals make every subject fishy at once: the first is shown, the rest counted.
  int fishy = 0;
  for (int s = 0; s < di.n; ++s) {
    const double r = di.r_sum[s];
    const double q = di.r2_sum[s];
    const double m = di.ni[s];
    const double a = r * r * rho;
    const double b = (m - 1.0) * rho + 1.0;
    if (!(a / b < q) && !std::isnan(a / b) && !std::isnan(q) && fishy++ == 0) {
      print_line("[update_sigma_cs]: something is fishy");
      print_line("  subj_ix = ", s, " r_sum = ", r, " r2_sum = ", q);
      print_line("  first term = ", q);
      print_line("  second term = ", a / b);
    }
    S += q / (1.0 - rho) - a / ((1.0 - rho) * b);
  }
  if (fishy > 1) print_line("  (", fishy - 1, " more subjects like it not shown)");
  const double c = gen.chi_square(di.N + nu);
  sigma = std::sqrt(S / c);
}

// log p(logit((t - lower) / (1 - lower)) | sigma, residuals) up to a constant: the Jacobian
// log(t - lower) + log(1 - t) of the transform under the uniform prior (less a constant), and
// per subject the normal log density of its residuals, -0.5 log|C_s(t)| - r' C_s(t)^-1 r /
// (2 sigma^2), with |C_s(t)| = (1 - t)^(m - 1) (1 + (m - 1) t), positive for t > lower.
double rho_log_target(double t, double sigma, const data_info& di, double lower) {
  double target = std::log(t - lower) + std::log(1.0 - t);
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

namespace {

// One random-walk Metropolis step on logit((rho - lower) / (1 - lower)). The proposal is
// symmetric on that scale, so the ratio is the ratio of the targets, which are densities on it
// (they carry the Jacobian (t - lower)(1 - t) of the transform, up to a constant).
template <typename Target>
bool logit_walk_step(double& rho, double step, const Target& log_target, RNG& gen,
                     double lower) {
  const double x = (rho - lower) / (1.0 - lower);
  const double z = gen.normal(0.0, step);
  const double y = lower + (1.0 - lower) / (1.0 + std::exp(-(std::log(x / (1.0 - x)) + z)));
  const double log_ratio = log_target(y) - log_target(rho);
  if (gen.log_uniform() <= log_ratio) {
    rho = y;
    return true;
  }
  return false;
}

}  // namespace

void update_rho(double& rho, double sigma, const data_info& di, RNG& gen) {
  update_rho(rho, sigma, di, gen, 0.1);
}

bool update_rho(double& rho, double sigma, const data_info& di, RNG& gen, double step,
                double lower) {
  return logit_walk_step(
      rho, step, [&](double t) { return rho_log_target(t, sigma, di, lower); }, gen, lower);
}

cs_residual_forms residual_forms_cs(double t, const data_info& di) {
  cs_residual_forms out;
  for (int s = 0; s < di.n; ++s) {
    const double r = di.r_sum[s];
    const double q = di.r2_sum[s];
    const double m = di.ni[s];
    const double b = (m - 1.0) * t + 1.0;
    out.quad += (q - r * r * t / b) / (1.0 - t);
    out.log_det += (m - 1.0) * std::log(1.0 - t) + std::log(b);
  }
  return out;
}

// With r the residuals, p(r | sigma, t) = (2 pi sigma^2)^(-N/2) |C(t)|^(-1/2)
// exp(-quad(t) / (2 sigma^2)) and p(sigma^2) proportional to
// (sigma^2)^(-nu/2 - 1) exp(-nu lambda / (2 sigma^2)). Integrating sigma^2 out gives
// Gamma((N + nu) / 2) ((nu lambda + quad(t)) / 2)^(-(N + nu) / 2) |C(t)|^(-1/2), whose t-free
// factors drop out of every ratio. The uniform prior of t adds nothing; log t + log(1 - t) is
// the Jacobian of t -> logit(t).
double rho_log_marginal(double t, double nu, double lambda, const data_info& di,
                        double lower) {
  const cs_residual_forms f = residual_forms_cs(t, di);
  return std::log(t - lower) + std::log(1.0 - t) - 0.5 * f.log_det -
         0.5 * (di.N + nu) * std::log(nu * lambda + f.quad);
}

void tune_rho_step(rho_walk_state& walk, bool accepted, double target) {
  ++walk.adapted;
  const double gain = 1.0 / std::pow(walk.adapted, 0.6);
  const double log_step = std::log(walk.step) + gain * ((accepted ? 1.0 : 0.0) - target);
  // Keep the step within a range where the walk can still move and rounding cannot freeze it.
  walk.step = std::exp(std::min(std::max(log_step, std::log(1e-3)), std::log(10.0)));
}

void record_rho_step(rho_walk_state& walk, bool accepted, const error_update_settings& settings,
                     bool tuning) {
  if (tuning && settings.adapt_rho_step) {
    tune_rho_step(walk, accepted, settings.rho_accept_target);
  } else if (!tuning) {
    ++walk.proposed;
    walk.accepted += accepted;
  }
}

void refresh_subject_sums(data_info& di) {
  if (di.r_sum) {
    std::fill(di.r_sum, di.r_sum + di.n, 0.0);
    for (int i = 0; i < di.N; ++i) di.r_sum[di.subject_of(i)] += di.rp[i];
  }
  if (di.r2_sum) {
    std::fill(di.r2_sum, di.r2_sum + di.n, 0.0);
    for (int i = 0; i < di.N; ++i) di.r2_sum[di.subject_of(i)] += di.rp[i] * di.rp[i];
  }
}

// The joint update draws logit(rho) by random-walk steps that target its density with sigma
// integrated out (rho_log_marginal), then sigma from its full conditional given the new rho.
// The pair then comes from a kernel that leaves p(sigma, rho | r) = p(rho | r) p(sigma | rho, r)
// invariant: the steps keep p(rho | r) and the exact draw of sigma restores the conditional,
// whatever sigma was. Sigma's old value is never used, so the two cannot hold each other back
// along the ridge where sigma^2 (1 - rho), the within-subject variance, is nearly fixed.
void update_sigma_rho(double& sigma, double& rho, double nu, double lambda, const data_info& di,
                      RNG& gen, const error_update_settings& settings, rho_walk_state& walk,
                      bool tuning) {
  auto record = [&](bool accepted) { record_rho_step(walk, accepted, settings, tuning); };
  // Each step passes over every subject, and there may be many steps: a user must still be able
  // to stop the fit within them.
  interrupt_clock clock;
  if (settings.joint_sigma_rho) {
    auto target = [&](double t) { return rho_log_marginal(t, nu, lambda, di, settings.rho_lower); };
    for (int k = 0; k < settings.rho_steps; ++k) {
      clock.poll();
      record(logit_walk_step(rho, walk.step, target, gen, settings.rho_lower));
    }
    update_sigma_cs(sigma, rho, nu, lambda, di, gen);
  } else {
    update_sigma_cs(sigma, rho, nu, lambda, di, gen);
    for (int k = 0; k < settings.rho_steps; ++k) {
      clock.poll();
      record(update_rho(rho, sigma, di, gen, walk.step, settings.rho_lower));
    }
  }
}

// The compound-symmetry errors of a subject are a shared N(0, sigma^2 rho) term plus
// independent N(0, sigma^2 (1 - rho)) terms: covariance sigma^2 ((1 - rho) I + rho J). A
// negative rho has no shared term; then e = sigma (sqrt(1 - rho) z + a (1'z) 1) with z
// standard normal and a = (sqrt(1 + (m - 1) rho) - sqrt(1 - rho)) / m has that covariance
// (a^2 m + 2 a sqrt(1 - rho) = rho).
void draw_errors(double sigma, double rho, data_info& di, RNG& gen) {
  if (rho < 0.0) {
    std::vector<double> z(di.N), total(di.n, 0.0);
    for (int i = 0; i < di.N; ++i) {
      z[i] = gen.normal(0.0, 1.0);
      total[di.subj_id[i]] += z[i];
    }
    for (int i = 0; i < di.N; ++i) {
      const int s = di.subj_id[i];
      const double m = di.ni[s];
      const double a = (std::sqrt(1.0 + (m - 1.0) * rho) - std::sqrt(1.0 - rho)) / m;
      di.rp[i] = sigma * (std::sqrt(1.0 - rho) * z[i] + a * total[s]);
    }
  } else {
    std::vector<double> shared(di.n);
    for (int s = 0; s < di.n; ++s) shared[s] = gen.normal(0.0, sigma * std::sqrt(rho));
    const double own_sd = sigma * std::sqrt(1.0 - rho);
    for (int i = 0; i < di.N; ++i) di.rp[i] = shared[di.subject_of(i)] + gen.normal(0.0, own_sd);
  }
  refresh_subject_sums(di);
}

void update_theta_u(std::vector<double>& theta, double& u, const std::vector<int>& var_count, int R,
                    double a_u, double b_u, RNG& gen) {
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
