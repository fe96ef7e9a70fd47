// The joint posterior of one tree's leaf values given the partial residuals, in canonical form:
// a precision matrix P and a vector Theta = P * (posterior mean), with leaves in increasing node
// id. From it come the tree's log integrated likelihood, which grow and prune moves compare, and
// the joint draw of the leaf values.
//
// The posterior is built from sufficient statistics of each leaf: with x the covariate of the
// tree's coefficient and r the partial residual, xx = sum x^2 and xr = sum x r over the leaf's
// observations, and under compound symmetry also S[s], the sum of x over the leaf's observations
// of subject s. Every sum runs over the leaf's observations in increasing index: xx and xr in the
// eight interleaved partial sums of tree_passes.h, S[s] in one running sum.
//
// With independent errors P is diagonal and is kept as its diagonal (`diag_posterior`); the
// dense form serves compound-symmetry errors, whose P couples leaves that share a subject.
#ifndef QUORLE_LEAF_POSTERIOR_H
#define QUORLE_LEAF_POSTERIOR_H

#include <RcppArmadillo.h>

#include <cmath>
#include <map>
#include <vector>

#include "model_records.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"

namespace quorle {

using leaf_position_map = std::map<int, int>;

// Per leaf (increasing id): P_ll = 1/tau^2 + xx/sigma^2 and Theta_l = mu0/tau^2 + xr/sigma^2.
// One leaf's posterior in canonical form under independent errors: precision
// P = 1/tau^2 + xx/sigma^2 and Theta = mu0/tau^2 + xr/sigma^2 (the mean is Theta / P), from the
// leaf's sums xx = sum x^2 and xr = sum x r over its observations.
struct leaf_canonical {
  double P = 0.0;
  double Theta = 0.0;
};
inline leaf_canonical leaf_canonical_form(double xx, double xr, double sigma,
                                          const tree_prior_info& pi) {
  const double inv_var = 1.0 / (sigma * sigma);
  const double inv_tau2 = 1.0 / (pi.tau * pi.tau);
  return {inv_tau2 + inv_var * xx, pi.mu0 * inv_tau2 + inv_var * xr};
}

// The log of one leaf's integrated likelihood under independent errors, without the terms that
// every tree over the same observations shares (-N log(2 pi sigma^2) / 2 - r'r / (2 sigma^2)):
// -log(tau^2 P)/2 + Theta^2/(2P) - mu0^2/(2 tau^2). What compute_lil sums over a tree's leaves,
// for a single leaf (the warm start weighs every candidate split by two of them).
inline double leaf_log_lik(double xx, double xr, double sigma, const tree_prior_info& pi) {
  const leaf_canonical leaf = leaf_canonical_form(xx, xr, sigma, pi);
  const double inv_tau2 = 1.0 / (pi.tau * pi.tau);
  return -0.5 * std::log(leaf.P / inv_tau2) + 0.5 * leaf.Theta * leaf.Theta / leaf.P -
         0.5 * pi.mu0 * pi.mu0 * inv_tau2;
}

struct diag_posterior {
  std::vector<int> ids;
  std::vector<int> slots;  // the leaf's slot in its tree (-1 when it has none)
  std::vector<double> P;
  std::vector<double> Theta;

