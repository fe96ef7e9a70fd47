// The chain shared by every fit routine: set-up, the loop over the Gibbs blocks of one iteration
// (the backfitting sweep over the trees, then the non-tree blocks, each in its own unit), the
// bookkeeping of kept draws, and the result list. The error model enters the tree update
// (independent or compound-symmetry leaf posterior) and chooses the non-tree blocks.
#include "sampler.h"

#include <RcppArmadillo.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "coefficient_scales.h"
#include "diagnostics.h"
#include "draw_summaries.h"
#include "error_compound_symmetry.h"
#include "ensemble_leaves.h"
#include "error_independent.h"
#include "global_updates.h"
#include "intake.h"
#include "latent_outcome.h"
#include "subject_effects.h"
#include "leaf_posterior.h"
#include "model_records.h"
#include "random_effects.h"
#include "offset_array.h"
#include "rng.h"
#include "suff_stat.h"
#include "tree.h"
#include "tree_moves.h"
#include "tree_table.h"
#include "tree_text.h"
#include "warm_start.h"

namespace quorle {

namespace {

[[noreturn]] void bad_argument(const std::string& message) { fail(message); }

// Settings that would divide by zero, loop forever or index outside the data are refused
// before any data are read or any random number is drawn.
void check_settings(const chain_settings& s) {
  if (s.nd < 1) bad_argument("nd (number of kept draws) must be at least 1, but is " + std::to_string(s.nd));
  if (s.thin < 1) bad_argument("thin must be at least 1, but is " + std::to_string(s.thin));
  if (s.burn < 0) bad_argument("burn must not be negative, but is " + std::to_string(s.burn));
  if (s.M < 1) bad_argument("M (trees per coefficient) must be at least 1, but is " + std::to_string(s.M));
  if (s.verbose && s.print_every < 1)
    bad_argument("print_every must be at least 1 when verbose is TRUE, but is " +
                 std::to_string(s.print_every));
  const double iterations = s.burn + (static_cast<double>(s.nd) - 1.0) * s.thin + 1.0;
  if (iterations > 2147483647.0)
    bad_argument("burn + (nd - 1) * thin + 1 iterations do not fit in a 32-bit integer");
  if (!(s.lambda >= 0.0)) bad_argument("lambda must be non-negative");
  if (!(s.nu >= 0.0)) bad_argument("nu must be non-negative");
  if (s.sparse && !(s.a_u > 0.0 && s.b_u > 0.0))
    bad_argument("a_u and b_u must be positive when sparse is TRUE");
  if (s.rc_split && !(s.prob_rc >= 0.0 && s.prob_rc <= 1.0))
    bad_argument("prob_rc must lie in [0, 1] when rc_split is TRUE");
  if (s.compound_symmetry && !(s.rho_init > 0.0 && s.rho_init < 1.0)) {
    std::ostringstream msg;
    msg << "rho_init must lie strictly between 0 and 1, but is " << s.rho_init;
    bad_argument(msg.str());
  }
  if (!(s.alpha > 0.0 && s.alpha < 1.0)) bad_argument("alpha must lie strictly between 0 and 1");
  if (!(s.beta >= 0.0 && std::isfinite(s.beta))) bad_argument("beta must be finite and non-negative");
  if (!(s.error.rho_step > 0.0 && std::isfinite(s.error.rho_step)))
    bad_argument("rho_step must be positive and finite");
  if (s.error.rho_steps < 1) bad_argument("rho_steps must be at least 1");
  if (!(s.error.rho_accept_target > 0.0 && s.error.rho_accept_target < 1.0))
    bad_argument("rho_accept_target must lie strictly between 0 and 1");
}

void check_prior_vectors(const chain_settings& s, int p) {
  for (const auto& [name, v] : {std::pair<const char*, const std::vector<double>*>{"mu0", &s.mu0},
                                {"tau", &s.tau}}) {
    if (static_cast<int>(v->size()) < p) {
      std::ostringstream msg;
      msg << name << " must have one value per coefficient (p = " << p << "), but has "
          << v->size();
      bad_argument(msg.str());
    }
  }
  for (int j = 0; j < p; ++j) {
    if (!(s.tau[j] > 0.0 && std::isfinite(s.tau[j]))) {
      std::ostringstream msg;
      msg << "tau must be positive and finite, but tau[" << j + 1 << "] is " << s.tau[j];
      bad_argument(msg.str());
    }
    if (!std::isfinite(s.mu0[j])) {
      std::ostringstream msg;
      msg << "mu0 must be finite, but mu0[" << j + 1 << "] is " << s.mu0[j];
      bad_argument(msg.str());
    }
  }
}

// The split-set switches must cover every modifier, and a modifier can only use supplied
// cutpoints or a graph when they were supplied.
void check_split_switches(const chain_data& d, const chain_settings& s, int R_cont, int R_cat) {
  if (R_cont > 0) {
    if (d.unif_cuts.size() != R_cont)
      bad_argument("unif_cuts must have one entry per continuous modifier (" +
                   std::to_string(R_cont) + "), but has " + std::to_string(d.unif_cuts.size()));
    if (d.cutpoints_list.isNull()) {
      for (int k = 0; k < R_cont; ++k)
        if (d.unif_cuts[k] == 0)
          bad_argument("unif_cuts is FALSE for continuous modifier " + std::to_string(k + 1) +
                       ", but no cutpoints_list was supplied");
    }
  }
  if (R_cat > 0) {
    if (d.graph_split.size() != R_cat)
      bad_argument("graph_split must have one entry per categorical modifier (" +
                   std::to_string(R_cat) + "), but has " + std::to_string(d.graph_split.size()));
    if (d.edge_mat_list.isNull()) {
      for (int k = 0; k < R_cat; ++k)
        if (d.graph_split[k] == 1)
          bad_argument("graph_split is TRUE for categorical modifier " + std::to_string(k + 1) +
                       ", but no edge_mat_list was supplied");
    }
  }
  if (s.rc_split && R_cont == 1 && s.prob_rc > 0.0)
    bad_argument(
        "random-combination rules need at least two continuous modifiers: set rc_split to FALSE "
        "or prob_rc to 0");
}

// Whether covariate j equals 1 for every observation of a data set (the intercept): the passes
// over its trees then skip loading it, and x * mu = mu and x * x = 1 exactly.
bool is_unit_covariate(int j, const data_info& di) {
  for (int i = 0; i < di.N; ++i)
    if (di.x_at(i, j) != 1.0) return false;
  return true;
}

// The coefficient values beta_j(z_i) (coefficient by coefficient, at j * stride + i) and fits
// sum_j x_ij beta_j(z_i) of one data set at a kept draw; the chain itself needs only the
// residuals. For the training data the coefficient values are summed while the trees are put
// back into the residuals.
struct fit_buffers {
  std::vector<double> fit;
  offset_array<double> beta;
  std::size_t stride = 0;

  void allocate(int N, int p, std::size_t offset) {
    fit.assign(static_cast<std::size_t>(N), 0.0);
    stride = page_column_stride<double>(static_cast<std::size_t>(N));
    beta.assign(stride * p, 0.0, offset);
  }
  double* column(int j) { return beta.data() + stride * j; }
  double at(int i, int j) const { return beta[stride * j + i]; }
};

void fits_from_coefficients(const data_info& di, fit_buffers& buf) {
  for (int i = 0; i < di.N; ++i) {
    double fit = 0.0;
    for (int j = 0; j < di.p; ++j) fit += di.x_at(i, j) * buf.at(i, j);
    buf.fit[i] = fit;
  }
}


// Everything one chain works on. The data records point into the buffers, so a state is built
// in place by set_up and never copied or moved.
struct chain_state {
  int N = 0, n = 0, p = 0, R = 0, R_cont = 0, R_cat = 0, N_test = 0;
  int T = 0;  // iterations in all, warm-up included

  // The testing matrices as typed handles (only read when there are testing data).
  Rcpp::NumericMatrix X_test, Z_cont_test;
  Rcpp::IntegerMatrix Z_cat_test;

  // Split sets, shared by every coefficient.
  std::vector<std::set<double>> cutpoints;
  std::vector<std::set<int>> cat_levels;
  std::vector<int> K;
  std::vector<edge_list> edges;

  fit_buffers train, test;
  offset_array<double> rp;
  std::vector<double> r_sum, r2_sum;
  offset_array<double> z_cont_cols;
  offset_array<int> z_cat_cols;
  data_info di_train, di_test;

  // Per coefficient: splitting state, prior record, accepted moves in the current iteration,
  // and whether its covariate is 1 everywhere.
  std::vector<std::vector<double>> theta;
  std::vector<double> u;
  std::vector<std::vector<int>> var_count;
  std::vector<double> theta_rc;
  std::vector<tree_prior_info> tree_pi;
  std::vector<int> accept;
  std::vector<char> unit_x;

