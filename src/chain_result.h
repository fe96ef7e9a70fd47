// The only writer of a chain's R result: the arrays of kept draws and traces, allocated at their
// final size before the first iteration and filled as the chain records them, the tree texts,
// the R interface's compact results (tree table, per-draw summaries) and the named result list.
#ifndef QUORLE_CHAIN_RESULT_H
#define QUORLE_CHAIN_RESULT_H

#include <RcppArmadillo.h>

#include <vector>

#include "chain_data.h"
#include "chain_settings.h"
#include "chain_state.h"
#include "draw_summaries.h"
#include "sampler.h"
#include "tree_table.h"
#include "tree_text.h"

namespace quorle {

// Kept draws of the random effects written out together (a cache line of doubles).
constexpr int staged_draws = 8;

struct chain_record {
  Rcpp::NumericVector fit_train_mean, beta_train_mean, fit_test_mean, beta_test_mean;
  Rcpp::NumericVector fit_train_draws, beta_train_draws, fit_test_draws, beta_test_draws;
  Rcpp::NumericVector sigma_trace, size_trace, rho_trace, total_accept, var_count_trace, theta_trace;
  // Binary outcomes with compound symmetry: each subject's sum of latent errors per kept draw
  // (subjects x draws), what predictions conditional on a subject need.
  Rcpp::NumericVector latent_subject_sum;
  // Learnt scales: each coefficient function's prior sd, sqrt(M) tau_j, per iteration (T x p).
  Rcpp::NumericVector coef_scale_trace;
  // Constant coefficients per kept draw (draws x q, the chain's scale).
  Rcpp::NumericVector constant_draws;
  // Random effects, per grouping factor: Sigma per iteration (T x q^2) and every level's
  // effects per kept draw (nd x L x q), and the last few draws' effects, (level, column) by
  // (level, column), until they are written out together (see kept_draw).
  std::vector<Rcpp::NumericVector> random_sigma, random_b;
  std::vector<std::vector<double>> random_staged;
  Rcpp::List tree_draws;
  // What the R interface asks for besides.
  tree_table table;
  draw_summaries summaries;
  Rcpp::List tree_table_result;
};

class chain_result final : public chain_recorder {
 public:
  // Allocates every result array for the state's sizes and the settings' output.
  chain_result(const chain_state& s, const chain_data& data, const chain_settings& cfg);
  void iteration(const chain_state& s, int t) override;
  void kept_draw(chain_state& s, int d) override;
  // The named result list, in the documented order (means divided by the number of draws).
  Rcpp::List list(const chain_state& s);

 private:
  const chain_settings& cfg_;
  const set_str_conversion conv_;
  chain_record rec_;
};

// Set-up, chain and result: what both doors run once they have filled the records.
Rcpp::List fit_chain(chain_data& data, const chain_settings& cfg);

}  // namespace quorle

#endif
