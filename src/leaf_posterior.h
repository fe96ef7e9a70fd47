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

// Accumulates one leaf's P_ll and Theta_l observation by observation. A NaN covariate or
// residual makes a sum NaN, and `finish` then reports every such observation on the console (the
// NaN propagates); checking once per leaf keeps the per-observation loop free of calls.
struct ind_leaf_accumulator {
  double inv_var;
  double P;
  double Theta;

  ind_leaf_accumulator(double sigma, const tree_prior_info& tree_pi)
      : inv_var(1.0 / (sigma * sigma)),
        P(1.0 / (tree_pi.tau * tree_pi.tau)),
        Theta(tree_pi.mu0 / (tree_pi.tau * tree_pi.tau)) {}

  void add(double x, double r) {
    P += inv_var * (x * x);
    Theta += (inv_var * x) * r;
  }
  void finish(const std::vector<int>& obs, int j, const data_info& di) const {
    if (std::isnan(P) || std::isnan(Theta)) report_nan_inputs(obs, j, di);
  }
  static void report_nan_inputs(const std::vector<int>& obs, int j, const data_info& di);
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

// Compound-symmetry errors: what one leaf contributes, in sufficient statistics. With S[s] the
// sum of x over the leaf's observations of subject s (subjects ascending), Q = sum x^2 and
// B = sum x r. S and Q depend only on the leaf's observations, so a tree's leaves can keep them
// from one update to the next; B depends on the residuals. A tree's posterior is assembled from its leaves' statistics and T, the sum of the
// residuals of each subject; a proposal reuses the statistics of the leaves it leaves unchanged.
struct cs_leaf_stats {
  int id = 0;
  double Q = 0.0;
  double B = 0.0;
  std::vector<int> subjects;
  std::vector<double> S;
};

// Accumulates the statistics of one leaf at a time, observation by observation in list order,
// with scratch space over the subjects.
class cs_leaf_accumulator {
 public:
  explicit cs_leaf_accumulator(int n_subjects) : sum_(n_subjects, 0.0), seen_(n_subjects, 0) {}
  void add(int s, double x, double r) {
    if (!seen_[s]) {
      if (!touched_.empty() && s < touched_.back()) ascending_ = false;
      seen_[s] = 1;
      touched_.push_back(s);
    }
    sum_[s] += x;
    Q_ += x * x;
    B_ += x * r;
  }
  // Moves the accumulated leaf into `out` (with id `nid`) and starts a new leaf.
  void finish(cs_leaf_stats& out, int nid);

 private:
  void sort_touched();

  std::vector<double> sum_;
  std::vector<char> seen_;
  std::vector<int> touched_;
  bool ascending_ = true;
  double Q_ = 0.0;
  double B_ = 0.0;
};

// A tree's leaf statistics (increasing id) with its subjects' residual sums.
struct cs_tree_stats {
  std::vector<cs_leaf_stats> leaves;
  std::vector<double> T;
};

// The statistics of a list of observations (a leaf's), adding their residuals to T if given.
void add_leaf_cs(cs_leaf_stats& out, int nid, const std::vector<int>& obs, int j,
                 const data_info& di, cs_leaf_accumulator& scratch, std::vector<double>* T);

// Per subject, the two factors of its terms in P and Theta, which depend only on rho, sigma and
// the subject's number of observations n_s; computed once for as long as rho and sigma hold.
struct cs_subject_weights {
  double rho = 0.0;
  double sigma = 0.0;
  std::vector<double> factor;       // rho / ((1 - rho) sigma^2 (1 + (n_s - 1) rho))
  std::vector<double> theta_denom;  // 1 + (n_s - 1) rho
  void update(double rho, double sigma, const data_info& di);
};

// For each subject, the leaves (by position) holding it and its sums there: lets a proposal
// find the unchanged leaves that share subjects with a new leaf.
struct cs_subject_index {
  std::vector<std::size_t> start;  // per subject s, its entries are [start[s], start[s + 1])
  std::vector<std::size_t> leaf;
  std::vector<double> S;
};

// P, Theta and leaf_map of the tree whose leaves (in increasing id) have these statistics, and,
// if `index` is given, the subject index of the tree.
void assemble_cs(const std::vector<const cs_leaf_stats*>& leaves, const std::vector<double>& T,
                 const cs_subject_weights& weights, const tree_prior_info& tree_pi,
                 arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                 cs_subject_index* index = nullptr);

// The same for the tree that replaces the leaves with ids `removed` by the leaves `fresh`, given
// the current tree's posterior, leaves and subject index: only the new leaves' rows and columns
// are computed, the rest is the current tree's, so the result equals a full assembly.
void assemble_cs_replaced(const arma::mat& P, const arma::vec& Theta,
                          const std::vector<const cs_leaf_stats*>& leaves,
                          const cs_subject_index& index, const std::vector<int>& removed,
                          const std::vector<cs_leaf_stats>& fresh, const std::vector<double>& T,
                          const cs_subject_weights& weights, const tree_prior_info& tree_pi,
                          arma::mat& P_new, arma::vec& Theta_new, leaf_position_map& leaf_map,
                          std::vector<const cs_leaf_stats*>& leaves_new);

double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi);
double compute_lil(const diag_posterior& post, const tree_prior_info& tree_pi);

void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta,
             const leaf_position_map& leaf_map, RNG& gen);
void draw_mu(tree& t, const diag_posterior& post, RNG& gen);

}  // namespace quorle

#endif
