// The R interface's fit: the data list into chain_data, each settings sub-list into its record
// by its own reader, then the refusals that involve several records, then the shared chain.
#include "entry_interface.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "chain_data.h"
#include "chain_result.h"
#include "chain_settings.h"
#include "diagnostics.h"
#include "intake.h"
#include "named_list.h"
#include "random_effects.h"
#include "tree_passes.h"

namespace quorle {

namespace {

// The largest 32-bit int, kept as a double because it serves as an upper bound in s.whole. A count
// of draws, burn-in or thinning up to this bound still fits the int it is stored in.
constexpr double int_max = 2147483647.0;

// The grouping factors of random effects, each read into its record (checked against the data
// later, by set_up) with the dimnames of its kept effects.
void read_random_effects(chain_data& data, SEXP random, int p) {
  // No random list leaves both random_factors and random_dimnames empty, and check_combinations
  // reads an empty random_factors as a model without random effects.
  if (Rf_isNull(random)) return;
  if (!Rf_isNewList(random)) fail("data$random must be a list of grouping factors");
  const Rcpp::List factors(random);
  for (R_xlen_t g = 0; g < factors.size(); ++g) {
    const std::string name = "random effect " + std::to_string(g + 1);
    if (!Rf_isNewList(factors[g])) fail(name + " must be a list");
    // The element's own label goes into its reader, so that with several factors a complaint can
    // say which one it is about: the first element is "random effect 1", although g starts at 0.
    named_list f(Rcpp::List(factors[g]), name);
    random_factor rf;
    SEXP level = f.get("level");
    SEXP W = f.get("W");
    // The type is tested before INTEGER() and REAL() take raw pointers below: those accessors are
    // only valid on vectors of exactly that storage type, so a double vector of whole numbers is
    // refused, not converted.
    if (!Rf_isInteger(level)) fail(name + ": level must be an integer vector");
    if (!Rf_isReal(W) || !Rf_isMatrix(W)) fail(name + ": W must be a numeric matrix");
    rf.L = f.as<int>("n_levels");
    // W has one row per effect and one column per observation, so its row count defines q. The
    // widths of centre, report_scale and the column names are all compared with this number, which
    // is why W is read first.
    rf.q = Rf_nrows(W);
    rf.level.assign(INTEGER(level), INTEGER(level) + Rf_xlength(level));
    // R stores matrices by column, so the flat copy holds the q values of observation 0, then
    // those of observation 1: with q = 2, observation 3 starts at entry 6.
    rf.w.assign(REAL(W), REAL(W) + Rf_xlength(W));
    rf.nu0 = f.as<double>("nu0");
    rf.S0 = Rcpp::as<std::vector<double>>(f.get("S0"));
    SEXP centre = f.get_optional("centre");
    // Without varying coefficients (p = 0) there is nothing to trade with.
    if (!Rf_isNull(centre) && p > 0) {
      // The tests run left to right and stop at the first that holds, so the row and column counts
      // are only asked of something already known to be a numeric matrix. The p rows belong to the
      // varying coefficients, the q columns to this factor's effects.
      if (!Rf_isReal(centre) || !Rf_isMatrix(centre) || Rf_nrows(centre) != p ||
          Rf_ncols(centre) != rf.q)
        fail(name + ": centre must be a numeric " + std::to_string(p) + " x " +
             std::to_string(rf.q) + " matrix");
      rf.centre.assign(REAL(centre), REAL(centre) + Rf_xlength(centre));
      // A column is either wholly in use or wholly switched off. Its first entry decides which,
      // and each later entry must agree: with p = 3, a column (0, 1, 0) and a column (NaN, NaN,
      // NaN) pass, while (0, NaN, 0) is refused.
      for (int k = 0; k < rf.q; ++k) {
        // Column k begins p * k entries into the flat copy, so with p = 3 column 2 starts at entry
        // 6. The cast makes the product in std::size_t, where int arithmetic could overflow.
        const double* a = rf.centre.data() + static_cast<std::size_t>(p) * k;
        const bool on = std::isfinite(a[0]);
        for (int j = 0; j < p; ++j)
          if (std::isfinite(a[j]) != on)
            fail(name + ": each column of centre must be finite, or NaN throughout");
      }
    }
    // A scale of 1 for each effect is the default, so report_scale holds q entries whether or not
    // the list gives any.
    rf.report_scale.assign(rf.q, 1.0);
    SEXP report_scale = f.get_optional("report_scale");
    if (!Rf_isNull(report_scale)) {
      if (!Rf_isReal(report_scale) || Rf_xlength(report_scale) != rf.q)
        fail(name + ": report_scale must be a numeric vector of length " + std::to_string(rf.q));
      // The length was compared with q just above, so reading q doubles from the pointer stays
      // inside the vector. The loop that follows is written as !(v > 0.0) because NaN fails any
      // comparison and is refused that way too.
      rf.report_scale.assign(REAL(report_scale), REAL(report_scale) + rf.q);
      for (double v : rf.report_scale)
        if (!(v > 0.0) || !std::isfinite(v))
          fail(name + ": report_scale must be finite and positive");
    }
    // list(NULL, level names, column names), attached to the kept effects as they are made so
    // that R need not copy them to name them.
    SEXP names = f.get_optional("report_dimnames");
    // The length of 3 is established before any VECTOR_ELT, which must not index past the end of
    // the list. The first element has to be NULL, since the first dimension carries no names; the
    // other two must match L and q exactly.
    if (!Rf_isNull(names)) {
      if (!Rf_isNewList(names) || Rf_xlength(names) != 3 || !Rf_isNull(VECTOR_ELT(names, 0)) ||
          !Rf_isString(VECTOR_ELT(names, 1)) || Rf_xlength(VECTOR_ELT(names, 1)) != rf.L ||
          !Rf_isString(VECTOR_ELT(names, 2)) || Rf_xlength(VECTOR_ELT(names, 2)) != rf.q)
        fail(name + ": report_dimnames must be list(NULL, " + std::to_string(rf.L) +
             " level names, " + std::to_string(rf.q) + " column names)");
    }
    // Added for each factor, also when names is NULL, so that entry g of random_dimnames and entry
    // g of random_factors belong to the same factor.
    data.random_dimnames.emplace_back(names);
    // Comes after the last get of this element, because a name counts as unknown if nothing has
    // asked for it by now. A new optional entry has to be read above this line. For the same
    // reason centre is fetched even when p is 0 and its value goes unused.
    f.check_all_used();
    data.random_factors.push_back(std::move(rf));
  }
}

// The constant covariates, observations by covariates; their count and the testing data's rows
// are checked against the rest by set_up.
void read_constant_covariates(chain_data& data, SEXP X, SEXP X_test, SEXP centre) {
  // Testing rows or centres mean nothing without the training covariates they refer to, so giving
  // either alone is an error and not silently ignored. With all three NULL the record's X_const is
  // left as it was constructed.
  if (Rf_isNull(X)) {
    if (!Rf_isNull(X_test) || !Rf_isNull(centre))
      fail("data$X_const_test and data$X_const_centre need data$X_const");
    return;
  }
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) fail("data$X_const must be a numeric matrix");
  // The storage type was checked first, so Rcpp wraps R's own matrix here without converting or
  // copying it. The centres, by contrast, are copied into a std::vector.
  data.X_const = Rcpp::NumericMatrix(X);
  if (!Rf_isNull(centre)) {
    if (!Rf_isReal(centre) || Rf_xlength(centre) != Rf_ncols(X))
      fail("data$X_const_centre must be a numeric vector with one entry per column of "
           "data$X_const");
    data.constant_centre.assign(REAL(centre), REAL(centre) + Rf_xlength(centre));
    for (double v : data.constant_centre)
      if (!std::isfinite(v)) fail("data$X_const_centre must hold finite numbers");
  }
  // Testing data are optional even when the training covariates are given. The centres have been
  // dealt with by now, so this early return skips nothing but the testing matrix.
  if (Rf_isNull(X_test)) return;
  if (!Rf_isReal(X_test) || !Rf_isMatrix(X_test) || Rf_ncols(X_test) != Rf_ncols(X))
    fail("data$X_const_test must be a numeric matrix with the columns of data$X_const");
  data.X_const_test = Rcpp::NumericMatrix(X_test);
}

// Turns the R list into chain_data in three stages: the entries that go straight into the record,
// then the alternative by-column form of the continuous modifiers, then random effects and
// constant covariates through their own readers. Only after all of these can check_all_used tell a
// misspelt name from one not yet read.
chain_data read_data_list(const Rcpp::List& data_list) {
  named_list d(data_list, "data");
  // In the order of the list's names, so that the first one missing is the one named.
  const SEXP Y = d.get("Y"), subj_id = d.get("subj_id"), ni = d.get("ni"), X = d.get("X");
  // The two isNull results differ exactly when one of the pair is given and the other is not. Both
  // NULL is passed on as two empty vectors together with own_subjects below.
  if (Rf_isNull(subj_id) != Rf_isNull(ni))
    fail(
        "data$subj_id and data$ni must both be given, or both be NULL (every observation its "
        "own subject)");
  // The values are matched to the members of chain_data by position, so a member added or moved
  // there needs the same change here and in registered_fit. A NULL X becomes an empty matrix and a
  // NULL Z_cont a 1 x 1 placeholder; neither can be recognised as NULL from the record afterwards.
  chain_data data{
      Rcpp::NumericVector(Y),
      Rf_isNull(subj_id) ? Rcpp::IntegerVector() : Rcpp::IntegerVector(subj_id),
      Rf_isNull(ni) ? Rcpp::IntegerVector() : Rcpp::IntegerVector(ni),
      Rf_isNull(X) ? Rcpp::NumericMatrix() : Rcpp::NumericMatrix(X),
      Rf_isNull(d.get("Z_cont")) ? Rcpp::NumericMatrix(1, 1) : Rcpp::NumericMatrix(d.get("Z_cont")),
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
      Rcpp::RObject(d.get_optional("trials"))};
  // Taken from the R value itself, since the empty matrix stored for NULL could equally be an X
  // given with no rows. The two cases differ: NULL means an intercept, hence p = 1 below, while
  // zero rows mean p = 0.
  data.intercept_only = Rf_isNull(X);
  data.own_subjects = Rf_isNull(subj_id);
  // Continuous modifiers modifier by modifier: Z_cont is NULL and the columns and their ranges
  // are given instead.
  const SEXP columns = d.get_optional("Z_cont_columns"), range = d.get_optional("Z_cont_range");
  data.by_column = !Rf_isNull(columns);
  // Two patterns pass: columns and range given with Z_cont NULL, or Z_cont given with the other
  // two NULL. With columns but no range, by_column is true and isNull(range) is true, so the
  // second comparison holds and the list is refused. Z_cont is looked up in the list again because
  // the record holds only its placeholder.
  if (data.by_column != Rf_isNull(d.get("Z_cont")) || data.by_column == Rf_isNull(range))
    fail(
        "data$Z_cont must be NULL exactly when data$Z_cont_columns and data$Z_cont_range are "
        "given");
  if (data.by_column) {
    if (TYPEOF(columns) != VECSXP) fail("data$Z_cont_columns must be a list of numeric vectors");
    if (TYPEOF(range) != REALSXP || !Rf_isMatrix(range))
      fail("data$Z_cont_range must be a numeric matrix");
    data.Z_cont_columns = Rcpp::List(columns);
    data.Z_cont_range = Rcpp::NumericMatrix(range);
  }
  // X is stored with coefficients as rows and observations as columns, so its row count is p.
  // read_random_effects needs it to check the shape of each centre.
  const int p = data.intercept_only ? 1 : data.X_train.nrow();
  read_random_effects(data, d.get_optional("random"), p);
  read_constant_covariates(data, d.get_optional("X_const"), d.get_optional("X_const_test"),
                           d.get_optional("X_const_centre"));
  d.check_all_used();
  return data;
}

void read_errors(named_list s, error_settings& e) {
  // The structure has no default and must be given, whereas the family falls back to gaussian.
  // That family has no flag of its own: it is the case in which probit, logit and negbin are all
  // false, and at most one of them can be true.
  e.compound_symmetry =
      s.choice("structure", {"independent", "compound_symmetry"}) == "compound_symmetry";
  const std::string family =
      s.choice("family", {"gaussian", "probit", "logit", "negbin"}, "gaussian");
  e.probit = family == "probit";
  e.logit = family == "logit";
  e.negbin = family == "negbin";
  e.rho_init = s.number("rho_init", -1.0, 1.0, true, true);
  e.lambda = s.number("lambda", 0.0, INFINITY);
  e.sigma_df = s.number("sigma_df", 0.0, INFINITY);
  // A reference into e, so the assignments reach the caller's record. Each read passes the field's
  // present value as its default, which keeps the defaults in one place, the record's definition;
  // the other readers follow the same pattern.
  error_update_settings& u = e.update;
  u.rho_lower = s.number("rho_lower", u.rho_lower, -1.0, 0.0);
  u.rho_step = s.number("rho_step", u.rho_step, 0.0, 10.0, true);
  u.adapt_rho_step = s.flag("adapt_rho_step", u.adapt_rho_step);
  u.rho_accept_target = s.number("rho_accept_target", u.rho_accept_target, 0.0, 1.0, true, true);
  u.rho_steps = s.whole("rho_steps", u.rho_steps, 1.0, 1000.0);
  u.joint_sigma_rho = s.flag("joint_sigma_rho", u.joint_sigma_rho);
  s.check_all_used();
}

void read_trees(named_list s, tree_prior_settings& t) {
  // Required, like the other entries here that are read without a default. The lengths of
  // leaf_mean and leaf_sd depend on p, which this reader does not see, so they are not compared
  // with it here.
  t.n_trees = s.whole("n_trees", 1.0, 10000.0);
  t.tree_base = s.number("tree_base", 0.0, 1.0, true, true);
  t.tree_power = s.number("tree_power", 0.0, 100.0);
  t.leaf_mean = s.numbers("leaf_mean");
  t.leaf_sd = s.numbers("leaf_sd");
  t.random_combinations = s.flag("random_combinations", t.random_combinations);
  t.prob_combination = s.number("prob_combination", t.prob_combination, 0.0, 1.0);
  t.walk_between_bridges = s.choice("graph_walk", {"whole_graph", "between_bridges"},
                                    "whole_graph") == "between_bridges";
  s.check_all_used();
}

// The share of random level sets when the level proposal is informed.
constexpr double default_level_mix = 0.5;

// The move probabilities (grow, prune, change, swap) must make a distribution in which a tree
// can both grow and shrink.
void read_moves(named_list s, move_settings& m) {
  // Without probs the record's own move probabilities stay in force.
  SEXP probs = s.get_optional("probs");
  if (!Rf_isNull(probs)) {
    const std::string name = s.path("probs");
    if (!Rf_isReal(probs) || Rf_xlength(probs) != 4)
      fail(name + " must be a numeric vector of 4 probabilities (grow, prune, change, swap)");
    const double* w = REAL(probs);
    // Written as a negated range test so that NaN is refused as well. Later tests can then compare
    // and add the four values without meeting a NaN.
    for (int k = 0; k < 4; ++k)
      if (!(w[k] >= 0.0 && w[k] <= 1.0)) fail(name + " must hold probabilities in [0, 1]");
    if (!(w[0] > 0.0 && w[1] > 0.0))
      fail(name + ": grow and prune must have positive probabilities");
    // The tolerance admits decimal fractions whose binary sum misses 1 by rounding.
    if (std::fabs(w[0] + w[1] + w[2] + w[3] - 1.0) > 1e-8) fail(name + " must sum to 1");
    // The prune probability is checked but not stored, as it is what the other three leave over.
    // From c(0.4, 0.4, 0.1, 0.1) the record gets grow 0.4, change 0.1 and swap 0.1, which leaves
    // 0.4 for prune.
    m.grow = w[0];
    m.change = w[2];
    m.swap = w[3];
  }
  m.warm_start = s.whole("warm_start", m.warm_start, 0.0, 1000.0);
  // "informed": a share level_mix of the proposed level sets stays random (default_level_mix).
  const bool informed =
      s.choice("level_proposal", {"random", "informed"}, "random") == "informed";
  // Read and range-checked under either proposal, so level_mix is an accepted name with "random"
  // too, where it has no effect. Zero is excluded, so an informed proposal keeps some random
  // share: "informed" with 0.2 stores 0.2, while "random" stores 1 whatever the mix.
  const double mix = s.number("level_mix", default_level_mix, 0.0, 1.0, true, false);
  m.level_random_weight = informed ? mix : 1.0;
  m.ensemble_every = s.whole("ensemble_every", m.ensemble_every, 0.0, 1e6);
  m.scale_steps = s.whole("scale_steps", m.scale_steps, 0.0, 1000.0);
  s.check_all_used();
}

void read_scales(named_list s, scale_settings& c) {
  c.learn = s.flag("learn", c.learn);
  c.shares = s.flag("shares", c.shares);
  c.interweave = s.flag("interweave", c.interweave);
  s.check_all_used();
}

void read_sparsity(named_list s, sparsity_settings& c) {
  c.sparse = s.flag("sparse", c.sparse);
  c.sparse_a = s.number("sparse_a", c.sparse_a, 0.0, INFINITY, true);
  c.sparse_b = s.number("sparse_b", c.sparse_b, 0.0, INFINITY, true);
  s.check_all_used();
}

void read_subject_terms(named_list s, subject_term_settings& c) {
  c.keep = s.flag("keep", c.keep);
  s.check_all_used();
}

void read_output(named_list s, output_settings& o) {
  // The length of the run has no sensible default, so n_draws, n_burn and thin are required. Only
  // n_burn may be 0.
  o.n_draws = s.whole("n_draws", 1.0, int_max);
  o.n_burn = s.whole("n_burn", 0.0, int_max);
  o.thin = s.whole("thin", 1.0, int_max);
  o.keep_draws = s.flag("keep_draws", o.keep_draws);
  o.tree_texts = s.flag("tree_texts", o.tree_texts);
  o.verbose = s.flag("verbose", o.verbose);
  o.print_every = s.whole("print_every", o.print_every, 0.0, int_max);
  o.tree_table = s.flag("tree_table", o.tree_table);
  o.draw_summaries = s.flag("draw_summaries", o.draw_summaries);
  o.threads = s.whole("threads", o.threads, 1.0, output_settings::max_threads);
  // Rows are taken as integers without conversion. Whether they lie within the training data is
  // not tested here, because the settings are read without sight of the data.
  SEXP rows = s.get_optional("monitor_rows");
  if (!Rf_isNull(rows)) {
    if (!Rf_isInteger(rows)) fail(s.path("monitor_rows") + " must be an integer vector");
    o.monitor_rows.assign(INTEGER(rows), INTEGER(rows) + XLENGTH(rows));
  }
  SEXP transform = s.get_optional("moment_transform");
  if (!Rf_isNull(transform)) {
    if (!Rf_isReal(transform)) fail(s.path("moment_transform") + " must be a numeric matrix");
    o.moment_transform = s.numbers("moment_transform");
  }
  // Fetched before check_all_used so that the name is known by then; its type is examined
  // afterwards.
  SEXP progress = s.get_optional("progress");
  s.check_all_used();
  if (!Rf_isNull(progress)) {
    if (!Rf_isFunction(progress)) fail(s.path("progress") + " must be a function or NULL");
    const Rcpp::Function callback(progress);
    // The lambda holds its own copy of the Rcpp::Function, which protects the R function from
    // garbage collection for as long as the record lives. A NULL progress leaves o.progress as the
    // record constructs it.
    o.progress = [callback](int done, int total) { callback(done, total); };
  }
}

void read_constant(named_list s, constant_settings& c) {
  c.prior_mean = s.numbers("prior_mean", false);
  c.prior_precision = s.numbers("prior_precision", false);
  s.check_all_used();
}

void read_test_hooks(named_list s, test_hook_settings& h) {
  h.redraw_errors = s.flag("redraw_errors", h.redraw_errors);
  s.check_all_used();
}

// Each sub-list goes to its own reader, which also rejects names unknown inside it. The argument
// true marks a sub-list that may be left out; errors, trees and output must be present. The last
// check then catches a misspelt sub-list name, which would otherwise pass as one left out.
chain_settings read_settings_list(const Rcpp::List& settings_list) {
  named_list s(settings_list, "settings");
  chain_settings cfg;
  read_errors(s.sub("errors"), cfg.errors);
  read_trees(s.sub("trees"), cfg.trees);
  read_moves(s.sub("moves", true), cfg.moves);
  read_scales(s.sub("scales", true), cfg.scales);
  read_sparsity(s.sub("sparsity", true), cfg.sparsity);
  read_subject_terms(s.sub("subject_terms", true), cfg.subject_terms);
  read_output(s.sub("output"), cfg.output);
  read_test_hooks(s.sub("test_hooks", true), cfg.test_hooks);
  read_constant(s.sub("constant", true), cfg.constant);
  s.check_all_used();
  return cfg;
}

// Refusals that involve several settings, or settings and data. Change and swap weigh each
// rule by the rule proposal's probability, which is not available in closed form for random
// combinations and for cuts of level graphs.
void check_combinations(const chain_data& d, const chain_settings& cfg) {
  // A shift is the known part of a latent mean or linear predictor, which a gaussian outcome does
  // not have. Either of the two is enough for the refusal.
  if (!cfg.errors.fixed_scale() && (!d.shift.isNULL() || !d.shift_test.isNULL()))
    fail(
        "data$shift and data$shift_test are only used with settings$errors$family = \"probit\" "
        "or \"logit\" or \"negbin\"");
  if (!cfg.errors.logit && !d.trials.isNULL())
    fail("data$trials is only used with settings$errors$family = \"logit\"");
  if (cfg.errors.polya_gamma() && (cfg.errors.compound_symmetry || !d.random_factors.empty()))
    fail(std::string("the ") + (cfg.errors.logit ? "logit" : "negative-binomial") +
         " family takes independent errors without random effects");
  // The Polya-Gamma weights of the logit and negative-binomial families change every iteration;
  // the constant block is not wired to them yet.
  if (cfg.errors.polya_gamma() && d.X_const.ncol() > 0)
    fail("constant coefficients (data$X_const) are not available with the logit or "
         "negative-binomial family");
  if (cfg.errors.compound_symmetry && !d.random_factors.empty())
    fail("random effects and compound-symmetry errors cannot be combined");
  if (cfg.moves.ensemble_every > 0 && cfg.errors.compound_symmetry)
    fail("the joint redraw of an ensemble's leaves (ensemble_every) needs independent errors");
  // rho_lower was limited to [-1, 0] when read, so in effect it must be exactly 0 here.
  if (cfg.subject_terms.keep && (!cfg.errors.compound_symmetry ||
                                 cfg.errors.update.rho_lower < 0.0 || !d.random_factors.empty()))
    fail(
        "subject_terms applies to compound-symmetry errors with rho >= 0 and no random "
        "effects");
  // Everything below concerns change and swap only, so a fit that uses neither is finished here. A
  // check on any other setting must go above this line, or it would be skipped under the default
  // move probabilities.
  if (cfg.moves.change == 0.0 && cfg.moves.swap == 0.0) return;
  bool graph = false;
  // Comparing with 1 counts only TRUE: R's NA is a different integer and does not mark a modifier
  // as split by its graph. One such modifier is enough.
  for (R_xlen_t k = 0; k < d.graph_split.size(); ++k) graph = graph || d.graph_split[k] == 1;
  if (cfg.trees.random_combinations || graph)
    fail(
        "change and swap moves are not available with random-combination rules or level "
        "graphs: set their probabilities in `moves` to 0");
}

}  // namespace

// Both lists are read in full before any check that spans them. The settings have to come before
// check_entry_data, which needs the graph walk's choice, and no chain work starts until
// check_combinations has passed.
Rcpp::List quorle_fit(const Rcpp::List& data_list, const Rcpp::List& settings_list) {
  chain_data data = read_data_list(data_list);
  const chain_settings cfg = read_settings_list(settings_list);
  check_entry_data(data.Z_cont_train, data.Z_cont_test, data.cutpoints_list, data.cat_levels_list,
                   data.edge_mat_list, data.graph_split, cfg.trees.walk_between_bridges);
  check_combinations(data, cfg);
  // The interface's passes always run in blocks of rows, whatever the number of threads, so
  // that a fit's draws do not depend on it.
  pass_rows_scope rows(cfg.output.threads);
  // The scope object above lives until this call has returned, so its setting covers the whole
  // chain. It needs its name: an unnamed temporary would be destroyed before the chain began.
  return fit_chain(data, cfg);
}

}  // namespace quorle
