// The joint posterior of one tree's leaf values given the partial residuals, in canonical form:
// a precision matrix P and a vector Theta = P * (posterior mean), with leaf_map giving each
// leaf's position (leaves in increasing node id). From it come the tree's log integrated
// likelihood, which grow and prune moves compare, and the joint draw of the leaf values.
#ifndef QUORLE_LEAF_POSTERIOR_H
#define QUORLE_LEAF_POSTERIOR_H

#include <RcppArmadillo.h>

#include <map>

#include "model_records.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"

namespace quorle {

using leaf_position_map = std::map<int, int>;

// Independent errors with standard deviation sigma: P is diagonal.
void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                         const suff_stat_map& map, double sigma, const data_info& di,
                         const tree_prior_info& tree_pi);

// Compound-symmetry errors (variance sigma^2, within-subject correlation rho): leaves that share
// a subject are coupled, so P is dense.
void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi);

double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi);

void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta,
             const leaf_position_map& leaf_map, RNG& gen);

}  // namespace quorle

#endif
