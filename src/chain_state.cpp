// The chain's set-up: the settings' and the data's checks, the data records (with the modifier
// columns the passes read), the per-coefficient priors, the single-leaf trees and the blocks'
// starting states. Also the views of an ensemble that the loop and the blocks share.
#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "chain_data.h"
#include "diagnostics.h"
#include "error_model.h"
#include "intake.h"
#include "tree_moves.h"

namespace quorle {

std::vector<const tree*> ensemble_trees(const chain_state& s, int j) {
  std::vector<const tree*> out(s.M);
  for (int m = 0; m < s.M; ++m) out[m] = &s.tree_of(j, m).t;
  return out;
}

std::vector<tree*> ensemble_trees_mutable(chain_state& s, int j) {
  std::vector<tree*> out(s.M);
  for (int m = 0; m < s.M; ++m) out[m] = &s.tree_of(j, m).t;
  return out;
}

std::vector<tree_state*> ensemble_states(chain_state& s, int j) {
  std::vector<tree_state*> out(s.M);
  for (int m = 0; m < s.M; ++m) out[m] = &s.tree_of(j, m);
  return out;
}

namespace {

// The split-set switches must cover every modifier, and a modifier can only use supplied
// cutpoints or a graph when they were supplied.
void check_split_switches(const chain_data& d, const chain_settings& cfg, int R_cont, int R_cat) {
  if (R_cont > 0) {
    if (d.unif_cuts.size() != R_cont)
      fail("unif_cuts must have one entry per continuous modifier (" + std::to_string(R_cont) +
           "), but has " + std::to_string(d.unif_cuts.size()));
    if (d.cutpoints_list.isNull()) {
      for (int k = 0; k < R_cont; ++k)
        if (d.unif_cuts[k] == 0)
          fail("unif_cuts is FALSE for continuous modifier " + std::to_string(k + 1) +
               ", but no cutpoints_list was supplied");
    }
  }
  if (R_cat > 0) {
    if (d.graph_split.size() != R_cat)
      fail("graph_split must have one entry per categorical modifier (" + std::to_string(R_cat) +
           "), but has " + std::to_string(d.graph_split.size()));
    if (d.edge_mat_list.isNull()) {
      for (int k = 0; k < R_cat; ++k)
        if (d.graph_split[k] == 1)
          fail("graph_split is TRUE for categorical modifier " + std::to_string(k + 1) +
               ", but no edge_mat_list was supplied");
    }
  }
  if (cfg.trees.random_combinations && R_cont == 1 && cfg.trees.prob_combination > 0.0)
    fail(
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

// Sizes, cross-checks and split sets of the data; every check runs before anything else.
// rho's prior may reach below 0 only as far as every subject's correlation matrix
// (1 - rho) I + rho J stays positive definite: rho > -1 / (n_max - 1).
void check_rho_lower(const chain_settings& cfg, const Rcpp::IntegerVector& ni) {
  const double lower = cfg.errors.update.rho_lower;
  if (lower == 0.0) return;
  int n_max = 1;
  for (int m : ni) n_max = std::max(n_max, m);
  const double bound = n_max > 1 ? -1.0 / (n_max - 1.0) : 0.0;
  if (!(lower < 0.0) || !(lower >= bound))
    fail("rho_lower must lie in [-1 / (n_max - 1), 0] = [" + std::to_string(bound) +
         ", 0] for the largest subject's " + std::to_string(n_max) + " observations");
  if (!(cfg.errors.rho_init > lower)) fail("rho_init must exceed rho_lower");
}

void read_data(chain_state& s, chain_data& d, const chain_settings& cfg) {
  cfg.check();
  if (d.own_subjects && cfg.errors.compound_symmetry)
    fail("compound-symmetry errors need the subjects: subj_id and ni must be given");
  if (d.intercept_only) {
    if (d.Y_train.size() > INT_MAX) fail("the response has too many observations");
    s.N = static_cast<int>(d.Y_train.size());
    s.n = static_cast<int>(d.ni.size());
    s.p = 1;
    if (d.by_column)
      parse_modifier_columns(s.N, "Y_train", s.R, s.R_cont, s.R_cat, d.Z_cont_columns,
                             d.Z_cont_range, d.Z_cat_train);
    else
      parse_modifier_sizes(s.N, "Y_train", s.R, s.R_cont, s.R_cat, d.Z_cont_train, d.Z_cat_train);
  } else if (d.by_column) {
    s.N = d.X_train.ncol();
    s.p = d.X_train.nrow();
    s.n = static_cast<int>(d.ni.size());
    parse_modifier_columns(s.N, "X_train", s.R, s.R_cont, s.R_cat, d.Z_cont_columns, d.Z_cont_range,
                           d.Z_cat_train);
  } else {
    parse_training_data(s.N, s.n, s.p, s.R, s.R_cont, s.R_cat, d.ni, d.X_train, d.Z_cont_train,
                        d.Z_cat_train);
  }
  if (d.own_subjects) s.n = s.N;
  check_response(d.Y_train, s.N);
  if (!d.own_subjects) check_subjects(d.subj_id, d.ni, s.N);
  check_rho_lower(cfg, d.ni);
  parse_testing_data(s.N_test, s.p, s.R_cont, s.R_cat, d.X_test, d.Z_cont_test, d.Z_cat_test);
  if (cfg.output.verbose) {
    print_line(" p = ", s.p, " R_cont = ", s.R_cont, " R_cat = ", s.R_cat);
    print_line("N_train = ", s.N, " n_train = ", s.n);
    print_line("N_test = ", s.N_test);
  }
  check_split_switches(d, cfg, s.R_cont, s.R_cat);
  if (s.N_test > 0) {
    d.X_test = Rcpp::NumericMatrix(d.X_test);
    if (s.R_cont > 0) d.Z_cont_test = Rcpp::NumericMatrix(d.Z_cont_test);
    if (s.R_cat > 0) d.Z_cat_test = Rcpp::IntegerMatrix(d.Z_cat_test);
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
      check_cat_values(INTEGER(d.Z_cat_test), s.R_cat, s.N_test, s.cat_levels, "Z_cat_test");
  }
  cfg.trees.check_leaf_prior(s.p);
  s.T = cfg.output.iterations();
}

void fill_data_records(chain_state& s, chain_data& d) {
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
  te.x = REAL(d.X_test);
  te.z_cont = s.R_cont > 0 ? REAL(d.Z_cont_test) : nullptr;
  te.z_cat = s.R_cat > 0 ? INTEGER(d.Z_cat_test) : nullptr;
}

// The residuals' subject sums, allocated only for the blocks that read them. Under compound
// symmetry the trees, sigma and rho, the latent outcome and the recorded latent sums read both.
// Under independent errors only sigma's update reads one, the sums of squares, and only when
// observations share subjects or come out of order: every observation its own subject in
// order, the two would be vectors as long as the data that nothing reads.
void keep_subject_sums(chain_state& s, const chain_settings& cfg) {
  if (cfg.errors.compound_symmetry) s.r_sum.assign(s.n, 0.0);
  if (cfg.errors.compound_symmetry || (!cfg.errors.fixed_scale() && reads_subject_squares(s.di_train)))
    s.r2_sum.assign(s.n, 0.0);
  s.di_train.r_sum = s.r_sum.empty() ? nullptr : s.r_sum.data();
  s.di_train.r2_sum = s.r2_sum.empty() ? nullptr : s.r2_sum.data();
}

// Per-coefficient splitting state and prior records.
void build_priors(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  const int p = s.p, R = s.R;
  start_sparsity(s.sparsity, p, R, s.R_cont);
  s.tree_pi.assign(p, tree_prior_info());
  for (int j = 0; j < p; ++j) {
    tree_prior_info& pi = s.tree_pi[j];
    pi.alpha = cfg.trees.tree_base;
    pi.beta = cfg.trees.tree_power;
    pi.prob_grow = cfg.moves.grow;
    pi.prob_change = cfg.moves.change;
    pi.prob_swap = cfg.moves.swap;
    pi.level_random_weight = cfg.moves.level_random_weight;
    pi.theta = &s.sparsity.theta[j];
    pi.var_count = &s.sparsity.var_count[j];
    pi.unif_cuts = d.unif_cuts.begin();
    if (s.R_cont > 0) pi.cutpoints = &s.cutpoints;
    if (s.R_cont > 0 && cfg.trees.random_combinations) {
      pi.rc_split = true;
      pi.prob_rc = &cfg.trees.prob_combination;
      pi.theta_rc = &s.sparsity.theta_rc[j];
    }
    if (s.R_cat > 0) {
      pi.cat_levels = &s.cat_levels;
      pi.edges = &s.edges;
      pi.K = &s.K;
      pi.graph_split = d.graph_split.begin();
      pi.walk_between_bridges = cfg.trees.walk_between_bridges;
    }
    pi.mu0 = cfg.trees.leaf_mean[j];
    pi.tau = cfg.trees.leaf_sd[j];
  }
  s.accept.assign(p, 0);
  if (cfg.scales.learn)
    start_coefficient_scales(
        s.scales, std::vector<double>(cfg.trees.leaf_sd.begin(), cfg.trees.leaf_sd.begin() + p));
}

// p x M single-leaf trees; every observation starts under leaf 1 with value 0, so the trees
// contribute nothing yet and the residuals start at the response.
void plant_trees(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  s.unit_x.resize(s.p);
  // Under the logit link the chain's covariates are rows rescaled by their precisions: none
  // stays 1 everywhere.
  for (int j = 0; j < s.p; ++j) s.unit_x[j] = !cfg.errors.polya_gamma() && is_unit_covariate(j, s.di_train);
  s.M = cfg.trees.n_trees;
  s.trees.clear();
  s.trees.resize(static_cast<std::size_t>(s.p) * cfg.trees.n_trees);
  for (int j = 0; j < s.p; ++j)
    for (int m = 0; m < cfg.trees.n_trees; ++m)
      plant_tree(s.tree_of(j, m), j, s.di_train, s.di_test, s.unit_x[j],
                 cfg.errors.compound_symmetry && !cfg.subject_terms.keep);
  if (cfg.output.verbose && !cfg.errors.compound_symmetry)
    print_line("Finished initial tree traversal");
  for (int i = 0; i < s.N; ++i) s.rp[i] = d.Y_train[i];
  refresh_subject_sums(s.di_train);
}

// The number of trials of each row of a binomial outcome (NULL: one each); whole numbers of at
// least 1, checked again with the successes when the block starts.
std::vector<int> read_trials(const Rcpp::RObject& trials, int N) {
  if (trials.isNULL()) return std::vector<int>(static_cast<std::size_t>(N), 1);
  if (!Rf_isInteger(trials) || Rf_xlength(trials) != N)
    fail("trials must be an integer vector with one value per observation (" + std::to_string(N) +
         ")");
  const int* v = INTEGER(trials);
  for (int i = 0; i < N; ++i)
    if (v[i] == NA_INTEGER || v[i] < 1)
      fail("the number of trials must be at least 1, but row " + std::to_string(i + 1) + " has " +
           (v[i] == NA_INTEGER ? std::string("NA") : std::to_string(v[i])));
  return std::vector<int>(v, v + N);
}

// The known part of a probit model's latent means: one finite number per observation, or zeros.
std::vector<double> latent_shift(const Rcpp::RObject& shift, int N, const std::string& name) {
  if (shift.isNULL()) return std::vector<double>(static_cast<std::size_t>(N), 0.0);
  if (!Rf_isReal(shift) || Rf_xlength(shift) != N)
    fail(name + " must be a numeric vector with one value per observation (" + std::to_string(N) +
         ")");
  const double* v = REAL(shift);
  for (int i = 0; i < N; ++i)
    if (!std::isfinite(v[i])) fail(name + " must hold finite numbers");
  return std::vector<double>(v, v + N);
}

// The constant coefficients start at their prior mean, their part taken out of the residuals
// (the response, as the trees and random effects contribute nothing yet).
void start_constant_part(chain_state& s, const chain_data& d, const chain_settings& cfg) {
  const int q = d.X_const.ncol();
  if (d.X_const.nrow() != s.N)
    fail("data$X_const must have one row per observation (" + std::to_string(s.N) + ")");
  if (static_cast<int>(cfg.constant.prior_mean.size()) != q)
    fail("settings$constant$prior_mean must have one entry per column of data$X_const (" +
         std::to_string(q) + ")");
  if (s.N_test > 0) {
    if (d.X_const_test.nrow() != s.N_test || d.X_const_test.ncol() != q)
      fail("data$X_const_test must have one row per testing observation and " +
           std::to_string(q) + " columns");
    s.constant_x_test = d.X_const_test.begin();
  }
  s.constant_x.X = d.X_const.begin();
  s.constant_centre = d.constant_centre;
  if (s.subject_effects) s.ones.assign(s.N, 1.0);
  start_constant_coefficients(s.constant, cfg.constant.prior_mean, cfg.constant.prior_precision,
                              s.constant_x, s.di_train);
}

}  // namespace

void set_up(chain_state& s, chain_data& d, const chain_settings& cfg) {
  read_data(s, d, cfg);
  s.train.allocate(s.N, s.p, 1024);
  s.test.allocate(s.N_test, s.p, 0);
  s.rp.assign(static_cast<std::size_t>(s.N), 0.0, 0);
  fill_data_records(s, d);
  keep_subject_sums(s, cfg);
  build_priors(s, d, cfg);
  start_error_model(s, cfg.errors);
  s.subject_effects = cfg.subject_terms.keep;
  if (cfg.errors.polya_gamma()) {
    // Before the trees are planted: their sums of x^2 are of the rescaled rows, which the
    // block's start points the data record at. The omegas start at their means, without a draw.
    start_logit_outcome(s.logit_block, d.Y_train.begin(),
                        latent_shift(d.shift, s.N, "shift").data(), read_trials(d.trials, s.N).data(),
                        cfg.errors.negbin, 1.0, s.di_train);
    if (s.N_test > 0) s.shift_test = latent_shift(d.shift_test, s.N_test, "shift_test");
  }
  plant_trees(s, d, cfg);
  if (cfg.errors.polya_gamma()) set_logit_residuals(s.logit_block, s.di_train);
  if (s.subject_effects) {
    start_subject_effects(s.effects, s.di_train);
    for (int j = s.p - 1; j >= 0; --j)
      if (s.unit_x[j]) s.centred_coefficient = j;
  }
  const bool constant = d.X_const.ncol() > 0 || !cfg.constant.prior_mean.empty();
  if (constant && d.random_factors.size() == 1) s.random_w = d.random_factors[0].w;
  for (std::size_t g = 0; g < d.random_factors.size(); ++g) {
    random_factor& rf = d.random_factors[g];
    start_random_factor(rf, s.N, "random effect " + std::to_string(g + 1));
    s.random.factors.push_back(std::move(rf));
  }
  d.random_factors.clear();
  if (constant) start_constant_part(s, d, cfg);
  if (cfg.errors.probit) {
    // The outcome arrives as the response, the shift (offset and centre) beside it; the first
    // latent draw is the chain's first use of the generator.
    RNG gen;
    start_latent_outcome(s.latent, d.Y_train.begin(), latent_shift(d.shift, s.N, "shift").data(),
                         s.rho(), s.di_train, gen);
    if (s.N_test > 0) s.shift_test = latent_shift(d.shift_test, s.N_test, "shift_test");
  }
}

}  // namespace quorle
