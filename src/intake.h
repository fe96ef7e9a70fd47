// Intake of a fit call's data: sizes of the training and testing matrices and their
// cross-checks, the subject bookkeeping, and the split sets (cutpoints, categorical level sets
// and level graphs). Everything here runs before anything is allocated or drawn.
#ifndef QUORLE_INTAKE_H
#define QUORLE_INTAKE_H

#include <RcppArmadillo.h>

#include <set>
#include <string>
#include <vector>

#include "graph.h"

namespace quorle {

void parse_training_data(int& N, int& n, int& p, int& R, int& R_cont, int& R_cat,
                         const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
                         const Rcpp::NumericMatrix& Z_cont_train,
                         const Rcpp::IntegerMatrix& Z_cat_train);

// The modifiers' counts, each matrix checked against the N training observations of the data
// named `rows_of` in messages.
void parse_modifier_sizes(int N, const std::string& rows_of, int& R, int& R_cont, int& R_cat,
                          const Rcpp::NumericMatrix& Z_cont_train,
                          const Rcpp::IntegerMatrix& Z_cat_train);

// The same from continuous modifiers given modifier by modifier (the R interface's layout, see
// chain_data): a list of R_cont numeric vectors of N values, and their ranges (2 x R_cont: each
// modifier's least and greatest value, by which the chain maps it to [-1, 1]).
void parse_modifier_columns(int N, const std::string& rows_of, int& R, int& R_cont, int& R_cat,
                            const Rcpp::List& Z_cont_columns, const Rcpp::NumericMatrix& Z_cont_range,
                            const Rcpp::IntegerMatrix& Z_cat_train);

// The response must have one value per training observation.
void check_response(const Rcpp::NumericVector& Y_train, int N);

// subj_id must give every observation a subject in 0 .. n-1 and ni[s] must count them.
void check_subjects(const Rcpp::IntegerVector& subj_id, const Rcpp::IntegerVector& ni, int N);

// The testing matrices are R objects because "no testing data" may be passed as any object of
// length 0 or 1; they are read as matrices only when they hold data.
void parse_testing_data(int& N_test, int p, int R_cont, int R_cat, const Rcpp::RObject& X_test,
                        const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test);

void parse_cutpoints(std::vector<std::set<double>>& cutpoints, int R_cont,
                     const Rcpp::List& cutpoints_list, const Rcpp::LogicalVector& unif_cuts);

void parse_cat_levels(std::vector<std::set<int>>& cat_levels, std::vector<int>& K, int& R_cat,
                      const Rcpp::List& cat_levels_list);

void parse_graphs(std::vector<edge_list>& edges, int& R_cat, const Rcpp::List& edge_mat_list,
                  const Rcpp::LogicalVector& graph_split);

void parse_edge_mat(edge_list& edges, const Rcpp::NumericMatrix& edge_mat);

// The R interface's fit entry holds its data to what the R interface lets through, which the
// registered fits tolerate for compatibility: continuous modifiers that are not finite, cutpoints
// that are not finite, and graph edges naming levels the modifier does not have (which the
// registered fits skip with a warning). With `walk_between_bridges`, edge weights on cycles
// must also lie within the range that keeps the spanning-tree walks fast. Malformed lists are
// left to the checks of the fit itself.
void check_entry_data(const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::RObject& Z_cont_test,
                      const Rcpp::Nullable<Rcpp::List>& cutpoints_list,
                      const Rcpp::Nullable<Rcpp::List>& cat_levels_list,
                      const Rcpp::Nullable<Rcpp::List>& edge_mat_list,
                      const Rcpp::LogicalVector& graph_split, bool walk_between_bridges);

// Every categorical value of a data set (R_cat x N, observation-major) must be one of its
// modifier's levels; `name` is the matrix's name in messages.
void check_cat_values(const int* z_cat, int R_cat, int N,
                      const std::vector<std::set<int>>& cat_levels, const char* name);

}  // namespace quorle

#endif
