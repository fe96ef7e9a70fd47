// The registered fits: both contract argument lists go through registered_fit, which fills the
// chain's data and settings records and runs the shared chain.
#include "entry_registered.h"

#include "chain_data.h"
#include "chain_result.h"
#include "chain_settings.h"

namespace quorle {

namespace {

// The contract arguments shared by both fits, after the data.
struct contract_settings {
  // Both fits fill these fields by position from a braced list, so their order here must match the
  // order there. Neighbours of equal type are the risk: exchanging save_samples and save_trees,
  // both bool, would still compile and quietly swap the two settings.
  bool rc_split;
  double prob_rc;
  bool sparse;
  double a_u, b_u;
  // The two vectors are held by reference, so a contract_settings must not outlive the call whose
  // arguments it was built from. That holds here: it is a temporary that lasts until
  // registered_fit returns, and registered_settings copies the values out.
  const Rcpp::NumericVector& mu0;
  const Rcpp::NumericVector& tau;
  double lambda, nu;
  int M, nd, burn, thin;
  bool save_samples, save_trees, verbose;
  int print_every;
};

// Which chain setting each contract argument becomes; the rest keep the records' defaults.
chain_settings registered_settings(bool compound_symmetry, double rho_init,
                                   const contract_settings& a) {
  // Starts from the record's defaults, and the lines below overwrite only what an argument
  // governs. A setting not assigned here, such as the move probabilities, therefore takes its
  // default in both fits, and changing that default changes them as well.
  chain_settings s;
  s.errors.compound_symmetry = compound_symmetry;
  s.errors.rho_init = rho_init;
  s.errors.lambda = a.lambda;
  // The argument nu is the degrees of freedom of the error variance's prior, with lambda above as
  // its scale.
  s.errors.sigma_df = a.nu;
  s.trees.random_combinations = a.rc_split;
  s.trees.prob_combination = a.prob_rc;
  // Copied element by element into the settings' own storage, so the record no longer depends on
  // the R vectors. The argument mu0 supplies the leaf means and tau the leaf standard deviations.
  s.trees.leaf_mean.assign(a.mu0.begin(), a.mu0.end());
  s.trees.leaf_sd.assign(a.tau.begin(), a.tau.end());
  s.trees.n_trees = a.M;
  s.sparsity.sparse = a.sparse;
  s.sparsity.sparse_a = a.a_u;
  s.sparsity.sparse_b = a.b_u;
  // The arguments nd, burn and thin are copied as they come; the range checks that read_output
  // makes do not take place on this route.
  s.output.n_draws = a.nd;
  s.output.n_burn = a.burn;
  s.output.thin = a.thin;
  s.output.keep_draws = a.save_samples;
  s.output.tree_texts = a.save_trees;
  s.output.verbose = a.verbose;
  s.output.print_every = a.print_every;
  return s;
}

// The common path of both fits. They differ in two values only, the error structure and the
// starting correlation, so whatever is changed here applies to both.
Rcpp::List registered_fit(bool compound_symmetry, double rho_init,
                          const Rcpp::NumericVector& Y_train, const Rcpp::IntegerVector& subj_id,
                          const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
                          const Rcpp::NumericMatrix& Z_cont_train,
                          const Rcpp::IntegerMatrix& Z_cat_train, const Rcpp::RObject& X_test,
                          const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test,
                          const Rcpp::LogicalVector& unif_cuts,
                          Rcpp::Nullable<Rcpp::List> cutpoints_list,
                          Rcpp::Nullable<Rcpp::List> cat_levels_list,
                          Rcpp::Nullable<Rcpp::List> edge_mat_list,
                          const Rcpp::LogicalVector& graph_split, const contract_settings& args) {
  // Filled by position with the first 14 members of chain_data, in the same order as in
  // read_data_list. That reader goes on to give shift, shift_test and trials; here they are left
  // to their defaults, as are the random effects and the constant covariates.
  chain_data data{
      Y_train,       subj_id,     ni,         X_train,   Z_cont_train,   Z_cat_train,
      X_test,        Z_cont_test, Z_cat_test, unif_cuts, cutpoints_list, cat_levels_list,
      edge_mat_list, graph_split};
  // No pass_rows_scope is opened around the chain, unlike in quorle_fit, so the tree passes run in
  // whatever way applies without one.
  return fit_chain(data, registered_settings(compound_symmetry, rho_init, args));
}

}  // namespace

// Independent errors: the structure flag is false and the starting correlation is passed as 0. The
// three reserved parameters have no names because nothing reads them, but they keep their places,
// since the arguments are matched by position and removing one would shift all that follow.
Rcpp::List quorle_ind_fit(
    const Rcpp::NumericVector& Y_train, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test,
    const Rcpp::LogicalVector& unif_cuts, Rcpp::Nullable<Rcpp::List> cutpoints_list,
    Rcpp::Nullable<Rcpp::List> cat_levels_list, Rcpp::Nullable<Rcpp::List> edge_mat_list,
    const Rcpp::LogicalVector& graph_split, int /*reserved_int*/, bool rc_split, double prob_rc,
    double /*reserved_real_1*/, double /*reserved_real_2*/, bool sparse, double a_u, double b_u,
    const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau, double lambda, double nu, int M,
    int nd, int burn, int thin, bool save_samples, bool save_trees, bool verbose, int print_every) {
  // The braced list builds the contract_settings in place, in the order of its fields. The
  // reserved arguments are left out of it, so rc_split comes first.
  return registered_fit(false, 0.0, Y_train, subj_id, ni, X_train, Z_cont_train, Z_cat_train,
                        X_test, Z_cont_test, Z_cat_test, unif_cuts, cutpoints_list, cat_levels_list,
                        edge_mat_list, graph_split,
                        {rc_split, prob_rc, sparse, a_u, b_u, mu0, tau, lambda, nu, M, nd, burn,
                         thin, save_samples, save_trees, verbose, print_every});
}

// Compound symmetry: rho_init stands second, which puts each later argument one place further on
// than in quorle_ind_fit. The rest of the list is the same, reserved places included.
Rcpp::List quorle_cs_fit(
    const Rcpp::NumericVector& Y_train, double rho_init, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test, const Rcpp::RObject& Z_cat_test,
    const Rcpp::LogicalVector& unif_cuts, Rcpp::Nullable<Rcpp::List> cutpoints_list,
    Rcpp::Nullable<Rcpp::List> cat_levels_list, Rcpp::Nullable<Rcpp::List> edge_mat_list,
    const Rcpp::LogicalVector& graph_split, int /*reserved_int*/, bool rc_split, double prob_rc,
    double /*reserved_real_1*/, double /*reserved_real_2*/, bool sparse, double a_u, double b_u,
    const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau, double lambda, double nu, int M,
    int nd, int burn, int thin, bool save_samples, bool save_trees, bool verbose, int print_every) {
  // Passes true and the caller's rho_init where the independent fit passes false and 0. The braced
  // list must stay identical to the one in quorle_ind_fit, as both fill the same fields by
  // position.
  return registered_fit(true, rho_init, Y_train, subj_id, ni, X_train, Z_cont_train, Z_cat_train,
                        X_test, Z_cont_test, Z_cat_test, unif_cuts, cutpoints_list, cat_levels_list,
                        edge_mat_list, graph_split,
                        {rc_split, prob_rc, sparse, a_u, b_u, mu0, tau, lambda, nu, M, nd, burn,
                         thin, save_samples, save_trees, verbose, print_every});
}

}  // namespace quorle