  void clear();
  void add_leaf(int id, int slot, double xx, double xr, double sigma, const tree_prior_info& pi);
  // The posterior of the tree that replaces the leaves `removed` by `fresh` (both by id; fresh
  // in increasing id): the unchanged leaves keep their entries.
  void replace(const diag_posterior& current, const std::vector<int>& removed,
               const diag_posterior& fresh);
};

// Prints the observations of `obs` whose covariate j or residual is NaN (the diagnostics of a
// leaf whose sums came out NaN; the NaN itself propagates into the likelihood). Only the first
// few such lines for the same data are printed; the others are counted, and a failed
// compute_lil prints the count.
void report_nan_inputs(const std::vector<int>& obs, int j, const data_info& di);

// The leaves' sums over the given observation lists (each summed in list order), for a tree
// described by its lists rather than by a leaf index; equal to the passes' sums when the lists
// are in increasing index. Contract functions that only the native tests reach (the chain builds
// its posteriors from the leaf index).
void compute_p_theta_ind(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                         const suff_stat_map& map, double sigma, const data_info& di,
                         const tree_prior_info& tree_pi);
void compute_p_theta_cs(int j, arma::mat& P, arma::vec& Theta, leaf_position_map& leaf_map,
                        const suff_stat_map& map, double rho, double sigma, const data_info& di,
                        const tree_prior_info& tree_pi);

// ------------------------------------------------------------------ compound symmetry

// Per subject, the two factors of its terms in P and Theta, which depend only on rho, sigma and
// the subject's number of observations n_s; computed once for as long as rho and sigma hold.
struct cs_subject_weights {
  double rho = 0.0;
  double sigma = 0.0;
  std::vector<double> factor;       // rho / ((1 - rho) sigma^2 (1 + (n_s - 1) rho))
  std::vector<double> theta_denom;  // 1 + (n_s - 1) rho
  void update(double rho, double sigma, const data_info& di);
};

// One leaf's subject sums: the subjects it holds, increasing, and S for each.
struct leaf_subjects {
  std::vector<int> subject;
  std::vector<double> S;
};

// A tree's subject sums for all its leaves: one entry per (subject, leaf) pair with
// observations, ordered by subject; within a subject, in the order its leaves were made (the
// order in which the subject's sums of residuals add the leaves' terms, which fixes their
// rounding). Subject s owns entries start[s] to start[s + 1] - 1, so that a subject's entries
// are found without a search. Depends on the tree's shape only, so a tree keeps it between its
// updates.
struct subject_entries {
  std::vector<int> subject;
  std::vector<int> slot;
  std::vector<double> S;
  std::vector<std::size_t> start;  // n_subjects + 1 offsets
  // The most entries any subject has. `slot` and `S` hold that many further entries past the
  // end (slot 0, S 0), so that every subject's entries can be read `widest` at a time: a loop
  // of the same length for every subject, whose extra terms are masked, costs no mispredicted
  // branches where the subjects' numbers of entries vary unpredictably.
  std::size_t widest = 0;
  std::size_t size() const { return subject.size(); }
  void clear();
  // This tree's entries without the leaves in `removed_slots`, plus `fresh` (leaf k in slot
  // fresh_slots[k]), over n_subjects subjects.
  void replace(const subject_entries& current, const std::vector<int>& removed_slots,
               const std::vector<const leaf_subjects*>& fresh, const std::vector<int>& fresh_slots,
               int n_subjects);
};

// Sums x per subject over a list of observations in increasing index, with scratch space over
// the subjects.
class subject_accumulator {
 public:
  explicit subject_accumulator(int n_subjects = 0) : sum_(n_subjects, 0.0), seen_(n_subjects, 0) {}
  void add(int s, double x) {
    if (!seen_[s]) {
      if (!touched_.empty() && s < touched_.back()) ascending_ = false;
      seen_[s] = 1;
      touched_.push_back(s);
    }
    sum_[s] += x;
  }
  // Moves the accumulated sums into `out` and starts afresh.
  void finish(leaf_subjects& out);