  // The non-tree blocks: the error model (independent, or compound symmetry) and, for a binary
  // outcome, the latent variables.
  bool compound_symmetry = false;
  bool probit = false;
  error_ind_block ind;
  error_cs_block cs;
  latent_outcome_block latent;
  coefficient_scale_block scales;  // learnt coefficient scales (when switched on)
  random_effects_block random;     // random effects of grouping factors (when given)
  // Per grouping factor, the dimnames of its kept effects (R_NilValue when not given).
  std::vector<Rcpp::RObject> random_dimnames;
  std::vector<double> shift_test;  // binary outcomes: the latent shift of the testing data
  double sigma() const { return compound_symmetry ? cs.sigma : ind.sigma; }
  double rho() const { return compound_symmetry ? cs.rho : 0.0; }
  // Compound symmetry through the subjects' shared error terms (subject_effects.h): the trees
  // then see independent errors of sd tree_sigma() on the residuals without the terms.
  bool subject_effects = false;
  subject_effects_block effects;
  int centred_coefficient = -1;  // the first all-ones covariate (-1: none)
  bool correlated_trees() const { return compound_symmetry && !subject_effects; }
  double tree_sigma() const { return subject_effects ? within_subject_sd(cs) : sigma(); }

  // p x M trees with their leaf indices and kept statistics (tree m of coefficient j at
  // j * M + m), and the scratch space of their updates.
  int M = 0;
  std::vector<tree_state> trees;
  move_workspace workspace;
  std::vector<ensemble_scale_walk> scale_walks;  // per coefficient (joint ensemble redraws)

  chain_state() = default;
  chain_state(const chain_state&) = delete;
  chain_state& operator=(const chain_state&) = delete;

  std::size_t tree_index(int j, int m) const { return static_cast<std::size_t>(j) * M + m; }
};

// What a chain returns, allocated at its final size before the first iteration.
// Kept draws of the random effects written out together (a cache line of doubles).
constexpr int staged_draws = 8;

struct chain_record {
  Rcpp::NumericVector fit_train_mean, beta_train_mean, fit_test_mean, beta_test_mean;
  Rcpp::NumericVector fit_train_draws, beta_train_draws, fit_test_draws, beta_test_draws;
  Rcpp::NumericVector sigma_trace, rho_trace, total_accept, var_count_trace, theta_trace;
  // Binary outcomes with compound symmetry: each subject's sum of latent errors per kept draw
  // (subjects x draws), what predictions conditional on a subject need.
  Rcpp::NumericVector latent_subject_sum;
  // Learnt scales: each coefficient function's prior sd, sqrt(M) tau_j, per iteration (T x p).
  Rcpp::NumericVector coef_scale_trace;
  // Random effects, per grouping factor: Sigma per iteration (T x q^2) and every level's
  // effects per kept draw (nd x L x q), and the last few draws' effects, (level, column) by
  // (level, column), until they are written out together (see record_draw).
  std::vector<Rcpp::NumericVector> random_sigma, random_b;
  std::vector<std::vector<double>> random_staged;
  Rcpp::List tree_draws;
  // What the R interface asks for besides (see record_extras).
  tree_table table;
  draw_summaries summaries;
  Rcpp::List tree_table_result;
};

// Sizes, cross-checks and split sets of the data; every check runs before anything else.
// rho's prior may reach below 0 only as far as every subject's correlation matrix
// (1 - rho) I + rho J stays positive definite: rho > -1 / (n_max - 1).
void check_rho_lower(const chain_settings& cfg, const Rcpp::IntegerVector& ni) {
  const double lower = cfg.error.rho_lower;
  if (lower == 0.0) return;
  int n_max = 1;
  for (int m : ni) n_max = std::max(n_max, m);
  const double bound = n_max > 1 ? -1.0 / (n_max - 1.0) : 0.0;
  if (!(lower < 0.0) || !(lower >= bound))
    bad_argument("rho_lower must lie in [-1 / (n_max - 1), 0] = [" + std::to_string(bound) +
                 ", 0] for the largest subject's " + std::to_string(n_max) + " observations");
  if (!(cfg.rho_init > lower)) bad_argument("rho_init must exceed rho_lower");
}

void read_data(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  check_settings(cfg);
  if (d.own_subjects && cfg.compound_symmetry)
    bad_argument("compound-symmetry errors need the subjects: subj_id and ni must be given");
  if (d.intercept_only) {
    if (d.Y_train.size() > INT_MAX) bad_argument("the response has too many observations");
    s.N = static_cast<int>(d.Y_train.size());
    s.n = static_cast<int>(d.ni.size());
    s.p = 1;
    if (d.by_column)
      parse_modifier_columns(s.N, "Y_train", s.R, s.R_cont, s.R_cat, d.Z_cont_columns,
                             d.Z_cont_range, d.Z_cat_train);
    else
      parse_modifier_sizes(s.N, "Y_train", s.R, s.R_cont, s.R_cat, d.Z_cont_train,
                           d.Z_cat_train);
  } else if (d.by_column) {
    s.N = d.X_train.ncol();
    s.p = d.X_train.nrow();
    s.n = static_cast<int>(d.ni.size());
    parse_modifier_columns(s.N, "X_train", s.R, s.R_cont, s.R_cat, d.Z_cont_columns,
                           d.Z_cont_range, d.Z_cat_train);
  } else {
    parse_training_data(s.N, s.n, s.p, s.R, s.R_cont, s.R_cat, d.ni, d.X_train, d.Z_cont_train,
                        d.Z_cat_train);
  }
  if (d.own_subjects) s.n = s.N;
  check_response(d.Y_train, s.N);
  if (!d.own_subjects) check_subjects(d.subj_id, d.ni, s.N);
  check_rho_lower(cfg, d.ni);
  parse_testing_data(s.N_test, s.p, s.R_cont, s.R_cat, d.X_test, d.Z_cont_test, d.Z_cat_test);
  if (cfg.verbose) {
    print_line(" p = ", s.p, " R_cont = ", s.R_cont, " R_cat = ", s.R_cat);
    print_line("N_train = ", s.N, " n_train = ", s.n);
    print_line("N_test = ", s.N_test);
  }
  check_split_switches(d, cfg, s.R_cont, s.R_cat);
  if (s.N_test > 0) {
    s.X_test = Rcpp::NumericMatrix(d.X_test);
    if (s.R_cont > 0) s.Z_cont_test = Rcpp::NumericMatrix(d.Z_cont_test);
    if (s.R_cat > 0) s.Z_cat_test = Rcpp::IntegerMatrix(d.Z_cat_test);
  }
  if (s.R_cont > 0 && d.cutpoints_list.isNotNull())
    parse_cutpoints(s.cutpoints, s.R_cont, Rcpp::List(d.cutpoints_list.get()), d.unif_cuts);
  if (s.R_cat > 0) {
    if (d.cat_levels_list.isNull()) fail("Must provide list of categorical levels");
    parse_cat_levels(s.cat_levels, s.K, s.R_cat, Rcpp::List(d.cat_levels_list.get()));
    if (d.edge_mat_list.isNotNull())
      parse_graphs(s.edges, s.R_cat, Rcpp::List(d.edge_mat_list.get()), d.graph_split);
    check_cat_values(d.Z_cat_train.begin(), s.R_cat, s.N, s.cat_levels, "Z_cat_train");
    if (s.N_test > 0)
      check_cat_values(s.Z_cat_test.begin(), s.R_cat, s.N_test, s.cat_levels, "Z_cat_test");
  }
  check_prior_vectors(cfg, s.p);
  s.T = cfg.burn + (cfg.nd - 1) * cfg.thin + 1;
}

void fill_data_records(chain_state& s, const chain_data& d) {
  data_info& tr = s.di_train;
  tr.N = s.N;
  tr.n = s.n;
  tr.p = s.p;
  tr.R = s.R;
  tr.R_cont = s.R_cont;
  tr.R_cat = s.R_cat;
  tr.subjects_sorted = true;
  if (!d.own_subjects) {
    tr.subj_id = d.subj_id.begin();
    tr.ni = d.ni.begin();
    for (int i = 1; i < s.N; ++i)
      tr.subjects_sorted = tr.subjects_sorted && tr.subj_id[i] >= tr.subj_id[i - 1];
  }
  tr.x = d.intercept_only ? nullptr : d.X_train.begin();
  tr.z_cont = s.R_cont > 0 && !d.by_column ? d.Z_cont_train.begin() : nullptr;
  tr.z_cat = s.R_cat > 0 ? d.Z_cat_train.begin() : nullptr;
  // The passes over a tree's observations read one modifier at a time: a copy stored modifier
  // by modifier makes those reads contiguous. (A NaN modifier value needs the checked path,
  // which stops the fit with a diagnostic if a split ever has to place it.) The residuals, the
  // modifier columns and the coefficient values are written and read together in those passes:
  // each starts at its own offset within a page (see offset_array.h).
  const std::size_t N = static_cast<std::size_t>(s.N);
  const std::size_t stride = page_column_stride<double>(N);
  s.z_cont_cols.assign(stride * s.R_cont, 0.0, 2048);
  s.z_cat_cols.assign(stride * s.R_cat, 0, 2048);
  bool complete = true;
  if (d.by_column) {
    // The copy is the only one: made here from the columns as R prepares each modifier,
    // 2 (z - lo) / (hi - lo) - 1 in that order, so that the values (and the chain) are those of
    // an observation-major copy prepared in R.
    for (int k = 0; k < s.R_cont; ++k) {
      const double* z = REAL(d.Z_cont_columns[k]);
      const double lo = d.Z_cont_range(0, k), hi = d.Z_cont_range(1, k);
      double* out = s.z_cont_cols.data() + stride * k;
      for (std::size_t i = 0; i < N; ++i) {
        out[i] = 2.0 * (z[i] - lo) / (hi - lo) - 1.0;
        if (!std::isfinite(out[i]))
          fail("Z_cont_columns[[" + std::to_string(k + 1) + "]] holds value " +
               std::to_string(i + 1) + ", which is not a finite number inside Z_cont_range");
      }
    }
  }
  const int R_copied = d.by_column ? 0 : s.R_cont;  // the continuous columns not made above
  for (int i = 0; i < s.N; ++i) {
    for (int k = 0; k < R_copied; ++k) {
      const double z = tr.z_cont_row(i)[k];
      complete = complete && !std::isnan(z);
      s.z_cont_cols[stride * k + i] = z;
    }
    for (int k = 0; k < s.R_cat; ++k) s.z_cat_cols[stride * k + i] = tr.z_cat_row(i)[k];
  }
  if (!complete) s.z_cont_cols = offset_array<double>();
  tr.z_cont_cols = s.R_cont > 0 && complete ? s.z_cont_cols.data() : nullptr;
  tr.z_cat_cols = s.R_cat > 0 ? s.z_cat_cols.data() : nullptr;
  tr.cols_stride = stride;
  tr.rp = s.rp.data();
  if (s.N_test == 0) return;
  data_info& te = s.di_test;
  te.N = s.N_test;
  te.p = s.p;
  te.R = s.R;
  te.R_cont = s.R_cont;
  te.R_cat = s.R_cat;
  te.x = s.X_test.begin();
  te.z_cont = s.R_cont > 0 ? s.Z_cont_test.begin() : nullptr;
  te.z_cat = s.R_cat > 0 ? s.Z_cat_test.begin() : nullptr;
}

// The residuals' subject sums, allocated only for the blocks that read them. Under compound
// symmetry the trees, sigma and rho, the latent outcome and the recorded latent sums read both.
// Under independent errors only sigma's update reads one, the sums of squares, and only when
// observations share subjects or come out of order: every observation its own subject in
// order, the two would be vectors as long as the data that nothing reads.
void keep_subject_sums(chain_state& s, const chain_settings& cfg) {
  if (cfg.compound_symmetry) s.r_sum.assign(s.n, 0.0);
  if (cfg.compound_symmetry || (!cfg.probit && reads_subject_squares(s.di_train)))
    s.r2_sum.assign(s.n, 0.0);
  s.di_train.r_sum = s.r_sum.empty() ? nullptr : s.r_sum.data();
  s.di_train.r2_sum = s.r2_sum.empty() ? nullptr : s.r2_sum.data();
}

// Per-coefficient splitting state and prior records.
void build_priors(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  const int p = s.p, R = s.R;
  s.theta.assign(p, std::vector<double>(R, 1.0 / R));
  s.u.assign(p, 1.0 / (R + 1.0));
  s.var_count.assign(p, std::vector<int>(R, 0));
  s.theta_rc.assign(p, s.R_cont > 1 ? 2.0 / s.R_cont : 1.0);
  s.tree_pi.assign(p, tree_prior_info());
  for (int j = 0; j < p; ++j) {
    tree_prior_info& pi = s.tree_pi[j];
    pi.alpha = cfg.alpha;
    pi.beta = cfg.beta;
    pi.prob_grow = cfg.prob_grow;
    pi.prob_change = cfg.prob_change;
    pi.prob_swap = cfg.prob_swap;
    pi.theta = &s.theta[j];
    pi.var_count = &s.var_count[j];
    pi.unif_cuts = d.unif_cuts.begin();
    if (s.R_cont > 0) pi.cutpoints = &s.cutpoints;
    if (s.R_cont > 0 && cfg.rc_split) {
      pi.rc_split = true;
      pi.prob_rc = &cfg.prob_rc;
      pi.theta_rc = &s.theta_rc[j];
    }
    if (s.R_cat > 0) {
      pi.cat_levels = &s.cat_levels;
      pi.edges = &s.edges;
      pi.K = &s.K;
      pi.graph_split = d.graph_split.begin();
      pi.walk_between_bridges = cfg.walk_between_bridges;
    }
    pi.mu0 = cfg.mu0[j];
    pi.tau = cfg.tau[j];
  }
  s.accept.assign(p, 0);
  if (cfg.learn_scales) start_coefficient_scales(s.scales, std::vector<double>(cfg.tau.begin(), cfg.tau.begin() + p));
}

// p x M single-leaf trees; every observation starts under leaf 1 with value 0, so the trees
// contribute nothing yet and the residuals start at the response.
void plant_trees(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  s.unit_x.resize(s.p);
  for (int j = 0; j < s.p; ++j) s.unit_x[j] = is_unit_covariate(j, s.di_train);
  s.M = cfg.M;
  s.trees.clear();
  s.trees.resize(static_cast<std::size_t>(s.p) * cfg.M);
  for (int j = 0; j < s.p; ++j)
    for (int m = 0; m < cfg.M; ++m)
      plant_tree(s.trees[s.tree_index(j, m)], j, s.di_train, s.di_test, s.unit_x[j],
                 cfg.compound_symmetry && !cfg.subject_effects);
  if (cfg.verbose && !cfg.compound_symmetry) print_line("Finished initial tree traversal");
  for (int i = 0; i < s.N; ++i) s.rp[i] = d.Y_train[i];
  refresh_subject_sums(s.di_train);
}

// The known part of a probit model's latent means: one finite number per observation, or zeros.
std::vector<double> latent_shift(const Rcpp::RObject& shift, int N, const std::string& name) {
  if (shift.isNULL()) return std::vector<double>(static_cast<std::size_t>(N), 0.0);
  if (!Rf_isReal(shift) || Rf_xlength(shift) != N)
    bad_argument(name + " must be a numeric vector with one value per observation (" +
                 std::to_string(N) + ")");
  const double* v = REAL(shift);
  for (int i = 0; i < N; ++i)
    if (!std::isfinite(v[i])) bad_argument(name + " must hold finite numbers");
  return std::vector<double>(v, v + N);
}

// Named elements of the R interface's lists: every name must be known and given once.
class named_list {
 public:
  named_list(const Rcpp::List& list, const char* what) : list_(list), what_(what) {
    if (list.size() == 0) return;
    Rcpp::RObject names_attr = list.names();
    if (names_attr.isNULL()) fail(std::string(what) + " must be a named list");
    names_ = Rcpp::CharacterVector(names_attr);
    used_.assign(names_.size(), 0);
  }
  SEXP get(const char* name) {
    for (R_xlen_t k = 0; k < names_.size(); ++k) {
      if (names_[k] == name) {
        used_[k] = 1;
        return list_[k];
      }
    }
    fail(std::string(what_) + " has no element \"" + name + "\"");
  }
  // An element that may be left out: R's NULL when it is.
  SEXP get_optional(const char* name) {
    for (R_xlen_t k = 0; k < names_.size(); ++k) {
      if (names_[k] == name) {
        used_[k] = 1;
        return list_[k];
      }
    }
    return R_NilValue;
  }
  template <typename T>
  T as(const char* name) {
    SEXP value = get(name);
    if (Rf_length(value) != 1)
      fail(std::string(what_) + "$" + name + " must be a single value");
    return Rcpp::as<T>(value);
  }
  // Every element must have been read: a name the fit does not know is a mistake.
  void check_all_used() const {
    for (R_xlen_t k = 0; k < names_.size(); ++k)
      if (!used_[k])
        fail(std::string(what_) + " has an unknown element \"" +
             std::string(names_[k]) + "\"");
  }

