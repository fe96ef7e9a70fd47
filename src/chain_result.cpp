// The chain's R result: allocation of every array at its final size, the traces and kept draws
// as the chain records them, the tree texts, and the named list in the documented order. Every R
// allocation runs inside `guarded`, so an allocation failure unwinds the C++ frames first.
#include "chain_result.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "latent_outcome.h"
#include "logit_outcome.h"
#include "random_effects.h"

namespace quorle {

namespace {

// Under the logit link the chain's covariates are rescaled rows; the fit is that of the
// covariates as given.
void fits_from_raw_coefficients(const logit_outcome_block& block, int N, fit_buffers& buf) {
  for (int i = 0; i < N; ++i) {
    double fit = 0.0;
    for (int j = 0; j < block.p; ++j) fit += block.raw_x_at(i, j) * buf.at(i, j);
    buf.fit[i] = fit;
  }
}

void fits_from_coefficients(const data_info& di, fit_buffers& buf) {
  for (int i = 0; i < di.N; ++i) {
    double fit = 0.0;
    for (int j = 0; j < di.p; ++j) fit += di.x_at(i, j) * buf.at(i, j);
    buf.fit[i] = fit;
  }
}

// The R interface's compact results: kept trees as a table, and per-draw summaries in place of
// per-draw arrays. They read the chain's state at kept draws and change nothing in it.
void allocate_extras(chain_record& rec, const chain_state& s, const chain_settings& cfg) {
  if (cfg.output.tree_table) start_tree_table(rec.table, s.p, cfg.trees.n_trees, s.R_cont, s.K);
  if (cfg.output.draw_summaries)
    start_draw_summaries(rec.summaries, cfg.output.n_draws, s.p, s.N, s.N_test,
                         cfg.output.monitor_rows, cfg.output.moment_transform);
}

void record_extras(const chain_state& s, const chain_settings& cfg, int d, chain_record& rec) {
  if (cfg.output.tree_table) {
    for (int j = 0; j < s.p; ++j)
      for (int m = 0; m < s.M; ++m) append_tree(rec.table, s.tree_of(j, m).t);
    end_draw(rec.table);
  }
  if (cfg.output.draw_summaries) {
    const coefficient_columns train{s.train.beta.data(), s.train.stride};
    const coefficient_columns test{s.test.beta.data(), s.test.stride};
    record_draw_summaries(rec.summaries, d, train, s.train.fit, test, s.test.fit);
  }
}

void append_extras(std::vector<std::pair<const char*, SEXP>>& out, chain_record& rec,
                   const chain_settings& cfg) {
  if (cfg.output.tree_table) {
    rec.tree_table_result = Rcpp::List(tree_table_list(rec.table));
    rec.table = tree_table();
    out.emplace_back("tree_table", rec.tree_table_result);
  }
  if (cfg.output.draw_summaries) append_draw_summaries(out, rec.summaries);
}

chain_record allocate_record(const chain_state& s, const chain_data& data,
                             const chain_settings& cfg) {
  const R_xlen_t N = s.N, p = s.p, nd = cfg.output.n_draws, N_test = s.N_test, T = s.T, R = s.R;
  chain_record rec;
  rec.fit_train_mean = zero_array({N, 1});
  rec.beta_train_mean = zero_array({N, p});
  rec.fit_test_mean = zero_array({std::max<R_xlen_t>(N_test, 1), 1});
  rec.beta_test_mean = zero_array({std::max<R_xlen_t>(N_test, 1), p});
  if (cfg.output.keep_draws) {
    rec.fit_train_draws = zero_array({nd, N});
    rec.beta_train_draws = zero_array({nd, N, p});
    if (N_test > 0) {
      rec.fit_test_draws = zero_array({nd, N_test});
      rec.beta_test_draws = zero_array({nd, N_test, p});
    }
  }
  rec.sigma_trace = zero_array({T, 1});
  if (cfg.errors.negbin) rec.size_trace = zero_array({T, 1});
  if (cfg.errors.compound_symmetry) rec.rho_trace = zero_array({T, 1});
  if (cfg.scales.learn) rec.coef_scale_trace = zero_array({T, p});
  if (s.constant.q > 0) rec.constant_draws = zero_array({nd, static_cast<R_xlen_t>(s.constant.q)});
  for (std::size_t g = 0; g < s.random.factors.size(); ++g) {
    const random_factor& f = s.random.factors[g];
    rec.random_sigma.push_back(zero_array({T, static_cast<R_xlen_t>(f.q) * f.q}));
    // Draws x (level, column), levels fastest within a column, on the reported scale: the
    // layout R reports, so that thousands of levels need no pass over the draws after the chain.
    // Every entry is written (record_draw flushes the staged draws at the last one), so the
    // array is not zero-filled first.
    rec.random_b.push_back(zero_array({nd, f.L, f.q}, "the kept random effects", false));
    if (!data.random_dimnames[g].isNULL()) {
      guarded([&]() -> SEXP {
        Rf_setAttrib(rec.random_b.back(), R_DimNamesSymbol, data.random_dimnames[g]);
        return R_NilValue;
      });
    }
    rec.random_staged.emplace_back(static_cast<std::size_t>(f.L) * f.q * staged_draws);
  }
  if (cfg.errors.probit && cfg.errors.compound_symmetry)
    rec.latent_subject_sum = zero_array({static_cast<R_xlen_t>(s.n), nd});
  rec.total_accept = zero_array({nd, p});
  rec.var_count_trace = zero_array({T, R, p});
  if (cfg.sparsity.sparse) rec.theta_trace = zero_array({T, R, p});
  if (cfg.output.tree_texts)
    rec.tree_draws = Rcpp::List(guarded([&] { return Rf_allocVector(VECSXP, nd); }));
  allocate_extras(rec, s, cfg);
  return rec;
}

// Every tree of kept draw d as text: a list of p character vectors of M strings. The strings
// are written first; only R allocations run inside the guard.
SEXP tree_texts(const chain_state& s, const set_str_conversion& conv) {
  std::vector<std::vector<std::string>> texts(s.p);
  for (int j = 0; j < s.p; ++j)
    for (int m = 0; m < s.M; ++m)
      texts[j].push_back(write_tree(s.tree_of(j, m).t, s.tree_pi[j], conv));
  return guarded([&]() -> SEXP {
    SEXP ensembles = PROTECT(Rf_allocVector(VECSXP, s.p));
    for (int j = 0; j < s.p; ++j) {
      SEXP strings = Rf_allocVector(STRSXP, static_cast<R_xlen_t>(texts[j].size()));
      SET_VECTOR_ELT(ensembles, j, strings);
      for (std::size_t m = 0; m < texts[j].size(); ++m)
        SET_STRING_ELT(
            strings, m,
            Rf_mkCharLenCE(texts[j][m].data(), static_cast<int>(texts[j][m].size()), CE_UTF8));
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
      const tree_state& ts = s.tree_of(j, m);
      mu.assign(ts.slots.nid.size(), 0.0);
      for (std::size_t k = 0; k < ts.slots.nid.size(); ++k)
        if (ts.slots.nid[k] != 0) mu[k] = ts.t.get_ptr(ts.slots.nid[k])->mu;
      ts.test.with_data([&](const auto& slot) {
        for (std::size_t i = 0; i < N_test; ++i) beta[i] += mu[slot.get(i)];
      });
    }
  }
}

// With centred constant columns the intercept's trees hold beta_0(z) + gamma' centre: the
// recorded intercept is moved by -gamma' centre (sign -1) after the fits are formed from the
// chain's own values, and moved back (sign +1) once recorded, before the chain reads them.
void shift_intercept(chain_state& s, double sign) {
  if (s.constant_centre.empty() || s.p == 0) return;
  double shift = 0.0;
  for (int k = 0; k < s.constant.q; ++k) shift += s.constant.gamma[k] * s.constant_centre[k];
  s.train.shift_column(0, s.N, sign * shift);
  if (s.N_test > 0) s.test.shift_column(0, s.N_test, sign * shift);
}

void record_draw(chain_state& s, const chain_settings& cfg, int d, chain_record& rec,
                 const set_str_conversion& conv) {
  const int N = s.N, p = s.p, N_test = s.N_test;
  const R_xlen_t nd = cfg.output.n_draws;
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
  if (cfg.output.tree_texts) SET_VECTOR_ELT(rec.tree_draws, d, tree_texts(s, conv));
  if (s.polya_gamma())
    fits_from_raw_coefficients(s.logit_block, N, s.train);
  else
    fits_from_coefficients(s.di_train, s.train);
  add_random_part(s.random, s.train.fit);  // conditional on the levels, as the chain's fits are
  if (s.constant.q > 0) {
    add_constant_part(s.constant, s.constant_x.X, N, s.train.fit.data());
    for (int k = 0; k < s.constant.q; ++k) rec.constant_draws[d + nd * k] = s.constant.gamma[k];
  }
  if (N_test > 0) {
    test_coefficients(s);
    fits_from_coefficients(s.di_test, s.test);
    if (s.constant.q > 0) add_constant_part(s.constant, s.constant_x_test, N_test, s.test.fit.data());
  }
  if (s.polya_gamma()) {
    // A logistic family reports the mean response: a probability, or an expected count.
    logit_outcome_means(s.train.fit, s.logit_block.shift, s.negbin);
    if (N_test > 0) logit_outcome_means(s.test.fit, s.shift_test, s.negbin);
  }
  shift_intercept(s, -1.0);
  if (s.probit) {
    // What a binary model reports as its fit is the probability of a 1.
    outcome_probabilities(s.train.fit, s.latent.shift);
    if (N_test > 0) outcome_probabilities(s.test.fit, s.shift_test);
    if (s.compound_symmetry)
      std::copy(s.r_sum.begin(), s.r_sum.end(),
                rec.latent_subject_sum.begin() + static_cast<R_xlen_t>(s.n) * d);
  }
  const R_xlen_t ndN = nd * N;
  const R_xlen_t ndNt = nd * N_test;
  for (int i = 0; i < N; ++i) {
    rec.fit_train_mean[i] += s.train.fit[i];
    if (cfg.output.keep_draws) rec.fit_train_draws[d + nd * i] = s.train.fit[i];
    for (int j = 0; j < p; ++j) {
      const double b = s.train.at(i, j);
      rec.beta_train_mean[i + static_cast<R_xlen_t>(N) * j] += b;
      if (cfg.output.keep_draws) rec.beta_train_draws[d + nd * i + ndN * j] = b;
    }
  }
  for (int i = 0; i < N_test; ++i) {
    rec.fit_test_mean[i] += s.test.fit[i];
    if (cfg.output.keep_draws) rec.fit_test_draws[d + nd * i] = s.test.fit[i];
    for (int j = 0; j < p; ++j) {
      const double b = s.test.at(i, j);
      rec.beta_test_mean[i + static_cast<R_xlen_t>(N_test) * j] += b;
      if (cfg.output.keep_draws) rec.beta_test_draws[d + nd * i + ndNt * j] = b;
    }
  }
  record_extras(s, cfg, d, rec);
  shift_intercept(s, 1.0);
}

// The named result list, in the documented order.
Rcpp::List result_list(chain_record& rec, const chain_state& s, const chain_settings& cfg) {
  for (Rcpp::NumericVector* mean :
       {&rec.fit_train_mean, &rec.beta_train_mean, &rec.fit_test_mean, &rec.beta_test_mean})
    for (double& value : *mean) value /= cfg.output.n_draws;

  std::vector<std::pair<const char*, SEXP>> out;
  out.emplace_back("fit_train_mean", rec.fit_train_mean);
  out.emplace_back("beta_train_mean", rec.beta_train_mean);
  if (cfg.output.keep_draws) {
    out.emplace_back("fit_train", rec.fit_train_draws);
    out.emplace_back("beta_train", rec.beta_train_draws);
  }
  if (s.N_test > 0) {
    out.emplace_back("fit_test_mean", rec.fit_test_mean);
    out.emplace_back("beta_test_mean", rec.beta_test_mean);
    if (cfg.output.keep_draws) {
      out.emplace_back("fit_test", rec.fit_test_draws);
      out.emplace_back("beta_test", rec.beta_test_draws);
    }
  }
  if (!cfg.errors.fixed_scale()) out.emplace_back("sigma", rec.sigma_trace);
  if (cfg.errors.compound_symmetry) out.emplace_back("rho", rec.rho_trace);
  if (cfg.errors.negbin) out.emplace_back("size", rec.size_trace);
  out.emplace_back("total_accept", rec.total_accept);
  out.emplace_back("var_count", rec.var_count_trace);
  if (cfg.output.tree_texts) out.emplace_back("trees", rec.tree_draws);
  if (cfg.sparsity.sparse) out.emplace_back("theta", rec.theta_trace);
  if (cfg.errors.probit && cfg.errors.compound_symmetry)
    out.emplace_back("latent_subject_sum", rec.latent_subject_sum);
  if (cfg.scales.learn) out.emplace_back("coef_scale", rec.coef_scale_trace);
  if (s.constant.q > 0) out.emplace_back("constant", rec.constant_draws);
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
  if (cfg.errors.compound_symmetry && !cfg.errors.update.is_default()) {
    // The walk's final step and its acceptance rate over the kept part of the chain.
    const rho_walk_state& walk = s.cs.walk;
    rho_step = Rcpp::NumericVector(guarded([&] { return Rf_ScalarReal(walk.step); }));
    const double rate =
        walk.proposed > 0 ? static_cast<double>(walk.accepted) / walk.proposed : NA_REAL;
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

}  // namespace

chain_result::chain_result(const chain_state& s, const chain_data& data, const chain_settings& cfg)
    : cfg_(cfg), rec_(allocate_record(s, data, cfg)) {}

// The traces of iteration t: what each block left after the iteration's sweep and blocks (each
// coefficient's scale and splitting probabilities do not move between its trees and the end of
// the iteration).
void chain_result::iteration(const chain_state& s, int t) {
  const R_xlen_t T = s.T, TR = T * s.R;
  for (int j = 0; j < s.p; ++j) {
    if (cfg_.scales.learn)
      rec_.coef_scale_trace[t + T * j] =
          s.tree_pi[j].tau * std::sqrt(static_cast<double>(cfg_.trees.n_trees));
    if (cfg_.sparsity.sparse)
      for (int k = 0; k < s.R; ++k) rec_.theta_trace[t + T * k + TR * j] = s.sparsity.theta[j][k];
  }
  for (int j = 0; j < s.p; ++j)
    for (int k = 0; k < s.R; ++k)
      rec_.var_count_trace[t + T * k + TR * j] = s.sparsity.var_count[j][k];
  for (std::size_t g = 0; g < s.random.factors.size(); ++g) {
    const std::vector<double>& Sigma = s.random.factors[g].Sigma;
    for (std::size_t k = 0; k < Sigma.size(); ++k) rec_.random_sigma[g][t + T * k] = Sigma[k];
  }
  rec_.sigma_trace[t] = s.sigma();
  if (s.negbin) rec_.size_trace[t] = s.logit_block.size.r;
  if (s.compound_symmetry) rec_.rho_trace[t] = s.rho();
}

void chain_result::kept_draw(chain_state& s, int d) {
  record_draw(s, cfg_, d, rec_, conv_);
}

Rcpp::List chain_result::list(const chain_state& s) {
  return result_list(rec_, s, cfg_);
}

Rcpp::List fit_chain(chain_data& data, const chain_settings& cfg) {
  Rcpp::RNGScope rng_scope;
  chain_state s;
  set_up(s, data, cfg);
  chain_result out(s, data, cfg);
  run_chain(s, cfg, out);
  return out.list(s);
}

}  // namespace quorle
