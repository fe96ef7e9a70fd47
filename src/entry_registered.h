// The registered fits' door: the two fixed argument lists of the compatibility contract
// (independent errors; compound symmetry, with the starting correlation as argument 2) read
// into the chain's records through one shared helper, which is also the one place that says
// which chain setting each contract argument becomes. Everything the fixed lists cannot set
// keeps the records' defaults, so these fits run exactly the contract's chain.
#ifndef QUORLE_ENTRY_REGISTERED_H
#define QUORLE_ENTRY_REGISTERED_H

#include <RcppArmadillo.h>

namespace quorle {

Rcpp::List quorle_ind_fit(
    const Rcpp::NumericVector& Y_train, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test,
    const Rcpp::LogicalVector& unif_cuts, Rcpp::Nullable<Rcpp::List> cutpoints_list,
    Rcpp::Nullable<Rcpp::List> cat_levels_list, Rcpp::Nullable<Rcpp::List> edge_mat_list,
    const Rcpp::LogicalVector& graph_split, int reserved_int, bool rc_split, double prob_rc,
    double reserved_real_1, double reserved_real_2, bool sparse, double a_u, double b_u,
    const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau, double lambda, double nu, int M,
    int nd, int burn, int thin, bool save_samples, bool save_trees, bool verbose, int print_every);

Rcpp::List quorle_cs_fit(
    const Rcpp::NumericVector& Y_train, double rho_init, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test,
    const Rcpp::LogicalVector& unif_cuts, Rcpp::Nullable<Rcpp::List> cutpoints_list,
    Rcpp::Nullable<Rcpp::List> cat_levels_list, Rcpp::Nullable<Rcpp::List> edge_mat_list,
    const Rcpp::LogicalVector& graph_split, int reserved_int, bool rc_split, double prob_rc,
    double reserved_real_1, double reserved_real_2, bool sparse, double a_u, double b_u,
    const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau, double lambda, double nu, int M,
    int nd, int burn, int thin, bool save_samples, bool save_trees, bool verbose, int print_every);

}  // namespace quorle

#endif
