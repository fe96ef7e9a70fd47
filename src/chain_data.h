// The data of one chain as the doors hand them over (R objects read in place, matrices
// transposed: one column per observation), and the set-up that checks them and builds the chain
// state from them. Set-up is the last place on the way in that reads R's objects; the loop
// (sampler.h) works on the state alone.
#ifndef QUORLE_CHAIN_DATA_H
#define QUORLE_CHAIN_DATA_H

#include <RcppArmadillo.h>

#include <vector>

#include "chain_settings.h"
#include "chain_state.h"
#include "random_effects.h"

namespace quorle {

struct chain_data {
  Rcpp::NumericVector Y_train;
  Rcpp::IntegerVector subj_id;
  Rcpp::IntegerVector ni;
  Rcpp::NumericMatrix X_train;
  Rcpp::NumericMatrix Z_cont_train;
  Rcpp::IntegerMatrix Z_cat_train;
  // The testing data as given; set_up replaces them by their typed (possibly converted) copies,
  // which the chain's testing record then points into.
  Rcpp::RObject X_test;
  Rcpp::RObject Z_cont_test;
  Rcpp::RObject Z_cat_test;
  Rcpp::LogicalVector unif_cuts;
  Rcpp::Nullable<Rcpp::List> cutpoints_list;
  Rcpp::Nullable<Rcpp::List> cat_levels_list;
  Rcpp::Nullable<Rcpp::List> edge_mat_list;
  Rcpp::LogicalVector graph_split;
  // Binary outcomes: the known part of each latent mean (NULL: zeros).
  Rcpp::RObject shift = R_NilValue;
  Rcpp::RObject shift_test = R_NilValue;
  // Binomial outcomes under the logit link: the number of trials per row (NULL: one each).
  Rcpp::RObject trials = R_NilValue;
  // Constant covariates (the R interface only), observations by covariates as R stores them;
  // zero columns: no constant coefficients. The testing data's, when there are testing data.
  Rcpp::NumericMatrix X_const = Rcpp::NumericMatrix(0, 0);
  Rcpp::NumericMatrix X_const_test = Rcpp::NumericMatrix(0, 0);
  // Each constant column's mean on the chain's scale, which the chain's columns have taken out
  // (empty: none). The intercept's recorded values then take back gamma' centre.
  std::vector<double> constant_centre = {};
  // Random effects (the R interface only), read by its door: one record per grouping factor,
  // which set_up checks against the data and hands to the chain, and per factor the dimnames of
  // its kept effects (R_NilValue when not given), which the result writer attaches.
  std::vector<random_factor> random_factors = {};
  std::vector<Rcpp::RObject> random_dimnames = {};
  // What the R interface leaves out when a fit has no use for it (the registered fits always
  // give both): the covariates when the only one is the all-ones intercept (X_train is then
  // not read and p = 1), and under independent errors the subjects when every observation is
  // its own (subj_id and ni are then not read, and n = N).
  bool intercept_only = false;
  bool own_subjects = false;
  // The R interface's continuous modifiers, when given modifier by modifier: the columns as
  // they are (the model frame's own vectors, not copied) and each one's range, by which the
  // chain maps it to [-1, 1] in its own column copy; Z_cont_train is then not read, and no
  // observation-major copy exists.
  bool by_column = false;
  Rcpp::List Z_cont_columns = Rcpp::List();
  Rcpp::NumericMatrix Z_cont_range = Rcpp::NumericMatrix();
};

// Checks the settings and the data (sizes, cross-checks, split sets: every check before any
// random number), builds the data records, the priors, the single-leaf trees and the blocks'
// states, and for a binary outcome draws the first latent values (the chain's first use of the
// generator). The random-effect records move from `data` into the state.
void set_up(chain_state& s, chain_data& data, const chain_settings& cfg);

}  // namespace quorle

#endif
