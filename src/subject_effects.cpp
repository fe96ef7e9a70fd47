// Compound-symmetry errors through each subject's shared error term.
#include "subject_effects.h"

#include <cmath>

#include "diagnostics.h"

namespace quorle {

double within_subject_sd(const error_cs_block& cs) {
  return cs.sigma * std::sqrt(1.0 - cs.rho);
}

void update_subject_effects(error_cs_block& cs, subject_effects_block& fx, data_info& di, RNG& gen,
                            bool tuning) {
  if (static_cast<int>(fx.b.size()) != di.n) fx.b.assign(di.n, 0.0);
  for (int i = 0; i < di.N; ++i) di.rp[i] += fx.b[di.subject_of(i)];
  // (sigma, rho) given the trees alone; this refreshes the subjects' residual sums R_s.
  update_error_cs(cs, di, gen, tuning);
  if (!(cs.rho > 0.0 && cs.rho < 1.0))
    fail("[update_subject_effects]: rho must lie in (0, 1) for the subject terms, not " +
         std::to_string(cs.rho));
  const double within = cs.sigma * cs.sigma * (1.0 - cs.rho);
  const double between = cs.sigma * cs.sigma * cs.rho;
  for (int s = 0; s < di.n; ++s) {
    const double precision = di.ni[s] / within + 1.0 / between;
    const double mean = di.r_sum[s] / within / precision;
    fx.b[s] = mean + gen.normal(0.0, 1.0) / std::sqrt(precision);
  }
  for (int i = 0; i < di.N; ++i) di.rp[i] -= fx.b[di.subject_of(i)];
}

double centre_subject_effects(subject_effects_block& fx, const error_cs_block& cs,
                              const std::vector<tree*>& ensemble, const tree_prior_info& pi,
                              RNG& gen) {
  std::vector<tree*> leaves;
  for (tree* t : ensemble) t->get_bots(leaves);
  const double between = cs.sigma * cs.sigma * cs.rho;
  const double M = static_cast<double>(ensemble.size());
  const double t2 = pi.tau * pi.tau;
  double terms = 0.0, excess = 0.0;
  for (double b : fx.b) terms += b;
  for (const tree* leaf : leaves) excess += leaf->mu - pi.mu0;
  const double A = static_cast<double>(fx.b.size()) / between +
                   static_cast<double>(leaves.size()) / (M * M * t2);
  const double B = terms / between - excess / (M * t2);
  const double d = B / A + gen.normal(0.0, 1.0) / std::sqrt(A);
  for (double& b : fx.b) b -= d;
  for (tree* leaf : leaves) leaf->mu += d / M;
  return d;
}

void draw_errors_given_effects(const error_cs_block& cs, data_info& di, RNG& gen) {
  const double sd = within_subject_sd(cs);
  for (int i = 0; i < di.N; ++i) di.rp[i] = gen.normal(0.0, sd);
}

}  // namespace quorle
