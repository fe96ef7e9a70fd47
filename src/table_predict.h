// Evaluation of a fit's tree table (tree_table.h) at new modifier values, for the R interface:
// the registered prediction routine's result from the compact trees, without rebuilding trees.
#ifndef QUORLE_TABLE_PREDICT_H
#define QUORLE_TABLE_PREDICT_H

#include <RcppArmadillo.h>

namespace quorle {

// `Z_cont` and `Z_cat` hold one column per new observation and one row per continuous or
// categorical modifier of the fit (zero rows when it has none); `draws` are the 1-based kept
// draws to evaluate. Returns a draws x observations x coefficients array: element (s, i, j) is
// coefficient j at observation i under draw draws[s], summed over the trees in their order as
// the chain and the registered prediction routine sum them, so the values agree bit for bit.
Rcpp::NumericVector predict_tree_table(const Rcpp::List& table, const Rcpp::NumericMatrix& Z_cont,
                                       const Rcpp::IntegerMatrix& Z_cat,
                                       const Rcpp::IntegerVector& draws);

// As predict_tree_table, for observations that may have a level of a categorical modifier the fit
// never saw (NA_INTEGER in Z_cat). At a rule on such a modifier an observation takes both
// children, weighted by the numbers of training observations (`train_cont`, `train_cat`, coded
// like Z_cont and Z_cat) that went each way; elsewhere it is routed as by predict_tree_table.
Rcpp::NumericVector predict_tree_table_unseen(const Rcpp::List& table,
                                              const Rcpp::NumericMatrix& Z_cont,
                                              const Rcpp::IntegerMatrix& Z_cat,
                                              const Rcpp::IntegerVector& draws,
                                              const Rcpp::NumericMatrix& train_cont,
                                              const Rcpp::IntegerMatrix& train_cat);

}  // namespace quorle

#endif