 private:
  std::vector<double> sum_;
  std::vector<char> seen_;
  std::vector<int> touched_;
  bool ascending_ = true;
};

// The dense posterior of a tree: P, Theta, the leaves' ids (increasing) and slots by position,
// and (only where asked for) the map from leaf id to position.
struct dense_posterior {
  arma::mat P;
  arma::vec Theta;
  leaf_position_map leaf_map;
  std::vector<int> ids;
  std::vector<int> slots;
  std::vector<double> scratch;  // of the assembly
};

// What a tree's compound-symmetry posterior is assembled from: per slot xx (Q) and xr (B), the
// tree's subject entries, and T, the sum of the partial residuals of each subject.
struct cs_inputs {
  const std::vector<double>* Q;
  const std::vector<double>* B;
  const subject_entries* entries;
  const std::vector<double>* T;
  const cs_subject_weights* weights;
  // When set, assemble_cs first makes T itself, in the same walk over the entries: T[s] is
  // R[s] plus the tree's contribution mu[slot] S over the subject's entries in order (R the
  // residuals' subject sums without the tree being taken out, mu its leaf values by slot).
  const double* R = nullptr;
  const double* mu = nullptr;
  std::vector<double>* T_out = nullptr;
  // When set, assemble_cs stores here each subject's factor T[s] rho / (1 + (n_s - 1) rho) of
  // its terms in Theta, and assemble_cs_replaced reads it back instead of dividing again.
  std::vector<double>* theta_factor = nullptr;
  // When set, the tree's subject sums by slot (the entries' S, leaf by leaf): the diagonal of P
  // and Theta are then summed leaf by leaf, in registers, and the walk over the subjects only
  // adds the pairs.
  const std::vector<leaf_subjects>* lists = nullptr;
};

// Subject s contributes X_s' C_s^-1 X_s / sigma^2 with C_s^-1 = [I - c_s 11'] / (1 - rho) and
// c_s = rho / (1 + (n_s - 1) rho). In terms of the leaf statistics:
//   P     = diag(1/tau^2) + [diag(Q) - sum_s c_s S_s S_s'] / (sigma^2 (1 - rho))
//   Theta = mu0/tau^2 + [B - sum_s c_s T[s] S_s] / (sigma^2 (1 - rho)).
// `ids` and `slots` give the leaves in increasing id.
void assemble_cs(const std::vector<int>& ids, const std::vector<int>& slots, const cs_inputs& in,
                 const tree_prior_info& tree_pi, dense_posterior& post);

// R[s] = T[s] minus the tree's contribution mu[slot] S over the subject's entries in order: the
// residuals' subject sums once the tree (with leaf values mu by slot) is back in the fit.
void subtract_tree(const subject_entries& en, const std::vector<double>& T, const double* mu,
                   double* R);

// The subject sums of the leaf that joins the leaves in slots `keep` and `gone` (their sums
// added, by subject), merged from their lists.
void join_subjects(const leaf_subjects& keep, const leaf_subjects& gone, leaf_subjects& out);

// A new leaf of a proposed tree: its id, its slot, its Q and B, and its subject sums.
struct fresh_leaf {
  int id = 0;
  int slot = 0;
  double Q = 0.0;
  double B = 0.0;
  const leaf_subjects* subjects = nullptr;
};

// The posterior of the tree that replaces the current leaves with ids `removed` by `fresh`
// (increasing id): only the new leaves' rows and columns are computed, the rest is the current
// tree's, and the result equals a full assembly.
void assemble_cs_replaced(const dense_posterior& current, const cs_inputs& in,
                          const std::vector<int>& removed, const std::vector<fresh_leaf>& fresh,
                          const tree_prior_info& tree_pi, dense_posterior& post);

// ------------------------------------------------------------------ likelihood and draw

double compute_lil(const arma::mat& P, const arma::vec& Theta, const tree_prior_info& tree_pi);
double compute_lil(const diag_posterior& post, const tree_prior_info& tree_pi);

// Draws the leaf values into the tree; with `mu_by_slot`, also stores each drawn value at its
// leaf's slot.
void draw_mu(tree& t, const arma::mat& P, const arma::vec& Theta, const leaf_position_map& leaf_map,
             RNG& gen);
void draw_mu(tree& t, const dense_posterior& post, RNG& gen, std::vector<double>* mu_by_slot);
void draw_mu(tree& t, const diag_posterior& post, RNG& gen,
             std::vector<double>* mu_by_slot = nullptr);

}  // namespace quorle

#endif