 private:
  const Rcpp::List& list_;
  const char* what_;
  Rcpp::CharacterVector names_;
  std::vector<char> used_;
};

// The grouping factors of random effects, each checked against the data.
void read_random_effects(random_effects_block& block, std::vector<Rcpp::RObject>& dimnames,
                         const Rcpp::RObject& random, int N, int p, bool compound_symmetry) {
  if (random.isNULL()) return;
  if (!Rf_isNewList(random)) bad_argument("data$random must be a list of grouping factors");
  if (compound_symmetry && Rf_xlength(random) > 0)
    bad_argument("random effects and compound-symmetry errors cannot be combined");
  const Rcpp::List factors(random);
  for (R_xlen_t g = 0; g < factors.size(); ++g) {
    const std::string name = "random effect " + std::to_string(g + 1);
    if (!Rf_isNewList(factors[g])) bad_argument(name + " must be a list");
    // named_list keeps a reference to its list, so the list must outlive it.
    const Rcpp::List factor(factors[g]);
    named_list f(factor, name.c_str());
    random_factor rf;
    SEXP level = f.get("level");
    SEXP W = f.get("W");
    if (!Rf_isInteger(level)) bad_argument(name + ": level must be an integer vector");
    if (!Rf_isReal(W) || !Rf_isMatrix(W)) bad_argument(name + ": W must be a numeric matrix");
    rf.L = f.as<int>("n_levels");
    rf.q = Rf_nrows(W);
    rf.level.assign(INTEGER(level), INTEGER(level) + Rf_xlength(level));
    rf.w.assign(REAL(W), REAL(W) + Rf_xlength(W));
    rf.nu0 = f.as<double>("nu0");
    rf.S0 = Rcpp::as<std::vector<double>>(f.get("S0"));
    SEXP centre = f.get_optional("centre");
    if (!Rf_isNull(centre)) {
      if (!Rf_isReal(centre) || !Rf_isMatrix(centre) || Rf_nrows(centre) != p ||
          Rf_ncols(centre) != rf.q)
        bad_argument(name + ": centre must be a numeric " + std::to_string(p) + " x " +
                     std::to_string(rf.q) + " matrix");
      rf.centre.assign(REAL(centre), REAL(centre) + Rf_xlength(centre));
      for (int k = 0; k < rf.q; ++k) {
        const double* a = rf.centre.data() + static_cast<std::size_t>(p) * k;
        const bool on = std::isfinite(a[0]);
        for (int j = 0; j < p; ++j)
          if (std::isfinite(a[j]) != on)
            bad_argument(name + ": each column of centre must be finite, or NaN throughout");
      }
    }
    rf.report_scale.assign(rf.q, 1.0);
    SEXP report_scale = f.get_optional("report_scale");
    if (!Rf_isNull(report_scale)) {
      if (!Rf_isReal(report_scale) || Rf_xlength(report_scale) != rf.q)
        bad_argument(name + ": report_scale must be a numeric vector of length " +
                     std::to_string(rf.q));
      rf.report_scale.assign(REAL(report_scale), REAL(report_scale) + rf.q);
      for (double v : rf.report_scale)
        if (!(v > 0.0) || !std::isfinite(v))
          bad_argument(name + ": report_scale must be finite and positive");
    }
    // list(NULL, level names, column names), attached to the kept effects as they are made so
    // that R need not copy them to name them.
    SEXP names = f.get_optional("report_dimnames");
    if (!Rf_isNull(names)) {
      if (!Rf_isNewList(names) || Rf_xlength(names) != 3 ||
          !Rf_isNull(VECTOR_ELT(names, 0)) || !Rf_isString(VECTOR_ELT(names, 1)) ||
          Rf_xlength(VECTOR_ELT(names, 1)) != rf.L || !Rf_isString(VECTOR_ELT(names, 2)) ||
          Rf_xlength(VECTOR_ELT(names, 2)) != rf.q)
        bad_argument(name + ": report_dimnames must be list(NULL, " + std::to_string(rf.L) +
                     " level names, " + std::to_string(rf.q) + " column names)");
    }
    dimnames.emplace_back(names);
    f.check_all_used();
    start_random_factor(rf, N, name);
    block.factors.push_back(std::move(rf));
  }
}

void set_up(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  read_data(s, d, cfg);
  s.train.allocate(s.N, s.p, 1024);
  s.test.allocate(s.N_test, s.p, 0);
  s.rp.assign(static_cast<std::size_t>(s.N), 0.0, 0);
  fill_data_records(s, d);
  keep_subject_sums(s, cfg);
  build_priors(s, d, cfg);
  s.compound_symmetry = cfg.compound_symmetry;
  s.subject_effects = cfg.subject_effects;
  s.probit = cfg.probit;
  s.ind.nu = s.cs.nu = cfg.nu;
  s.ind.lambda = s.cs.lambda = cfg.lambda;
  s.cs.rho = cfg.rho_init;
  s.cs.sigma_fixed = cfg.probit;
  s.cs.settings = cfg.error;
  s.cs.walk.step = cfg.error.rho_step;
  plant_trees(s, d, cfg);
  if (s.subject_effects) {
    s.effects.b.assign(s.n, 0.0);
    find_subject_level_modifiers(s.effects, s.di_train);
    for (int j = s.p - 1; j >= 0; --j)
      if (s.unit_x[j]) s.centred_coefficient = j;
  }
  read_random_effects(s.random, s.random_dimnames, d.random, s.N, s.p, cfg.compound_symmetry);
  if (cfg.probit) {
    // The outcome arrives as the response, the shift (offset and centre) beside it; the first
    // latent draw is the chain's first use of the generator.
    RNG gen;
    start_latent_outcome(s.latent, d.Y_train.begin(), latent_shift(d.shift, s.N, "shift").data(),
                         s.rho(), s.di_train, gen);
    if (s.N_test > 0) s.shift_test = latent_shift(d.shift_test, s.N_test, "shift_test");
  }
}

// The R interface's compact results: kept trees as a table, and per-draw summaries in place of
// per-draw arrays. They read the chain's state at kept draws and change nothing in it.
void allocate_extras(chain_record& rec, const chain_state& s, const chain_settings& cfg) {
  if (cfg.tree_table) start_tree_table(rec.table, s.p, cfg.M, s.R_cont, s.K);
  if (cfg.draw_summaries)
    start_draw_summaries(rec.summaries, cfg.nd, s.p, s.N, s.N_test, cfg.monitor_rows,
                         cfg.moment_transform);
}

void record_extras(const chain_state& s, const chain_settings& cfg, int d, chain_record& rec) {
  if (cfg.tree_table) {
    for (int j = 0; j < s.p; ++j)
      for (int m = 0; m < s.M; ++m) append_tree(rec.table, s.trees[s.tree_index(j, m)].t);
    end_draw(rec.table);
  }
  if (cfg.draw_summaries) {
    const coefficient_columns train{s.train.beta.data(), s.train.stride};
    const coefficient_columns test{s.test.beta.data(), s.test.stride};
    record_draw_summaries(rec.summaries, d, train, s.train.fit, test, s.test.fit);
  }
}

void append_extras(std::vector<std::pair<const char*, SEXP>>& out, chain_record& rec,
                   const chain_settings& cfg) {
  if (cfg.tree_table) {
    rec.tree_table_result = Rcpp::List(tree_table_list(rec.table));
    rec.table = tree_table();
    out.emplace_back("tree_table", rec.tree_table_result);
  }
  if (cfg.draw_summaries) append_draw_summaries(out, rec.summaries);
}

chain_record allocate_record(const chain_state& s, const chain_settings& cfg) {
  const R_xlen_t N = s.N, p = s.p, nd = cfg.nd, N_test = s.N_test, T = s.T, R = s.R;
  chain_record rec;
  rec.fit_train_mean = zero_array({N, 1});
  rec.beta_train_mean = zero_array({N, p});
  rec.fit_test_mean = zero_array({std::max<R_xlen_t>(N_test, 1), 1});
  rec.beta_test_mean = zero_array({std::max<R_xlen_t>(N_test, 1), p});
  if (cfg.save_samples) {
    rec.fit_train_draws = zero_array({nd, N});
    rec.beta_train_draws = zero_array({nd, N, p});
    if (N_test > 0) {
      rec.fit_test_draws = zero_array({nd, N_test});
      rec.beta_test_draws = zero_array({nd, N_test, p});
    }
  }
  rec.sigma_trace = zero_array({T, 1});
  if (cfg.compound_symmetry) rec.rho_trace = zero_array({T, 1});
  if (cfg.learn_scales) rec.coef_scale_trace = zero_array({T, p});
  for (std::size_t g = 0; g < s.random.factors.size(); ++g) {
    const random_factor& f = s.random.factors[g];
    rec.random_sigma.push_back(zero_array({T, static_cast<R_xlen_t>(f.q) * f.q}));
    // Draws x (level, column), levels fastest within a column, on the reported scale: the
    // layout R reports, so that thousands of levels need no pass over the draws after the chain.
    // Every entry is written (record_draw flushes the staged draws at the last one), so the
    // array is not zero-filled first.
    rec.random_b.push_back(zero_array({nd, f.L, f.q}, "the kept random effects", false));
    if (!s.random_dimnames[g].isNULL()) {
      guarded([&]() -> SEXP {
        Rf_setAttrib(rec.random_b.back(), R_DimNamesSymbol, s.random_dimnames[g]);
        return R_NilValue;
      });
    }
    rec.random_staged.emplace_back(static_cast<std::size_t>(f.L) * f.q * staged_draws);
  }
  if (cfg.probit && cfg.compound_symmetry)
    rec.latent_subject_sum = zero_array({static_cast<R_xlen_t>(s.n), nd});
  rec.total_accept = zero_array({nd, p});
  rec.var_count_trace = zero_array({T, R, p});
  if (cfg.sparse) rec.theta_trace = zero_array({T, R, p});
  if (cfg.save_trees) rec.tree_draws = Rcpp::List(guarded([&] { return Rf_allocVector(VECSXP, nd); }));
  allocate_extras(rec, s, cfg);
  return rec;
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

// One tree's update inside the fit: its contribution comes out of the residuals, the tree
// moves, the new contribution goes back (all inside the update's two passes). With `sum_beta`
// (kept iterations, and every iteration of the interweaving draw, which needs them) the same
// passes sum the coefficient's values.
void update_tree_in_fit(chain_state& s, int j, int m, RNG& gen, bool sum_beta) {
  tree_state& ts = s.trees[s.tree_index(j, m)];
  fit_link link;
  link.in_fit = true;
  link.unit_x = s.unit_x[j];
  link.beta = sum_beta ? s.train.column(j) : nullptr;
  link.hold_put_back = !s.correlated_trees();  // the sweep finishes what is held
  int accepted = 0;
  if (s.correlated_trees()) {
    link.subject_residual = s.r_sum.data();
    update_tree_cs(ts, accepted, j, s.cs.rho, s.cs.sigma, s.di_train, s.di_test, s.tree_pi[j], gen,
                   s.workspace, link);
  } else {
    update_tree_ind(ts, accepted, j, s.tree_sigma(), s.di_train, s.di_test, s.tree_pi[j], gen,
                    s.workspace, link);
  }
  s.accept[j] += accepted;
}

// The trees of coefficient j's ensemble.
std::vector<const tree*> ensemble_trees(const chain_state& s, int j) {
  std::vector<const tree*> out(s.M);
  for (int m = 0; m < s.M; ++m) out[m] = &s.trees[s.tree_index(j, m)].t;
  return out;
}

// The trees of coefficient j's ensemble with their leaf indices and kept statistics.
std::vector<tree_state*> ensemble_states(chain_state& s, int j) {
  std::vector<tree_state*> out(s.M);
  for (int m = 0; m < s.M; ++m) out[m] = &s.trees[s.tree_index(j, m)];
  return out;
}

// The joint redraw of coefficient j's leaf values (and learnt scale), after its trees.
void redraw_leaves(chain_state& s, const chain_settings& cfg, int j, RNG& gen, bool kept) {
  if (s.scale_walks.size() != static_cast<std::size_t>(s.p)) s.scale_walks.assign(s.p, {});
  redraw_ensemble(ensemble_states(s, j), j, s.sigma(), s.di_train, s.tree_pi[j], s.unit_x[j],
                  cfg.learn_scales ? &s.scales.xi[j] : nullptr, cfg.scale_steps, s.scale_walks[j],
                  kept ? s.train.column(j) : nullptr, gen);
}

std::vector<tree*> ensemble_trees_mutable(chain_state& s, int j) {
  std::vector<tree*> out(s.M);
  for (int m = 0; m < s.M; ++m) out[m] = &s.trees[s.tree_index(j, m)].t;
  return out;
}

// The interweaving draw of coefficient j's learnt scale, which rescales its leaf values, the
// residuals (and their subject sums) and the coefficient values summed during the sweep.
void interweave_scale(chain_state& s, int j, RNG& gen) {
  interweave_coefficient_scale(s.scales, j, ensemble_trees_mutable(s, j), s.tree_pi[j],
                               s.train.column(j), s.unit_x[j], s.di_train, s.tree_sigma(),
                               s.correlated_trees() ? s.rho() : 0.0, s.correlated_trees(),
                               s.correlated_trees() ? s.r_sum.data() : nullptr, gen);
}

// One backfitting sweep over every tree of every coefficient, with each ensemble's scale
// (learnt scales; the moves that change leaf values before its trees) and splitting
// probabilities (sparse fits) redrawn after its trees; the split counts are recorded after it.
void sweep(chain_state& s, const chain_settings& cfg, RNG& gen, int t, bool kept,
           chain_record& rec, interrupt_clock& clock) {
  const R_xlen_t T = s.T, TR = T * s.R;
  const bool interweave = cfg.learn_scales && cfg.interweave_scales;
  const bool sum_beta = kept || interweave;
  for (int j = 0; j < s.p; ++j) {
    s.accept[j] = 0;
    // The subjects' shared error terms trade their mean with the level of the first all-ones
    // covariate's function before its trees, so that the values the sweep then sums are its
    // trees' own; the interweaving draw below reads the previous sweep's values, shifted alike.
    if (s.subject_effects && j == s.centred_coefficient) {
      const double d =
          centre_subject_effects(s.effects, s.cs, ensemble_trees_mutable(s, j), s.tree_pi[j], gen);
      double* beta = s.train.column(j);
      for (int i = 0; i < s.N; ++i) beta[i] += d;
    }
    // The scale moves that change leaf values run before the sweep over the ensemble's trees:
    // the shares draw, and the interweaving draw on the coefficient values that the previous
    // sweep summed (the blocks in between keep them current; the first iteration has none yet).
    // A kept draw's values are then summed from the trees exactly as predictions from the
    // trees sum them. The plain draw reads the leaves the sweep leaves.
    if (cfg.learn_scales && cfg.scale_shares)
      update_coefficient_scale_shares(s.scales, j, ensemble_trees_mutable(s, j), s.tree_pi[j],
                                      gen);
    if (interweave && t > 0) interweave_scale(s, j, gen);
    // Leaves holding whole subjects trade with those subjects' terms; the values the sweep
    // sums below are the trees' own again, so the moves come after the interweaving draw.
    if (s.subject_effects && j == s.centred_coefficient)
      move_subject_leaves(s.effects, s.cs, ensemble_states(s, j), s.tree_pi[j], gen);
    if (sum_beta) std::fill_n(s.train.column(j), s.N, 0.0);
    for (int m = 0; m < cfg.M; ++m) {
      update_tree_in_fit(s, j, m, gen, sum_beta);
      clock.poll();
    }
    // The last rejected move's second pass, held for a next tree's first pass, runs here:
    // what follows reads the residuals and the coefficient values.
    finish_put_back(s.workspace.held);
    if (cfg.ensemble_every > 0 && t % cfg.ensemble_every == 0)
      redraw_leaves(s, cfg, j, gen, sum_beta);
    if (cfg.learn_scales) {
      if (!cfg.scale_shares)
        update_coefficient_scale(s.scales, j, ensemble_trees(s, j), s.tree_pi[j], gen);
      rec.coef_scale_trace[t + T * j] = s.tree_pi[j].tau * std::sqrt(static_cast<double>(cfg.M));
    }
    if (cfg.sparse) {
      update_theta_u(s.theta[j], s.u[j], s.var_count[j], s.R, cfg.a_u, cfg.b_u, gen);
      for (int k = 0; k < s.R; ++k) rec.theta_trace[t + T * k + TR * j] = s.theta[j][k];
    }
  }
  for (int j = 0; j < s.p; ++j)
    for (int k = 0; k < s.R; ++k) rec.var_count_trace[t + T * k + TR * j] = s.var_count[j][k];
}

// The random effects' mean traded with the coefficient functions (the residuals do not change).
// The coefficient values a kept draw reports were summed during the sweep, so they take the
// same shift.
void centre_random_effects_in_fit(chain_state& s, RNG& gen) {
  std::vector<std::vector<tree*>> ensembles(s.p, std::vector<tree*>(s.M));
  for (int j = 0; j < s.p; ++j)
    for (int m = 0; m < s.M; ++m) ensembles[j][m] = &s.trees[s.tree_index(j, m)].t;
  std::vector<double> shift(s.p, 0.0);
  centre_random_effects(s.random, ensembles, s.tree_pi, shift, gen);
  for (int j = 0; j < s.p; ++j) {
    if (shift[j] == 0.0) continue;
    double* beta = s.train.column(j);
    for (int i = 0; i < s.N; ++i) beta[i] += shift[j];
  }
}

// The non-tree Gibbs blocks of one iteration, in their order after the sweep over the trees:
// for a binary outcome the latent variables (they make the residuals the trees and rho see;
// given the subjects' shared error terms when the state holds them, each on its own),
// the random effects of grouping factors (their levels' effects, then their covariances; the
// residuals exclude them), then the error model: compound symmetry (sigma and rho, or rho alone with the latent errors'
// sigma fixed at 1; with the subjects' shared error terms in the state, sigma and rho with the
// terms integrated out and then the terms, whose mean trades with the intercept's level at the
// start of the next sweep), or independent errors (sigma; nothing to draw for a binary
// outcome). The registered routines' chains are the Gaussian paths with default error settings.
//
// The joint-distribution checks (redraw_errors) add a fresh draw of the data given the
// parameters: for a Gaussian response after the error block, for a binary outcome before the
// latent block, so that the block under test always starts from a valid state.
void update_blocks(chain_state& s, const chain_settings& cfg, RNG& gen, int t) {
  if (s.probit && s.subject_effects) {
    if (cfg.redraw_errors)
      draw_latent_outcome_data_given_terms(s.latent, s.effects.b, s.rho(), s.di_train, gen);
    update_latent_outcome_given_terms(s.latent, s.effects.b, s.rho(), s.di_train, gen);
  } else if (s.probit) {
    if (cfg.redraw_errors) draw_latent_outcome_data(s.latent, s.rho(), s.di_train, gen);
    update_latent_outcome(s.latent, s.rho(), s.di_train, gen);
  }
  if (!s.random.factors.empty()) {
    update_random_effects(s.random, s.sigma(), s.di_train, gen, t < cfg.burn);
    centre_random_effects_in_fit(s, gen);
  }
  if (s.subject_effects) {
    update_subject_effects(s.cs, s.effects, s.di_train, gen, t < cfg.burn);
  } else if (s.compound_symmetry) {
    update_error_cs(s.cs, s.di_train, gen, t < cfg.burn);
  } else if (!s.probit) {
    update_error_ind(s.ind, s.di_train, gen);
  }
  if (!s.probit && cfg.redraw_errors) {
    if (s.subject_effects)
      draw_errors_given_effects(s.cs, s.di_train, gen);
    else
      draw_errors(s.sigma(), s.rho(), s.di_train, gen);
  }
}

// Every tree of kept draw d as text: a list of p character vectors of M strings. The strings
// are written first; only R allocations run inside the guard.
SEXP tree_texts(const chain_state& s, const set_str_conversion& conv) {
  std::vector<std::vector<std::string>> texts(s.p);
  for (int j = 0; j < s.p; ++j)
    for (int m = 0; m < s.M; ++m)
      texts[j].push_back(write_tree(s.trees[s.tree_index(j, m)].t, s.tree_pi[j], conv));
  return guarded([&]() -> SEXP {
    SEXP ensembles = PROTECT(Rf_allocVector(VECSXP, s.p));
    for (int j = 0; j < s.p; ++j) {
      SEXP strings = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts[j].size()));
      SET_VECTOR_ELT(ensembles, j, strings);
      for (std::size_t m = 0; m < texts[j].size(); ++m)
        SET_STRING_ELT(strings, m,
                       Rf_mkCharLenCE(texts[j][m].data(), static_cast<int>(texts[j][m].size()),
                                      CE_UTF8));
    }
    UNPROTECT(1);
    return ensembles;
  });
}

// The testing data's coefficient values from the trees' testing leaf indices, summed over each
// coefficient's trees in order.
void test_coefficients(chain_state& s) {
  const std::size_t N_test = static_cast<std::size_t>(s.N_test);
  std::fill(s.test.beta.begin(), s.test.beta.end(), 0.0);
  std::vector<double> mu;
  for (int j = 0; j < s.p; ++j) {
    double* beta = s.test.column(j);
    for (int m = 0; m < s.M; ++m) {
      const tree_state& ts = s.trees[s.tree_index(j, m)];
      mu.assign(ts.slots.nid.size(), 0.0);
      for (std::size_t k = 0; k < ts.slots.nid.size(); ++k)
        if (ts.slots.nid[k] != 0) mu[k] = ts.t.get_ptr(ts.slots.nid[k])->mu;
      ts.test.with_data([&](const auto& slot) {
        for (std::size_t i = 0; i < N_test; ++i) beta[i] += mu[slot.get(i)];
      });
    }
  }
}

void record_draw(chain_state& s, const chain_settings& cfg, int d, chain_record& rec,
                 const set_str_conversion& conv) {
  const int N = s.N, p = s.p, N_test = s.N_test;
  const R_xlen_t nd = cfg.nd;
  for (int j = 0; j < p; ++j) rec.total_accept[d + nd * j] = s.accept[j];
  // A kept draw's effects go to a row of draws x (level, column): written one at a time, every
  // value would touch its own cache line, so they are staged and written staged_draws at once.
  const int slot = d % staged_draws;
  for (std::size_t g = 0; g < s.random.factors.size(); ++g) {
    const random_factor& f = s.random.factors[g];
    const R_xlen_t L = f.L;
    double* staged = rec.random_staged[g].data();
    for (int k = 0; k < f.q; ++k)
      for (R_xlen_t l = 0; l < L; ++l)
        staged[(l + L * k) * staged_draws + slot] = f.b[l * f.q + k] * f.report_scale[k];
    if (slot == staged_draws - 1 || d == nd - 1) {
      double* out = rec.random_b[g].begin() + (d - slot);
      for (R_xlen_t j = 0; j < L * f.q; ++j)
        std::copy(staged + j * staged_draws, staged + j * staged_draws + slot + 1, out + nd * j);
    }
  }
  if (cfg.save_trees) SET_VECTOR_ELT(rec.tree_draws, d, tree_texts(s, conv));
  fits_from_coefficients(s.di_train, s.train);
  add_random_part(s.random, s.train.fit);  // conditional on the levels, as the chain's fits are
  if (N_test > 0) {
    test_coefficients(s);
    fits_from_coefficients(s.di_test, s.test);
  }
  if (s.probit) {
    // What a binary model reports as its fit is the probability of a 1.
    outcome_probabilities(s.train.fit, s.latent.shift);
    if (N_test > 0) outcome_probabilities(s.test.fit, s.shift_test);
    if (s.compound_symmetry)
      std::copy(s.r_sum.begin(), s.r_sum.end(), rec.latent_subject_sum.begin() + static_cast<R_xlen_t>(s.n) * d);
  }
  const R_xlen_t ndN = nd * N;
  const R_xlen_t ndNt = nd * N_test;
  for (int i = 0; i < N; ++i) {
    rec.fit_train_mean[i] += s.train.fit[i];
    if (cfg.save_samples) rec.fit_train_draws[d + nd * i] = s.train.fit[i];
    for (int j = 0; j < p; ++j) {
      const double b = s.train.at(i, j);
      rec.beta_train_mean[i + static_cast<R_xlen_t>(N) * j] += b;
      if (cfg.save_samples) rec.beta_train_draws[d + nd * i + ndN * j] = b;
    }
  }
  for (int i = 0; i < N_test; ++i) {
    rec.fit_test_mean[i] += s.test.fit[i];
    if (cfg.save_samples) rec.fit_test_draws[d + nd * i] = s.test.fit[i];
    for (int j = 0; j < p; ++j) {
      const double b = s.test.at(i, j);
      rec.beta_test_mean[i + static_cast<R_xlen_t>(N_test) * j] += b;
      if (cfg.save_samples) rec.beta_test_draws[d + nd * i + ndNt * j] = b;
    }
  }
  record_extras(s, cfg, d, rec);
}

// The named result list, in the documented order.
Rcpp::List result_list(chain_record& rec, const chain_state& s, const chain_settings& cfg) {
  for (Rcpp::NumericVector* mean :
       {&rec.fit_train_mean, &rec.beta_train_mean, &rec.fit_test_mean, &rec.beta_test_mean})
    for (double& value : *mean) value /= cfg.nd;

  std::vector<std::pair<const char*, SEXP>> out;
  out.emplace_back("fit_train_mean", rec.fit_train_mean);
  out.emplace_back("beta_train_mean", rec.beta_train_mean);
  if (cfg.save_samples) {
    out.emplace_back("fit_train", rec.fit_train_draws);
    out.emplace_back("beta_train", rec.beta_train_draws);
  }
  if (s.N_test > 0) {
    out.emplace_back("fit_test_mean", rec.fit_test_mean);
    out.emplace_back("beta_test_mean", rec.beta_test_mean);
    if (cfg.save_samples) {
      out.emplace_back("fit_test", rec.fit_test_draws);
      out.emplace_back("beta_test", rec.beta_test_draws);
    }
  }
  if (!cfg.probit) out.emplace_back("sigma", rec.sigma_trace);
  if (cfg.compound_symmetry) out.emplace_back("rho", rec.rho_trace);
  out.emplace_back("total_accept", rec.total_accept);
  out.emplace_back("var_count", rec.var_count_trace);
  if (cfg.save_trees) out.emplace_back("trees", rec.tree_draws);
  if (cfg.sparse) out.emplace_back("theta", rec.theta_trace);
  if (cfg.probit && cfg.compound_symmetry)
    out.emplace_back("latent_subject_sum", rec.latent_subject_sum);
  if (cfg.learn_scales) out.emplace_back("coef_scale", rec.coef_scale_trace);
  Rcpp::List random_result;
  if (!s.random.factors.empty()) {
    random_result = Rcpp::List(guarded([&]() -> SEXP {
      const R_xlen_t G = static_cast<R_xlen_t>(s.random.factors.size());
      SEXP list = PROTECT(Rf_allocVector(VECSXP, G));
      for (R_xlen_t g = 0; g < G; ++g) {
        SEXP one = PROTECT(Rf_allocVector(VECSXP, 2));
        SET_VECTOR_ELT(one, 0, rec.random_sigma[g]);
        SET_VECTOR_ELT(one, 1, rec.random_b[g]);
        SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
        SET_STRING_ELT(names, 0, Rf_mkChar("Sigma"));
        SET_STRING_ELT(names, 1, Rf_mkChar("b"));
        Rf_setAttrib(one, R_NamesSymbol, names);
        SET_VECTOR_ELT(list, g, one);
        UNPROTECT(2);
      }
      UNPROTECT(1);
      return list;
    }));
    out.emplace_back("random", random_result);
  }
  Rcpp::NumericVector rho_step, rho_accept;
  if (cfg.compound_symmetry && !cfg.error.is_default()) {
    // The walk's final step and its acceptance rate over the kept part of the chain.
    const rho_walk_state& walk = s.cs.walk;
    rho_step = Rcpp::NumericVector(guarded([&] { return Rf_ScalarReal(walk.step); }));
    const double rate = walk.proposed > 0
                            ? static_cast<double>(walk.accepted) / walk.proposed
                            : NA_REAL;
    rho_accept = Rcpp::NumericVector(guarded([&] { return Rf_ScalarReal(rate); }));
    out.emplace_back("rho_step", rho_step);
    out.emplace_back("rho_accept", rho_accept);
  }
  append_extras(out, rec, cfg);

  return Rcpp::List(guarded([&]() -> SEXP {
    SEXP result = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(out.size())));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(out.size())));
    for (std::size_t k = 0; k < out.size(); ++k) {
      SET_VECTOR_ELT(result, k, out[k].second);
      SET_STRING_ELT(names, k, Rf_mkChar(out[k].first));
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    UNPROTECT(2);
    return result;
  }));
}

