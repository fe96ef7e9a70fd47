// The chain shared by both error models: set-up, the backfitting loop, bookkeeping of fits and
// residuals, kept draws, and the result list. The error model enters in exactly two places:
// the tree update (independent or compound-symmetry leaf posterior) and the redraw of the
// error parameters after each sweep (sigma, or sigma then rho).
#include "sampler.h"

#include <RcppArmadillo.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "global_updates.h"
#include "intake.h"
#include "leaf_posterior.h"
#include "model_records.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"
#include "tree_moves.h"
#include "tree_text.h"

namespace quorle {

namespace {

struct fit_arguments {
  Rcpp::NumericVector Y_train;
  Rcpp::IntegerVector subj_id;
  Rcpp::IntegerVector ni;
  Rcpp::NumericMatrix X_train;
  Rcpp::NumericMatrix Z_cont_train;
  Rcpp::IntegerMatrix Z_cat_train;
  Rcpp::RObject X_test;
  Rcpp::RObject Z_cont_test;
  Rcpp::RObject Z_cat_test;
  Rcpp::LogicalVector unif_cuts;
  Rcpp::Nullable<Rcpp::List> cutpoints_list;
  Rcpp::Nullable<Rcpp::List> cat_levels_list;
  Rcpp::Nullable<Rcpp::List> edge_mat_list;
  Rcpp::LogicalVector graph_split;
  bool rc_split;
  double prob_rc;
  bool sparse;
  double a_u;
  double b_u;
  Rcpp::NumericVector mu0;
  Rcpp::NumericVector tau;
  double lambda;
  double nu;
  int M;
  int nd;
  int burn;
  int thin;
  bool save_samples;
  bool save_trees;
  bool verbose;
  int print_every;
};

struct error_model {
  bool compound_symmetry;
  double rho_init;
};

[[noreturn]] void bad_argument(const std::string& message) { fail(message); }

// Settings that would divide by zero, loop forever or index outside the data are refused
// before any data are read or any random number is drawn.
void check_settings(const fit_arguments& a, const error_model& em) {
  if (a.nd < 1) bad_argument("nd (number of kept draws) must be at least 1, but is " + std::to_string(a.nd));
  if (a.thin < 1) bad_argument("thin must be at least 1, but is " + std::to_string(a.thin));
  if (a.burn < 0) bad_argument("burn must not be negative, but is " + std::to_string(a.burn));
  if (a.M < 1) bad_argument("M (trees per coefficient) must be at least 1, but is " + std::to_string(a.M));
  if (a.verbose && a.print_every < 1)
    bad_argument("print_every must be at least 1 when verbose is TRUE, but is " +
                 std::to_string(a.print_every));
  const double iterations = a.burn + (static_cast<double>(a.nd) - 1.0) * a.thin + 1.0;
  if (iterations > 2147483647.0)
    bad_argument("burn + (nd - 1) * thin + 1 iterations do not fit in a 32-bit integer");
  if (!(a.lambda >= 0.0)) bad_argument("lambda must be non-negative");
  if (!(a.nu >= 0.0)) bad_argument("nu must be non-negative");
  if (a.sparse && !(a.a_u > 0.0 && a.b_u > 0.0))
    bad_argument("a_u and b_u must be positive when sparse is TRUE");
  if (a.rc_split && !(a.prob_rc >= 0.0 && a.prob_rc <= 1.0))
    bad_argument("prob_rc must lie in [0, 1] when rc_split is TRUE");
  if (em.compound_symmetry && !(em.rho_init > 0.0 && em.rho_init < 1.0)) {
    std::ostringstream msg;
    msg << "rho_init must lie strictly between 0 and 1, but is " << em.rho_init;
    bad_argument(msg.str());
  }
}

void check_prior_vectors(const fit_arguments& a, int p) {
  for (const auto& [name, v] : {std::pair<const char*, const Rcpp::NumericVector*>{"mu0", &a.mu0},
                                {"tau", &a.tau}}) {
    if (v->size() < p) {
      std::ostringstream msg;
      msg << name << " must have one value per coefficient (p = " << p << "), but has "
          << v->size();
      bad_argument(msg.str());
    }
  }
  for (int j = 0; j < p; ++j) {
    if (!(a.tau[j] > 0.0 && std::isfinite(a.tau[j]))) {
      std::ostringstream msg;
      msg << "tau must be positive and finite, but tau[" << j + 1 << "] is " << a.tau[j];
      bad_argument(msg.str());
    }
    if (!std::isfinite(a.mu0[j])) {
      std::ostringstream msg;
      msg << "mu0 must be finite, but mu0[" << j + 1 << "] is " << a.mu0[j];
      bad_argument(msg.str());
    }
  }
}

// The split-set switches must cover every modifier, and a modifier can only use supplied
// cutpoints or a graph when they were supplied.
void check_split_switches(const fit_arguments& a, int R_cont, int R_cat) {
  if (R_cont > 0) {
    if (a.unif_cuts.size() != R_cont)
      bad_argument("unif_cuts must have one entry per continuous modifier (" +
                   std::to_string(R_cont) + "), but has " + std::to_string(a.unif_cuts.size()));
    if (a.cutpoints_list.isNull()) {
      for (int k = 0; k < R_cont; ++k)
        if (a.unif_cuts[k] == 0)
          bad_argument("unif_cuts is FALSE for continuous modifier " + std::to_string(k + 1) +
                       ", but no cutpoints_list was supplied");
    }
  }
  if (R_cat > 0) {
    if (a.graph_split.size() != R_cat)
      bad_argument("graph_split must have one entry per categorical modifier (" +
                   std::to_string(R_cat) + "), but has " + std::to_string(a.graph_split.size()));
    if (a.edge_mat_list.isNull()) {
      for (int k = 0; k < R_cat; ++k)
        if (a.graph_split[k] == 1)
          bad_argument("graph_split is TRUE for categorical modifier " + std::to_string(k + 1) +
                       ", but no edge_mat_list was supplied");
    }
  }
  if (a.rc_split && R_cont == 1 && a.prob_rc > 0.0)
    bad_argument(
        "random-combination rules need at least two continuous modifiers: set rc_split to FALSE "
        "or prob_rc to 0");
}

// Updating one tree takes two passes over its observations. Before the move, `take_out` adds
// the tree's contribution x_ij mu_l back to the partial residual, so that the move sees the
// residual without this tree (with `posterior` given, for independent errors, the same pass
// accumulates the current tree's leaf posterior from those residuals, exactly as
// compute_posterior_ind would). After the move, `put_back` subtracts the new contribution.
//
// `unit_x` says that covariate j is 1 for every observation (the intercept): the loops then skip
// loading it, and x * mu = mu and x * x = 1 exactly, so the numbers are the same.
template <bool unit_x>
void take_out(const tree& t, const suff_stat_map& map, int j, data_info& di,
              diag_posterior* posterior, double sigma, const tree_prior_info& tree_pi) {
  posterior->ids.clear();
  posterior->P.clear();
  posterior->Theta.clear();
  for (const auto& [nid, obs] : map) {
    const double mu = t.get_ptr(nid)->mu;
    ind_leaf_accumulator leaf(sigma, tree_pi);
    for (int i : obs) {
      const double x = unit_x ? 1.0 : di.x[j + di.p * i];
      const double r = di.rp[i] + x * mu;
      di.rp[i] = r;
      leaf.add(x, r);
    }
    leaf.finish(obs, j, di);
    posterior->ids.push_back(nid);
    posterior->P.push_back(leaf.P);
    posterior->Theta.push_back(leaf.Theta);
  }
}

// The compound-symmetry variant refreshes what depends on the residuals in the tree's kept leaf
// statistics, each leaf's B and the subjects' residual sums T, exactly as compute_p_theta_cs
// would compute them; S and Q stay as they were computed when the leaf was made.
template <bool unit_x>
void take_out(const tree& t, const suff_stat_map& map, int j, data_info& di,
              cs_tree_stats& stats) {
  if (stats.leaves.size() != map.size())
    fail("[take_out]: kept leaf statistics do not match the tree's leaves");
  stats.T.assign(di.n, 0.0);
  double* T = stats.T.data();
  std::size_t a = 0;
  for (const auto& [nid, obs] : map) {
    cs_leaf_stats& leaf = stats.leaves[a++];
    if (leaf.id != nid) fail("[take_out]: kept leaf statistics do not match the tree's leaves");
    const double mu = t.get_ptr(nid)->mu;
    double B = 0.0;
    for (int i : obs) {
      const double x = unit_x ? 1.0 : di.x[j + di.p * i];
      const double r = di.rp[i] + x * mu;
      di.rp[i] = r;
      B += x * r;
      T[di.subj_id[i]] += r;
    }
    leaf.B = B;
  }
}

template <bool unit_x>
void put_back(const tree& t, const suff_stat_map& map, int j, data_info& di) {
  for (const auto& [nid, obs] : map) {
    const double mu = t.get_ptr(nid)->mu;
    for (int i : obs) di.rp[i] -= (unit_x ? 1.0 : di.x[j + di.p * i]) * mu;
  }
}

// Whether covariate j equals 1 for every observation of a data set.
bool is_unit_covariate(int j, const data_info& di) {
  for (int i = 0; i < di.N; ++i)
    if (di.x[j + di.p * i] != 1.0) return false;
  return true;
}

// The coefficient values beta_j(z_i) (at i * p + j) and fits sum_j x_ij beta_j(z_i) of one data
// set, evaluated from the trees' maps when a draw is kept; the chain itself needs only the
// residuals.
struct fit_buffers {
  std::vector<double> fit;
  std::vector<double> beta;
};

void evaluate_fits(const std::vector<std::vector<tree>>& trees,
                   const std::vector<suff_stat_map>& maps, const data_info& di, fit_buffers& buf) {
  const int p = di.p;
  std::fill(buf.beta.begin(), buf.beta.end(), 0.0);
  for (int j = 0; j < p; ++j) {
    const std::size_t M = trees[j].size();
    for (std::size_t m = 0; m < M; ++m) {
      for (const auto& [nid, obs] : maps[j * M + m]) {
        const double mu = trees[j][m].get_ptr(nid)->mu;
        for (int i : obs) buf.beta[static_cast<std::size_t>(i) * p + j] += mu;
      }
    }
  }
  for (int i = 0; i < di.N; ++i) {
    double fit = 0.0;
    for (int j = 0; j < p; ++j) fit += di.x[j + p * i] * buf.beta[static_cast<std::size_t>(i) * p + j];
    buf.fit[i] = fit;
  }
}

// Per subject, the sum and the sum of squares of the residuals, which the error-model updates
// read. Recomputed once per sweep, in observation order.
void subject_sums(data_info& di) {
  std::fill(di.r_sum, di.r_sum + di.n, 0.0);
  std::fill(di.r2_sum, di.r2_sum + di.n, 0.0);
  for (int i = 0; i < di.N; ++i) {
    const double r = di.rp[i];
    di.r_sum[di.subj_id[i]] += r;
    di.r2_sum[di.subj_id[i]] += r * r;
  }
}

// A numeric R array with the given dimensions, zero-filled.
Rcpp::NumericVector zero_array(std::initializer_list<int> dims) {
  R_xlen_t size = 1;
  for (int d : dims) size *= d;
  Rcpp::NumericVector out(size);
  out.attr("dim") = Rcpp::IntegerVector(dims);
  return out;
}

void print_progress(int t, int T, int burn, int print_every) {
  int shown = -1;
  const char* phase = "; Sampling";
  if (t < burn) {
    if (t % print_every == 0) {
      shown = t;
      phase = "; Warmup";
    }
  } else if (t == burn || t % print_every == 0) {
    shown = t;
  } else if (t == T - 1) {
    shown = T;
  }
  if (shown < 0) return;
  print_line("  MCMC Iteration: ", shown, " of ", T, phase);
  check_interrupt();
}

Rcpp::List run_chain(const fit_arguments& a, const error_model& em) {
  Rcpp::RNGScope rng_scope;
  const set_str_conversion conv;
  check_settings(a, em);

  // Sizes and cross-checks of the data.
  int N = 0, n = 0, p = 0, R = 0, R_cont = 0, R_cat = 0, N_test = 0;
  parse_training_data(N, n, p, R, R_cont, R_cat, a.ni, a.X_train, a.Z_cont_train, a.Z_cat_train);
  check_response(a.Y_train, N);
  check_subjects(a.subj_id, a.ni, N);
  parse_testing_data(N_test, p, R_cont, R_cat, a.X_test, a.Z_cont_test, a.Z_cat_test);
  if (a.verbose) {
    print_line(" p = ", p, " R_cont = ", R_cont, " R_cat = ", R_cat);
    print_line("N_train = ", N, " n_train = ", n);
    print_line("N_test = ", N_test);
  }
  check_split_switches(a, R_cont, R_cat);

  // The testing matrices as typed handles (only read when there are testing data).
  Rcpp::NumericMatrix X_test, Z_cont_test;
  Rcpp::IntegerMatrix Z_cat_test;
  if (N_test > 0) {
    X_test = Rcpp::NumericMatrix(a.X_test);
    if (R_cont > 0) Z_cont_test = Rcpp::NumericMatrix(a.Z_cont_test);
    if (R_cat > 0) Z_cat_test = Rcpp::IntegerMatrix(a.Z_cat_test);
  }

  // Split sets.
  std::vector<std::set<double>> cutpoints;
  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  std::vector<edge_list> edges;
  if (R_cont > 0 && a.cutpoints_list.isNotNull())
    parse_cutpoints(cutpoints, R_cont, Rcpp::List(a.cutpoints_list.get()), a.unif_cuts);
  if (R_cat > 0) {
    if (a.cat_levels_list.isNull()) fail("Must provide list of categorical levels");
    parse_cat_levels(cat_levels, K, R_cat, Rcpp::List(a.cat_levels_list.get()));
    if (a.edge_mat_list.isNotNull())
      parse_graphs(edges, R_cat, Rcpp::List(a.edge_mat_list.get()), a.graph_split);
    check_cat_values(a.Z_cat_train.begin(), R_cat, N, cat_levels, "Z_cat_train");
    if (N_test > 0) check_cat_values(Z_cat_test.begin(), R_cat, N_test, cat_levels, "Z_cat_test");
  }
  check_prior_vectors(a, p);

  // Working buffers and the two data records.
  fit_buffers train{std::vector<double>(N, 0.0), std::vector<double>(static_cast<std::size_t>(N) * p, 0.0)};
  fit_buffers test{std::vector<double>(N_test, 0.0),
                   std::vector<double>(static_cast<std::size_t>(N_test) * p, 0.0)};
  std::vector<double> rp(N, 0.0), r_sum(n, 0.0), r2_sum(n, 0.0);
  data_info di_train;
  di_train.N = N;
  di_train.n = n;
  di_train.p = p;
  di_train.R = R;
  di_train.R_cont = R_cont;
  di_train.R_cat = R_cat;
  di_train.subj_id = a.subj_id.begin();
  di_train.ni = a.ni.begin();
  di_train.x = a.X_train.begin();
  di_train.z_cont = R_cont > 0 ? a.Z_cont_train.begin() : nullptr;
  di_train.z_cat = R_cat > 0 ? a.Z_cat_train.begin() : nullptr;
  di_train.rp = rp.data();
  di_train.r_sum = r_sum.data();
  di_train.r2_sum = r2_sum.data();
  data_info di_test;
  if (N_test > 0) {
    di_test.N = N_test;
    di_test.p = p;
    di_test.R = R;
    di_test.R_cont = R_cont;
    di_test.R_cat = R_cat;
    di_test.x = X_test.begin();
    di_test.z_cont = R_cont > 0 ? Z_cont_test.begin() : nullptr;
    di_test.z_cat = R_cat > 0 ? Z_cat_test.begin() : nullptr;
  }

  // Per-coefficient splitting state and prior records.
  std::vector<std::vector<double>> theta(p, std::vector<double>(R, 1.0 / R));
  std::vector<double> u(p, 1.0 / (R + 1.0));
  std::vector<std::vector<int>> var_count(p, std::vector<int>(R, 0));
  std::vector<double> theta_rc(p, R_cont > 1 ? 2.0 / R_cont : 1.0);
  std::vector<tree_prior_info> tree_pi(p);
  for (int j = 0; j < p; ++j) {
    tree_prior_info& pi = tree_pi[j];
    pi.theta = &theta[j];
    pi.var_count = &var_count[j];
    pi.unif_cuts = a.unif_cuts.begin();
    if (R_cont > 0) pi.cutpoints = &cutpoints;
    if (R_cont > 0 && a.rc_split) {
      pi.rc_split = true;
      pi.prob_rc = &a.prob_rc;
      pi.theta_rc = &theta_rc[j];
    }
    if (R_cat > 0) {
      pi.cat_levels = &cat_levels;
      pi.edges = &edges;
      pi.K = &K;
      pi.graph_split = a.graph_split.begin();
    }
    pi.mu0 = a.mu0[j];
    pi.tau = a.tau[j];
  }

  std::vector<int> accept(p, 0);
  double sigma = 1.0;
  double rho = em.rho_init;
  const int T = a.burn + (a.nd - 1) * a.thin + 1;

  // p x M single-leaf trees; every observation starts under leaf 1 with value 0, so the trees
  // contribute nothing yet and the residuals start at the response.
  const std::size_t n_trees = static_cast<std::size_t>(p) * a.M;
  std::vector<std::vector<tree>> trees(p, std::vector<tree>(a.M));
  std::vector<suff_stat_map> train_maps(n_trees), test_maps(n_trees);
  auto tree_index = [&](int j, int m) { return static_cast<std::size_t>(j) * a.M + m; };
  for (int j = 0; j < p; ++j) {
    for (int m = 0; m < a.M; ++m) {
      const std::size_t k = tree_index(j, m);
      tree_traversal(train_maps[k], trees[j][m], di_train);
      if (N_test > 0) tree_traversal(test_maps[k], trees[j][m], di_test);
    }
  }
  if (a.verbose && !em.compound_symmetry) print_line("Finished initial tree traversal");
  for (int i = 0; i < N; ++i) rp[i] = a.Y_train[i];

  // Results.
  const int nd = a.nd;
  Rcpp::NumericVector fit_train_mean = zero_array({N, 1});
  Rcpp::NumericVector beta_train_mean = zero_array({N, p});
  Rcpp::NumericVector fit_test_mean = zero_array({std::max(N_test, 1), 1});
  Rcpp::NumericVector beta_test_mean = zero_array({std::max(N_test, 1), p});
  Rcpp::NumericVector fit_train_draws, beta_train_draws, fit_test_draws, beta_test_draws;
  if (a.save_samples) {
    fit_train_draws = zero_array({nd, N});
    beta_train_draws = zero_array({nd, N, p});
    if (N_test > 0) {
      fit_test_draws = zero_array({nd, N_test});
      beta_test_draws = zero_array({nd, N_test, p});
    }
  }
  Rcpp::NumericVector sigma_trace = zero_array({T, 1});
  Rcpp::NumericVector rho_trace = zero_array({T, 1});
  Rcpp::NumericVector total_accept = zero_array({nd, p});
  Rcpp::NumericVector var_count_trace = zero_array({T, R, p});
  Rcpp::NumericVector theta_trace;
  if (a.sparse) theta_trace = zero_array({T, R, p});
  Rcpp::List tree_draws(nd);

  RNG gen;
  // The tree being updated: its leaf posterior (independent errors) or leaf statistics
  // (compound symmetry), computed while it is taken out of the residuals.
  diag_posterior current;
  cs_tree_stats current_cs;
  cs_subject_weights cs_weights;
  std::vector<char> unit_x(p);
  for (int j = 0; j < p; ++j) unit_x[j] = is_unit_covariate(j, di_train);
  cs_leaf_accumulator cs_scratch(em.compound_symmetry ? n : 0);
  // Compound symmetry: each tree's leaf statistics, kept between its updates.
  std::vector<std::vector<cs_leaf_stats>> cs_leaves(em.compound_symmetry ? n_trees : 0);
  for (int j = 0; j < p && em.compound_symmetry; ++j) {
    for (int m = 0; m < a.M; ++m) {
      const std::size_t k = tree_index(j, m);
      cs_leaves[k].resize(1);
      add_leaf_cs(cs_leaves[k][0], 1, train_maps[k].at(1), j, di_train, cs_scratch, nullptr);
    }
  }
  const R_xlen_t TR = static_cast<R_xlen_t>(T) * R;
  for (int t = 0; t < T; ++t) {
    if (a.verbose) print_progress(t, T, a.burn, a.print_every);
    const bool sampling = t >= a.burn;
    for (int j = 0; j < p; ++j) {
      accept[j] = 0;
      for (int m = 0; m < a.M; ++m) {
        tree& tr = trees[j][m];
        suff_stat_map& train_map = train_maps[tree_index(j, m)];
        suff_stat_map& test_map = test_maps[tree_index(j, m)];
        int accepted = 0;
        if (em.compound_symmetry) {
          cs_weights.update(rho, sigma, di_train);
          // The tree's kept leaf statistics stand in as the current ones for this update (and
          // the move replaces them by the new tree's when it is accepted).
          current_cs.leaves.swap(cs_leaves[tree_index(j, m)]);
          if (unit_x[j]) {
            take_out<true>(tr, train_map, j, di_train, current_cs);
          } else {
            take_out<false>(tr, train_map, j, di_train, current_cs);
          }
          update_tree_cs(tr, accepted, j, train_map, test_map, di_train, di_test, tree_pi[j], gen,
                         cs_weights, current_cs, cs_scratch);
          current_cs.leaves.swap(cs_leaves[tree_index(j, m)]);
        } else {
          if (unit_x[j]) {
            take_out<true>(tr, train_map, j, di_train, &current, sigma, tree_pi[j]);
          } else {
            take_out<false>(tr, train_map, j, di_train, &current, sigma, tree_pi[j]);
          }
          update_tree_ind(tr, accepted, j, sigma, train_map, test_map, di_train, di_test,
                          tree_pi[j], gen, current, unit_x[j]);
        }
        accept[j] += accepted;
        if (unit_x[j]) {
          put_back<true>(tr, train_map, j, di_train);
        } else {
          put_back<false>(tr, train_map, j, di_train);
        }
      }
      if (a.sparse) {
        update_theta_u(theta[j], u[j], var_count[j], R, a.a_u, a.b_u, gen);
        for (int k = 0; k < R; ++k) theta_trace[t + T * k + TR * j] = theta[j][k];
      }
    }
    for (int j = 0; j < p; ++j)
      for (int k = 0; k < R; ++k) var_count_trace[t + T * k + TR * j] = var_count[j][k];

    subject_sums(di_train);
    if (em.compound_symmetry) {
      update_sigma_cs(sigma, rho, a.nu, a.lambda, di_train, gen);
      update_rho(rho, sigma, di_train, gen);
      rho_trace[t] = rho;
    } else {
      update_sigma_ind(sigma, a.nu, a.lambda, di_train, gen);
    }
    sigma_trace[t] = sigma;

    if (!sampling || (t - a.burn) % a.thin != 0) continue;
    const int d = (t - a.burn) / a.thin;
    for (int j = 0; j < p; ++j) total_accept[d + static_cast<R_xlen_t>(nd) * j] = accept[j];
    if (a.save_trees) {
      Rcpp::List ensembles(p);
      for (int j = 0; j < p; ++j) {
        Rcpp::CharacterVector strings(a.M);
        for (int m = 0; m < a.M; ++m) strings[m] = write_tree(trees[j][m], tree_pi[j], conv);
        ensembles[j] = strings;
      }
      tree_draws[d] = ensembles;
    }
    evaluate_fits(trees, train_maps, di_train, train);
    if (N_test > 0) evaluate_fits(trees, test_maps, di_test, test);
    const R_xlen_t ndN = static_cast<R_xlen_t>(nd) * N;
    const R_xlen_t ndNt = static_cast<R_xlen_t>(nd) * N_test;
    for (int i = 0; i < N; ++i) {
      fit_train_mean[i] += train.fit[i];
      if (a.save_samples) fit_train_draws[d + static_cast<R_xlen_t>(nd) * i] = train.fit[i];
      for (int j = 0; j < p; ++j) {
        const double b = train.beta[static_cast<std::size_t>(i) * p + j];
        beta_train_mean[i + static_cast<R_xlen_t>(N) * j] += b;
        if (a.save_samples) beta_train_draws[d + static_cast<R_xlen_t>(nd) * i + ndN * j] = b;
      }
    }
    for (int i = 0; i < N_test; ++i) {
      fit_test_mean[i] += test.fit[i];
      if (a.save_samples) fit_test_draws[d + static_cast<R_xlen_t>(nd) * i] = test.fit[i];
      for (int j = 0; j < p; ++j) {
        const double b = test.beta[static_cast<std::size_t>(i) * p + j];
        beta_test_mean[i + static_cast<R_xlen_t>(N_test) * j] += b;
        if (a.save_samples) beta_test_draws[d + static_cast<R_xlen_t>(nd) * i + ndNt * j] = b;
      }
    }
  }

  for (Rcpp::NumericVector* mean : {&fit_train_mean, &beta_train_mean, &fit_test_mean, &beta_test_mean})
    for (double& value : *mean) value /= nd;

  std::vector<std::pair<const char*, SEXP>> out;
  out.emplace_back("fit_train_mean", fit_train_mean);
  out.emplace_back("beta_train_mean", beta_train_mean);
  if (a.save_samples) {
    out.emplace_back("fit_train", fit_train_draws);
    out.emplace_back("beta_train", beta_train_draws);
  }
  if (N_test > 0) {
    out.emplace_back("fit_test_mean", fit_test_mean);
    out.emplace_back("beta_test_mean", beta_test_mean);
    if (a.save_samples) {
      out.emplace_back("fit_test", fit_test_draws);
      out.emplace_back("beta_test", beta_test_draws);
    }
  }
  out.emplace_back("sigma", sigma_trace);
  if (em.compound_symmetry) out.emplace_back("rho", rho_trace);
  out.emplace_back("total_accept", total_accept);
  out.emplace_back("var_count", var_count_trace);
  if (a.save_trees) out.emplace_back("trees", tree_draws);
  if (a.sparse) out.emplace_back("theta", theta_trace);

  Rcpp::List result(out.size());
  Rcpp::CharacterVector names(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    result[k] = out[k].second;
    names[k] = out[k].first;
  }
  result.attr("names") = names;
  return result;
}

}  // namespace

Rcpp::List quorle_ind_fit(
    const Rcpp::NumericVector& Y_train, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test,
    const Rcpp::RObject& Z_cat_test, const Rcpp::LogicalVector& unif_cuts,
    Rcpp::Nullable<Rcpp::List> cutpoints_list, Rcpp::Nullable<Rcpp::List> cat_levels_list,
    Rcpp::Nullable<Rcpp::List> edge_mat_list, const Rcpp::LogicalVector& graph_split,
    int /*reserved_int*/, bool rc_split, double prob_rc, double /*reserved_real_1*/,
    double /*reserved_real_2*/, bool sparse, double a_u, double b_u,
    const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau, double lambda, double nu,
    int M, int nd, int burn, int thin, bool save_samples, bool save_trees, bool verbose,
    int print_every) {
  const fit_arguments args{Y_train,     subj_id,        ni,           X_train,      Z_cont_train,
                           Z_cat_train, X_test,         Z_cont_test,  Z_cat_test,   unif_cuts,
                           cutpoints_list, cat_levels_list, edge_mat_list, graph_split, rc_split,
                           prob_rc,     sparse,         a_u,          b_u,          mu0,
                           tau,         lambda,         nu,           M,            nd,
                           burn,        thin,           save_samples, save_trees,   verbose,
                           print_every};
  return run_chain(args, error_model{false, 0.0});
}

Rcpp::List quorle_cs_fit(
    const Rcpp::NumericVector& Y_train, double rho_init, const Rcpp::IntegerVector& subj_id,
    const Rcpp::IntegerVector& ni, const Rcpp::NumericMatrix& X_train,
    const Rcpp::NumericMatrix& Z_cont_train, const Rcpp::IntegerMatrix& Z_cat_train,
    const Rcpp::RObject& X_test, const Rcpp::RObject& Z_cont_test,
    const Rcpp::RObject& Z_cat_test, const Rcpp::LogicalVector& unif_cuts,
    Rcpp::Nullable<Rcpp::List> cutpoints_list, Rcpp::Nullable<Rcpp::List> cat_levels_list,
    Rcpp::Nullable<Rcpp::List> edge_mat_list, const Rcpp::LogicalVector& graph_split,
    int /*reserved_int*/, bool rc_split, double prob_rc, double /*reserved_real_1*/,
    double /*reserved_real_2*/, bool sparse, double a_u, double b_u,
    const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau, double lambda, double nu,
    int M, int nd, int burn, int thin, bool save_samples, bool save_trees, bool verbose,
    int print_every) {
  const fit_arguments args{Y_train,     subj_id,        ni,           X_train,      Z_cont_train,
                           Z_cat_train, X_test,         Z_cont_test,  Z_cat_test,   unif_cuts,
                           cutpoints_list, cat_levels_list, edge_mat_list, graph_split, rc_split,
                           prob_rc,     sparse,         a_u,          b_u,          mu0,
                           tau,         lambda,         nu,           M,            nd,
                           burn,        thin,           save_samples, save_trees,   verbose,
                           print_every};
  return run_chain(args, error_model{true, rho_init});
}

}  // namespace quorle
