// The joint posterior of one tree's leaf values given the partial residuals, in canonical form:
// a precision matrix P and a vector Theta = P * (posterior mean), with leaves in increasing node
// id. From it come the tree's log integrated likelihood, which grow and prune moves compare, and
// the joint draw of the leaf values.
//
// With independent errors P is diagonal and is kept as its diagonal (`diag_posterior`); the
// dense form (`P`, `Theta`, `leaf_map`) serves compound-symmetry errors, whose P couples leaves
// that share a subject. Both forms give the same numbers, bit for bit, for a diagonal P.
#ifndef QUORLE_LEAF_POSTERIOR_H
#define QUORLE_LEAF_POSTERIOR_H

#include <RcppArmadillo.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "model_records.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"

namespace quorle {

using leaf_position_map = std::map<int, int>;

// A tree's leaves in increasing id, each with the observations that reach it. Lets a move
// describe its proposed tree by the few entries that change, without copying the map.
using leaf_sequence = std::vector<std::pair<int, const std::vector<int>*>>;

leaf_sequence leaves_of(const suff_stat_map& map);

// Independent errors: for each leaf, P_ll = 1/tau^2 + sum x^2/sigma^2 and
// Theta_l = mu0/tau^2 + sum x r/sigma^2, accumulated over the leaf's observations in order.
struct diag_posterior {
  std::vector<int> ids;
  std::vector<double> P;
  std::vector<double> Theta;
};

// Accumulates one leaf's P_ll and Theta_l observation by observation (reporting NaN covariates
// and residuals on the console, which then propagate).
struct ind_leaf_accumulator {
  double inv_var;
  double P;
  double Theta;

  ind_leaf_accumulator(double sigma, const tree_prior_info& tree_pi)
      : inv_var(1.0 / (sigma * sigma)),
        P(1.0 / (tree_pi.tau * tree_pi.tau)),
        Theta(tree_pi.mu0 / (tree_pi.tau * tree_pi.tau)) {}

  void add(double x, double r, int i, int j) {
    if (std::isnan(x) || std::isnan(r)) report_nan(x, r, i, j);
    P += inv_var * (x * x);
    Theta += (inv_var * x) * r;
  }
  static void report_nan(double x, double r, int i, int j);
};

// Adds one leaf (after any leaves already in `post`, so ids must be added in increasing order).
void add_leaf_ind(diag_posterior& post, int nid, const std::vector<int>& obs, int j, double sigma,
                  const data_info& di, const tree_prior_info& tree_pi);
void compute_posterior_ind(diag_posterior& post, const leaf_sequence& leaves, int j, double sigma,
                           const data_info& di, const tree_prior_info& tree_pi);

void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                         const suff_stat_map& map, double sigma, const data_info& di,
                         const tree_prior_info& tree_pi);

void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi);
void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const leaf_sequence& leaves, double rho, double sigma,
                        const data_info& di, const tree_prior_info& tree_pi);

double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi);
double compute_lil(const diag_posterior& post, const tree_prior_info& tree_pi);

void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta,
             const leaf_position_map& leaf_map, RNG& gen);
void draw_mu(tree& t, const diag_posterior& post, RNG& gen);

}  // namespace quorle

#endif