// Grow-from-root sweeps before the chain (settings warm_start): every tree regrown against the
// residual of the others, each followed by the non-tree blocks as in an iteration, so that sigma
// (and rho, the latent values, random effects) follow the trees down from their start. Nothing
// is recorded; the split counts are then those of the grown trees.
void warm_start(chain_state& s, const chain_settings& cfg, interrupt_clock& clock) {
  if (cfg.warm_start == 0) return;
  chain_settings plain = cfg;
  plain.redraw_errors = false;
  RNG gen;
  for (int sweep = 0; sweep < cfg.warm_start; ++sweep) {
    for (int j = 0; j < s.p; ++j) {
      for (int m = 0; m < s.M; ++m) {
        regrow_tree(s.trees[s.tree_index(j, m)], j, s.tree_sigma(), s.di_train, s.di_test,
                    s.tree_pi[j], s.unit_x[j], s.correlated_trees(), gen);
        update_blocks(s, plain, gen, 0);
        clock.poll();
      }
    }
  }
  for (int j = 0; j < s.p; ++j) {
    std::fill(s.var_count[j].begin(), s.var_count[j].end(), 0);
    for (int m = 0; m < s.M; ++m) count_rules(s.trees[s.tree_index(j, m)].t, s.R_cont, s.var_count[j]);
  }
  refresh_subject_sums(s.di_train);
}

