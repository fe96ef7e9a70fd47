// Evaluation of stored trees (the "trees" element of a fit) at new modifier values.
#ifndef QUORLE_PREDICT_H
#define QUORLE_PREDICT_H

#include <RcppArmadillo.h>

namespace quorle {

// Returns an nd x n x p array: element (d, i, j) is coefficient j at new observation i under
// kept draw d.
Rcpp::NumericVector predict_quorle(const Rcpp::List& tree_draws, int p, int M,
                                   const Rcpp::NumericMatrix& Z_cont,
                                   const Rcpp::IntegerMatrix& Z_cat, bool verbose);

}  // namespace quorle

#endif
