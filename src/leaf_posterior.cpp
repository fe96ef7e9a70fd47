// Leaf posteriors. With leaf values mu_l ~ N(mu0, tau^2) a priori and residuals r = X_j mu + e,
// the posterior of mu is normal with precision P = diag(1/tau^2) + X_j' Sigma^-1 X_j and
// P * mean = mu0/tau^2 + X_j' Sigma^-1 r, where X_j maps leaf values to observations through
// covariate j.
#include "leaf_posterior.h"

#include <cmath>
#include <vector>

#include "diagnostics.h"

namespace quorle {

namespace {
void assign_positions(leaf_position_map& leaf_map, const suff_stat_map& map) {
  leaf_map.clear();
  int position = 0;
  for (const auto& entry : map) leaf_map[entry.first] = position++;
}
}  // namespace

void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                         const suff_stat_map& map, double sigma, const data_info& di,
                         const tree_prior_info& tree_pi) {
  const arma::uword L = map.size();
  const double prior_precision = 1.0 / (tree_pi.tau * tree_pi.tau);
  P.zeros(L, L);
  P.diag().fill(prior_precision);
  Theta.set_size(L);
  Theta.fill(tree_pi.mu0 / (tree_pi.tau * tree_pi.tau));
  assign_positions(leaf_map, map);
  const double inv_var = 1.0 / (sigma * sigma);
  arma::uword l = 0;
  for (const auto& [nid, obs] : map) {
    for (int i : obs) {
      const double x = di.x[j + di.p * i];
      if (std::isnan(x)) print_line(" i = ", i, " j = ", j, " X[i,j] is nan!");
      const double r = di.rp[i];
      if (std::isnan(r)) print_line("i = ", i, "di.rp[i] is nan!");
      P(l, l) += inv_var * (x * x);
      Theta(l) += (inv_var * x) * r;
    }
    ++l;
  }
}

void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi) {
  const arma::uword L = map.size();
  const int n = di.n;
  P.zeros(L, L);
  P.diag().fill(1.0 / (tree_pi.tau * tree_pi.tau));
  Theta.zeros(L);
  assign_positions(leaf_map, map);

  // Per leaf: S_l[s] = sum of x over subject s's observations in the leaf, Q_l = sum x^2,
  // B_l = sum x r; T[s] = sum of r over subject s's observations in the tree.
  std::vector<std::vector<double>> S(L, std::vector<double>(n, 0.0));
  std::vector<double> Q(L, 0.0), B(L, 0.0), T(n, 0.0);
  arma::uword l = 0;
  for (const auto& [nid, obs] : map) {
    for (int i : obs) {
      const int s = di.subj_id[i];
      const double x = di.x[j + di.p * i];
      const double r = di.rp[i];
      S[l][s] += x;
      Q[l] += x * x;
      B[l] += x * r;
      T[s] += r;
    }
    ++l;
  }

  // Subject s contributes X_s' C_s^-1 X_s / sigma^2 with
  // C_s^-1 = [I - c_s 11'] / (1 - rho) and c_s = rho / (1 + (n_s - 1) rho).
  for (arma::uword a = 0; a < L; ++a) {
    P(a, a) += ((1.0 / (1.0 - rho)) / (sigma * sigma)) * Q[a];
    Theta(a) += B[a];
  }
  for (int s = 0; s < n; ++s) {
    const double w = di.ni[s];
    const double factor = (((1.0 / (sigma * sigma)) * rho) / (1.0 - rho)) / (rho * (w - 1.0) + 1.0);
    for (arma::uword a = 0; a < L; ++a) {
      P(a, a) -= factor * (S[a][s] * S[a][s]);
      Theta(a) -= ((T[s] * rho) / ((w - 1.0) * rho + 1.0)) * S[a][s];
      for (arma::uword b = 0; b < a; ++b) {
        const double off = factor * (S[a][s] * S[b][s]);
        P(a, b) -= off;
        P(b, a) -= off;
      }
    }
  }
  Theta *= (1.0 / (sigma * sigma)) / (1.0 - rho);
  Theta += tree_pi.mu0 / (tree_pi.tau * tree_pi.tau);
}

// Log of the tree's likelihood with its leaf values integrated out, up to terms shared by all
// trees fitted to the same residuals: 0.5 Theta' P^-1 Theta - 0.5 log|P| plus the prior's
// normalising terms -L log(tau) - L mu0^2 / (2 tau^2).
double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi) {
  arma::vec v;
  if (!arma::solve(v, P, Theta)) {
    print_line("[[compute_lil]]: could not compute P_inv");
    P.print(Rcpp::Rcout);
    Rcpp::Rcout << std::flush;
    fail("Invalid posterior precision matrix for this tree.");
  }
  const double ld = arma::log_det_sympd(P);
  const double L = static_cast<double>(Theta.n_elem);
  const double tau = tree_pi.tau;
  const double mu0 = tree_pi.mu0;
  return 0.5 * arma::dot(Theta, v) + (-L * std::log(tau) - (mu0 * mu0 * 0.5 / (tau * tau)) * L) -
         0.5 * ld;
}

void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta,
             const leaf_position_map& leaf_map, RNG& gen) {
  const arma::vec draw = gen.mvnormal(Theta, P);
  for (const auto& [nid, k] : leaf_map) {
    tree* leaf = t.get_ptr(nid);
    if (!leaf) {
      print_line("Trying to assign mu for leaf with id ", nid,
                 " but could not find pointer to this node");
      t.print(true);
      fail("[draw_mu]: could not find node in the tree");
    }
    leaf->mu = draw(k);
  }
}

}  // namespace quorle
