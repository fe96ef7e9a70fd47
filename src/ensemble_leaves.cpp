// The ensemble's leaves as one regression: with r the residual without the ensemble, B the
// N x L matrix whose row i holds x_ij at the M leaves observation i reaches (one per tree) and
// mu ~ N(mu0, tau^2 I), the posterior of mu is normal with precision
//   P = I / tau^2 + B'B / sigma^2   and   P mu_hat = Theta = mu0 / tau^2 + B'r / sigma^2,
// and integrating mu out gives
//   log p(r | tau) = -L log tau - log|P| / 2 + Theta' P^-1 Theta / 2 - L mu0^2 / (2 tau^2) + c.
// B'B and B'r are summed once per call (each observation adds to M^2 and M entries); each
// value of tau then costs one Cholesky factorisation of P.
#include "ensemble_leaves.h"

#include <RcppArmadillo.h>

#include <cmath>
#include <vector>

#include "chain_state.h"
#include "diagnostics.h"

namespace quorle {

namespace {

struct ensemble_posterior {
  arma::mat P;
  arma::vec Theta;
  double log_marginal = 0.0;
  bool ok = true;
};

void posterior_at(double tau, double sigma, const arma::mat& G, const arma::vec& h, double mu0,
                  ensemble_posterior& out) {
  const double L = static_cast<double>(h.n_elem);
  const double inv_tau2 = 1.0 / (tau * tau), inv_var = 1.0 / (sigma * sigma);
  out.P = G * inv_var;
  out.P.diag() += inv_tau2;
  out.Theta = h * inv_var + mu0 * inv_tau2;
  arma::mat U;
  out.ok = arma::chol(U, out.P);
  if (!out.ok) return;
  const arma::vec w = arma::solve(arma::trimatl(U.t()), out.Theta);
  out.log_marginal = -L * std::log(tau) - arma::sum(arma::log(U.diag())) + 0.5 * arma::dot(w, w) -
                     0.5 * L * mu0 * mu0 * inv_tau2;
}

}  // namespace

void redraw_ensemble(const std::vector<tree_state*>& trees, int j, double sigma, data_info& di,
                     tree_prior_info& pi, bool unit_x, const double* xi, int scale_steps,
                     ensemble_scale_walk& walk, double* beta, RNG& gen) {
  const int N = di.N;
  const std::size_t M = trees.size();
  // Global leaf numbers: tree m's slot k is leaf offset[m] + position of k among its leaves.
  std::vector<std::size_t> offset(M + 1, 0);
  std::vector<std::vector<int>> leaf_of_slot(M);
  std::vector<std::vector<int>> ids(M);
  for (std::size_t m = 0; m < M; ++m) {
    const tree_state& ts = *trees[m];
    std::vector<int> by_id;
    ts.slots.by_id(by_id);
    leaf_of_slot[m].assign(ts.slots.nid.size(), -1);
    for (std::size_t k = 0; k < by_id.size(); ++k) {
      leaf_of_slot[m][by_id[k]] = static_cast<int>(offset[m] + k);
      ids[m].push_back(ts.slots.nid[by_id[k]]);
    }
    offset[m + 1] = offset[m] + by_id.size();
  }
  const std::size_t L = offset[M];
  std::vector<double> mu(L);
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t k = 0; k < ids[m].size(); ++k)
      mu[offset[m] + k] = trees[m]->t.get_ptr(ids[m][k])->mu;

  // The residual without the ensemble, and B'B, B'r.
  arma::mat G(L, L, arma::fill::zeros);
  arma::vec h(L, arma::fill::zeros);
  std::vector<int> at(M);
  for (int i = 0; i < N; ++i) {
    const double x = unit_x ? 1.0 : di.x_at(i, j);
    double f = 0.0;
    for (std::size_t m = 0; m < M; ++m) {
      at[m] = leaf_of_slot[m][trees[m]->train[i]];
      f += mu[at[m]];
    }
    di.rp[i] += x * f;
    const double xx = x * x, xr = x * di.rp[i];
    for (std::size_t a = 0; a < M; ++a) {
      h(at[a]) += xr;
      for (std::size_t b = 0; b < M; ++b) G(at[a], at[b]) += xx;
    }
  }

  ensemble_posterior current;
  posterior_at(pi.tau, sigma, G, h, pi.mu0, current);
  if (!current.ok)
    fail("[redraw_ensemble]: the leaves' posterior precision is not positive definite");
  if (xi) {
    // Random walk on log tau. Its prior density, from tau^2 | xi ~ IG(1/2, 1/xi) and the
    // Jacobian 2 tau^2 of tau^2 = exp(2 log tau): -log tau - 1 / (xi tau^2) + c. The walk is
    // symmetric on log tau, so the ratio holds only the target.
    auto log_prior = [&](double tau) { return -std::log(tau) - 1.0 / (*xi * tau * tau); };
    ensemble_posterior proposed;
    for (int k = 0; k < scale_steps; ++k) {
      const double tau_new = pi.tau * std::exp(walk.step * gen.normal(0.0, 1.0));
      posterior_at(tau_new, sigma, G, h, pi.mu0, proposed);
      const double log_ratio = proposed.ok ? (proposed.log_marginal + log_prior(tau_new)) -
                                                 (current.log_marginal + log_prior(pi.tau))
                                           : -INFINITY;
      ++walk.proposed;
      if (gen.log_uniform() <= log_ratio) {
        ++walk.accepted;
        pi.tau = tau_new;
        std::swap(current, proposed);
      }
    }
  }
  const arma::vec draw = gen.mvnormal(current.Theta, current.P);
  for (std::size_t m = 0; m < M; ++m)
    for (std::size_t k = 0; k < ids[m].size(); ++k) {
      mu[offset[m] + k] = draw(offset[m] + k);
      trees[m]->t.get_ptr(ids[m][k])->mu = draw(offset[m] + k);
    }
  for (int i = 0; i < N; ++i) {
    const double x = unit_x ? 1.0 : di.x_at(i, j);
    double f = 0.0;
    for (std::size_t m = 0; m < M; ++m) f += mu[leaf_of_slot[m][trees[m]->train[i]]];
    di.rp[i] -= x * f;
    if (beta) beta[i] = f;
  }
}

void redraw_ensemble(chain_state& chain, const move_settings& moves, const scale_settings& scales,
                     int j, int t, bool sum_beta, RNG& gen) {
  if (moves.ensemble_every == 0 || t % moves.ensemble_every != 0) return;
  if (chain.scale_walks.size() != static_cast<std::size_t>(chain.p))
    chain.scale_walks.assign(chain.p, {});
  redraw_ensemble(ensemble_states(chain, j), j, chain.sigma(), chain.di_train, chain.tree_pi[j],
                  chain.unit_x[j], scales.learn ? &chain.scales.xi[j] : nullptr,
                  moves.scale_steps, chain.scale_walks[j],
                  sum_beta ? chain.train.column(j) : nullptr, gen);
}

}  // namespace quorle