// Calls the progress callback at most every quarter of a second, and once at the end.
class progress_reporter {
 public:
  progress_reporter(const std::function<void(int, int)>& callback, int total)
      : callback_(callback), total_(total), next_(std::chrono::steady_clock::now()) {}
  void report(int done) {
    if (!callback_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done < total_ && now < next_) return;
    callback_(done, total_);
    next_ = now + std::chrono::milliseconds(250);
  }

 private:
  const std::function<void(int, int)>& callback_;
  int total_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

Rcpp::List run_chain(const chain_data& data, const chain_settings& cfg) {
  Rcpp::RNGScope rng_scope;
  const set_str_conversion conv;
  chain_state s;
  set_up(s, data, cfg);
  chain_record rec = allocate_record(s, cfg);

  RNG gen;
  interrupt_clock clock;
  warm_start(s, cfg, clock);
  progress_reporter progress(cfg.progress, s.T);
  for (int t = 0; t < s.T; ++t) {
    if (cfg.verbose) print_progress(t, s.T, cfg.burn, cfg.print_every);
    const bool kept = t >= cfg.burn && (t - cfg.burn) % cfg.thin == 0;
    sweep(s, cfg, gen, t, kept, rec, clock);
    update_blocks(s, cfg, gen, t);
    for (std::size_t g = 0; g < s.random.factors.size(); ++g) {
      const std::vector<double>& Sigma = s.random.factors[g].Sigma;
      for (std::size_t k = 0; k < Sigma.size(); ++k)
        rec.random_sigma[g][t + static_cast<R_xlen_t>(s.T) * k] = Sigma[k];
    }
    rec.sigma_trace[t] = s.sigma();
    if (s.compound_symmetry) rec.rho_trace[t] = s.rho();
    progress.report(t + 1);
    if (kept) record_draw(s, cfg, (t - cfg.burn) / cfg.thin, rec, conv);
  }
  return result_list(rec, s, cfg);
}

namespace {

// The settings of a registered fit: its fixed arguments, and the defaults for everything else.
chain_settings registered_settings(bool compound_symmetry, double rho_init, bool rc_split,
                                   double prob_rc, bool sparse, double a_u, double b_u,
                                   const Rcpp::NumericVector& mu0, const Rcpp::NumericVector& tau,
                                   double lambda, double nu, int M, int nd, int burn, int thin,
                                   bool save_samples, bool save_trees, bool verbose,
                                   int print_every) {
  chain_settings s;
  s.compound_symmetry = compound_symmetry;
  s.rho_init = rho_init;
  s.rc_split = rc_split;
  s.prob_rc = prob_rc;
  s.sparse = sparse;
  s.a_u = a_u;
  s.b_u = b_u;
  s.mu0.assign(mu0.begin(), mu0.end());
  s.tau.assign(tau.begin(), tau.end());
  s.lambda = lambda;
  s.nu = nu;
  s.M = M;
  s.nd = nd;
  s.burn = burn;
  s.thin = thin;
  s.save_samples = save_samples;
  s.save_trees = save_trees;
  s.verbose = verbose;
  s.print_every = print_every;
  return s;
}


// The R interface's compact results, each optional: `tree_table` and `draw_summaries` (flags),
// `monitor_rows` (0-based training rows) and `moment_transform` (a p x p matrix).
void read_compact_settings(named_list& s, chain_settings& cfg) {
  auto flag = [&](const char* name) {
    SEXP value = s.get_optional(name);
    if (Rf_isNull(value)) return false;
    if (!Rf_isLogical(value) || Rf_length(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
      fail(std::string("settings$") + name + " must be TRUE or FALSE");
    return LOGICAL(value)[0] == 1;
  };
  cfg.tree_table = flag("tree_table");
  cfg.draw_summaries = flag("draw_summaries");
  SEXP rows = s.get_optional("monitor_rows");
  if (!Rf_isNull(rows)) {
    if (!Rf_isInteger(rows)) fail("settings$monitor_rows must be an integer vector");
    cfg.monitor_rows.assign(INTEGER(rows), INTEGER(rows) + XLENGTH(rows));
  }
  SEXP transform = s.get_optional("moment_transform");
  if (!Rf_isNull(transform)) {
    if (!Rf_isReal(transform)) fail("settings$moment_transform must be a numeric matrix");
    cfg.moment_transform.assign(REAL(transform), REAL(transform) + XLENGTH(transform));
  }
}

// The tree moves (`move_probs`: grow, prune, change, swap, summing to 1) and the warm start
// (`warm_start`: sweeps), both optional; left out, the registered fits' behaviour.
void read_move_settings(named_list& s, chain_settings& cfg) {
  SEXP probs = s.get_optional("move_probs");
  if (!Rf_isNull(probs)) {
    if (!Rf_isReal(probs) || Rf_xlength(probs) != 4)
      fail("settings$move_probs must be a numeric vector of 4 probabilities (grow, prune, change, swap)");
    const double* w = REAL(probs);
    for (int k = 0; k < 4; ++k)
      if (!(w[k] >= 0.0 && w[k] <= 1.0))
        fail("settings$move_probs must hold probabilities in [0, 1]");
    if (!(w[0] > 0.0 && w[1] > 0.0))
      fail("settings$move_probs: grow and prune must have positive probabilities");
    if (std::fabs(w[0] + w[1] + w[2] + w[3] - 1.0) > 1e-8)
      fail("settings$move_probs must sum to 1");
    cfg.prob_grow = w[0];
    cfg.prob_change = w[2];
    cfg.prob_swap = w[3];
  }
  SEXP warm = s.get_optional("warm_start");
  if (!Rf_isNull(warm)) {
    if (!Rf_isNumeric(warm) || Rf_length(warm) != 1 || !(Rf_asReal(warm) >= 0.0) ||
        Rf_asReal(warm) > 1000.0 || Rf_asReal(warm) != std::floor(Rf_asReal(warm)))
      fail("settings$warm_start must be a whole number of sweeps between 0 and 1000");
    cfg.warm_start = Rf_asInteger(warm);
  }
  SEXP every = s.get_optional("ensemble_every");
  if (!Rf_isNull(every)) {
    if (!Rf_isNumeric(every) || Rf_length(every) != 1 || !(Rf_asReal(every) >= 0.0) ||
        Rf_asReal(every) > 1e6 || Rf_asReal(every) != std::floor(Rf_asReal(every)))
      fail("settings$ensemble_every must be a whole number of iterations (0: never)");
    cfg.ensemble_every = Rf_asInteger(every);
  }
  SEXP steps = s.get_optional("scale_steps");
  if (!Rf_isNull(steps)) {
    if (!Rf_isNumeric(steps) || Rf_length(steps) != 1 || !(Rf_asReal(steps) >= 0.0) ||
        Rf_asReal(steps) > 1000.0 || Rf_asReal(steps) != std::floor(Rf_asReal(steps)))
      fail("settings$scale_steps must be a whole number between 0 and 1000");
    cfg.scale_steps = Rf_asInteger(steps);
  }
}

// Change and swap weigh each rule by the rule proposal's probability, which is not available in
// closed form for random combinations and for cuts of level graphs.
void check_move_settings(const chain_data& d, const chain_settings& cfg) {
  if (cfg.ensemble_every > 0 && cfg.compound_symmetry)
    fail("the joint redraw of an ensemble's leaves (ensemble_every) needs independent errors");
  if (cfg.subject_effects && (!cfg.compound_symmetry || cfg.error.rho_lower < 0.0 ||
                              Rf_xlength(d.random) > 0))
    fail("subject_effects applies to compound-symmetry errors with rho >= 0 and no random "
         "effects");
  if (cfg.prob_change == 0.0 && cfg.prob_swap == 0.0) return;
  bool graph = false;
  for (R_xlen_t k = 0; k < d.graph_split.size(); ++k) graph = graph || d.graph_split[k] == 1;
  if (cfg.rc_split || graph)
    fail("change and swap moves are not available with random-combination rules or level "
         "graphs: set their probabilities in `moves` to 0");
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
  const chain_data data{Y_train,     subj_id,        ni,           X_train,      Z_cont_train,
                        Z_cat_train, X_test,         Z_cont_test,  Z_cat_test,   unif_cuts,
                        cutpoints_list, cat_levels_list, edge_mat_list, graph_split};
  return run_chain(data, registered_settings(false, 0.0, rc_split, prob_rc, sparse, a_u, b_u,
                                             mu0, tau, lambda, nu, M, nd, burn, thin,
                                             save_samples, save_trees, verbose, print_every));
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
  const chain_data data{Y_train,     subj_id,        ni,           X_train,      Z_cont_train,
                        Z_cat_train, X_test,         Z_cont_test,  Z_cat_test,   unif_cuts,
                        cutpoints_list, cat_levels_list, edge_mat_list, graph_split};
  return run_chain(data, registered_settings(true, rho_init, rc_split, prob_rc, sparse, a_u, b_u,
                                             mu0, tau, lambda, nu, M, nd, burn, thin,
                                             save_samples, save_trees, verbose, print_every));
}

Rcpp::List quorle_fit(const Rcpp::List& data_list, const Rcpp::List& settings_list) {
  named_list d(data_list, "data");
  // In the order of the list's names, so that the first one missing is the one named.
  const SEXP Y = d.get("Y"), subj_id = d.get("subj_id"), ni = d.get("ni"), X = d.get("X");
  if (Rf_isNull(subj_id) != Rf_isNull(ni))
    fail("data$subj_id and data$ni must both be given, or both be NULL (every observation its "
         "own subject)");
  chain_data data{Rcpp::NumericVector(Y),
                  Rf_isNull(subj_id) ? Rcpp::IntegerVector() : Rcpp::IntegerVector(subj_id),
                  Rf_isNull(ni) ? Rcpp::IntegerVector() : Rcpp::IntegerVector(ni),
                  Rf_isNull(X) ? Rcpp::NumericMatrix() : Rcpp::NumericMatrix(X),
                  Rf_isNull(d.get("Z_cont")) ? Rcpp::NumericMatrix(1, 1)
                                             : Rcpp::NumericMatrix(d.get("Z_cont")),
                  Rcpp::IntegerMatrix(d.get("Z_cat")),
                  Rcpp::RObject(d.get("X_test")),
                  Rcpp::RObject(d.get("Z_cont_test")),
                  Rcpp::RObject(d.get("Z_cat_test")),
                  Rcpp::LogicalVector(d.get("unif_cuts")),
                  Rcpp::Nullable<Rcpp::List>(d.get("cutpoints_list")),
                  Rcpp::Nullable<Rcpp::List>(d.get("cat_levels_list")),
                  Rcpp::Nullable<Rcpp::List>(d.get("edge_mat_list")),
                  Rcpp::LogicalVector(d.get("graph_split")),
                  Rcpp::RObject(d.get_optional("shift")),
                  Rcpp::RObject(d.get_optional("shift_test")),
                  Rcpp::RObject(d.get_optional("random"))};
  data.intercept_only = Rf_isNull(X);
  data.own_subjects = Rf_isNull(subj_id);
  // Continuous modifiers modifier by modifier: Z_cont is NULL and the columns and their ranges
  // are given instead.
  const SEXP columns = d.get_optional("Z_cont_columns"), range = d.get_optional("Z_cont_range");
  data.by_column = !Rf_isNull(columns);
  if (data.by_column != Rf_isNull(d.get("Z_cont")) || data.by_column == Rf_isNull(range))
    fail("data$Z_cont must be NULL exactly when data$Z_cont_columns and data$Z_cont_range are "
         "given");
  if (data.by_column) {
    if (TYPEOF(columns) != VECSXP) fail("data$Z_cont_columns must be a list of numeric vectors");
    if (TYPEOF(range) != REALSXP || !Rf_isMatrix(range))
      fail("data$Z_cont_range must be a numeric matrix");
    data.Z_cont_columns = Rcpp::List(columns);
    data.Z_cont_range = Rcpp::NumericMatrix(range);
  }
  d.check_all_used();

  named_list s(settings_list, "settings");
  chain_settings cfg;
  const std::string errors = s.as<std::string>("errors");
  if (errors != "independent" && errors != "compound_symmetry")
    fail("settings$errors must be \"independent\" or \"compound_symmetry\"");
  cfg.compound_symmetry = errors == "compound_symmetry";
  SEXP learn = s.get_optional("learn_scales");
  if (!Rf_isNull(learn)) {
    if (!Rf_isLogical(learn) || Rf_length(learn) != 1 || LOGICAL(learn)[0] == NA_LOGICAL)
      fail("settings$learn_scales must be TRUE or FALSE");
    cfg.learn_scales = LOGICAL(learn)[0] == 1;
  }
  for (auto [name, flag] : {std::pair<const char*, bool*>{"scale_shares", &cfg.scale_shares},
                            {"interweave_scales", &cfg.interweave_scales},
                            {"subject_effects", &cfg.subject_effects}}) {
    SEXP value = s.get_optional(name);
    if (Rf_isNull(value)) continue;
    if (!Rf_isLogical(value) || Rf_length(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
      fail(std::string("settings$") + name + " must be TRUE or FALSE");
    *flag = LOGICAL(value)[0] == 1;
  }
  SEXP family = s.get_optional("family");
  if (!Rf_isNull(family)) {
    if (!Rf_isString(family) || Rf_length(family) != 1)
      fail("settings$family must be \"gaussian\" or \"probit\"");
    const std::string name = CHAR(STRING_ELT(family, 0));
    if (name != "gaussian" && name != "probit")
      fail("settings$family must be \"gaussian\" or \"probit\"");
    cfg.probit = name == "probit";
  }
  if (!cfg.probit && (!data.shift.isNULL() || !data.shift_test.isNULL()))
    fail("data$shift and data$shift_test are only used with settings$family = \"probit\"");
  cfg.rho_init = s.as<double>("rho_init");
  cfg.rc_split = s.as<bool>("rc_split");
  cfg.prob_rc = s.as<double>("prob_rc");
  cfg.sparse = s.as<bool>("sparse");
  cfg.a_u = s.as<double>("a_u");
  cfg.b_u = s.as<double>("b_u");
  cfg.mu0 = Rcpp::as<std::vector<double>>(s.get("mu0"));
  cfg.tau = Rcpp::as<std::vector<double>>(s.get("tau"));
  cfg.lambda = s.as<double>("lambda");
  cfg.nu = s.as<double>("nu");
  cfg.M = s.as<int>("M");
  cfg.nd = s.as<int>("nd");
  cfg.burn = s.as<int>("burn");
  cfg.thin = s.as<int>("thin");
  cfg.save_samples = s.as<bool>("save_samples");
  cfg.save_trees = s.as<bool>("save_trees");
  cfg.verbose = s.as<bool>("verbose");
  cfg.print_every = s.as<int>("print_every");
  cfg.alpha = s.as<double>("alpha");
  cfg.beta = s.as<double>("beta");
  cfg.error.rho_step = s.as<double>("rho_step");
  cfg.error.adapt_rho_step = s.as<bool>("adapt_rho_step");
  cfg.error.rho_accept_target = s.as<double>("rho_accept_target");
  cfg.error.rho_steps = s.as<int>("rho_steps");
  cfg.error.joint_sigma_rho = s.as<bool>("joint_sigma_rho");
  SEXP rho_lower = s.get_optional("rho_lower");
  if (!Rf_isNull(rho_lower)) {
    if (Rf_length(rho_lower) != 1 || !Rf_isReal(rho_lower))
      bad_argument("rho_lower must be a single number");
    cfg.error.rho_lower = REAL(rho_lower)[0];
  }
  cfg.redraw_errors = s.as<bool>("redraw_errors");
  read_move_settings(s, cfg);
  cfg.walk_between_bridges = graph_walk_between_bridges(s.get_optional("graph_walk"));
  SEXP progress = s.get("progress");
  read_compact_settings(s, cfg);
  s.check_all_used();
  if (!Rf_isNull(progress)) {
    if (!Rf_isFunction(progress)) fail("settings$progress must be a function or NULL");
    const Rcpp::Function callback(progress);
    cfg.progress = [callback](int done, int total) { callback(done, total); };
  }
  check_entry_data(data.Z_cont_train, data.Z_cont_test, data.cutpoints_list,
                   data.cat_levels_list, data.edge_mat_list, data.graph_split,
                   cfg.walk_between_bridges);
  check_move_settings(data, cfg);
  return run_chain(data, cfg);
}

}  // namespace quorle
