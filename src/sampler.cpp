// The chain's loop: the warm start, then per iteration the backfitting sweep over every
// coefficient's trees and the non-tree blocks in their fixed order, each block in its own unit.
// The error model enters the tree update (independent or compound-symmetry leaf posterior) and
// chooses the non-tree blocks. What is kept goes to the recorder; nothing here knows R's types.
#include "sampler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "coefficient_scales.h"
#include "diagnostics.h"
#include "ensemble_leaves.h"
#include "error_compound_symmetry.h"
#include "error_independent.h"
#include "global_updates.h"
#include "latent_outcome.h"
#include "random_effects.h"
#include "rng.h"
#include "sparsity.h"
#include "subject_effects.h"
#include "tree_moves.h"
#include "tree_passes.h"
#include "warm_start.h"

namespace quorle {

namespace {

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
  tree_state& ts = s.tree_of(j, m);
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

// The joint redraw of coefficient j's leaf values (and learnt scale), after its trees.
void redraw_leaves(chain_state& s, const chain_settings& cfg, int j, RNG& gen, bool kept) {
  if (s.scale_walks.size() != static_cast<std::size_t>(s.p)) s.scale_walks.assign(s.p, {});
  redraw_ensemble(ensemble_states(s, j), j, s.sigma(), s.di_train, s.tree_pi[j], s.unit_x[j],
                  cfg.scales.learn ? &s.scales.xi[j] : nullptr, cfg.moves.scale_steps,
                  s.scale_walks[j], kept ? s.train.column(j) : nullptr, gen);
}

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
           interrupt_clock& clock) {
  const bool interweave = cfg.scales.learn && cfg.scales.interweave;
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
    if (cfg.scales.learn && cfg.scales.shares)
      update_coefficient_scale_shares(s.scales, j, ensemble_trees_mutable(s, j), s.tree_pi[j], gen);
    if (interweave && t > 0) interweave_scale(s, j, gen);
    // Leaves holding whole subjects trade with those subjects' terms; the values the sweep
    // sums below are the trees' own again, so the moves come after the interweaving draw.
    if (s.subject_effects && j == s.centred_coefficient)
      move_subject_leaves(s.effects, s.cs, ensemble_states(s, j), s.tree_pi[j], gen);
    if (sum_beta) std::fill_n(s.train.column(j), s.N, 0.0);
    for (int m = 0; m < cfg.trees.n_trees; ++m) {
      update_tree_in_fit(s, j, m, gen, sum_beta);
      clock.poll();
    }
    // The last rejected move's second pass, held for a next tree's first pass, runs here:
    // what follows reads the residuals and the coefficient values.
    finish_put_back(s.workspace.held);
    if (cfg.moves.ensemble_every > 0 && t % cfg.moves.ensemble_every == 0)
      redraw_leaves(s, cfg, j, gen, sum_beta);
    if (cfg.scales.learn && !cfg.scales.shares)
      update_coefficient_scale(s.scales, j, ensemble_trees(s, j), s.tree_pi[j], gen);
    update_sparsity(s.sparsity, cfg.sparsity, j, gen);
  }
}

// The random effects' mean traded with the coefficient functions (the residuals do not change).
// The coefficient values a kept draw reports were summed during the sweep, so they take the
// same shift.
void centre_random_effects_in_fit(chain_state& s, RNG& gen) {
  std::vector<std::vector<tree*>> ensembles(s.p, std::vector<tree*>(s.M));
  for (int j = 0; j < s.p; ++j)
    for (int m = 0; m < s.M; ++m) ensembles[j][m] = &s.tree_of(j, m).t;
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
// residuals exclude them), then the error model: compound symmetry (sigma and rho, or rho alone
// with the latent errors' sigma fixed at 1; with the subjects' shared error terms in the state,
// sigma and rho with the terms integrated out and then the terms, whose mean trades with the
// intercept's level at the start of the next sweep), or independent errors (sigma; nothing to draw
// for a binary outcome). The registered routines' chains are the Gaussian paths with default error
// settings.
//
// The joint-distribution checks (redraw_errors) add a fresh draw of the data given the
// parameters: for a Gaussian response after the error block, for a binary outcome before the
// latent block, so that the block under test always starts from a valid state.
void update_blocks(chain_state& s, const chain_settings& cfg, RNG& gen, int t) {
  if (s.probit && s.subject_effects) {
    if (cfg.test_hooks.redraw_errors)
      draw_latent_outcome_data_given_terms(s.latent, s.effects.b, s.rho(), s.di_train, gen);
    update_latent_outcome_given_terms(s.latent, s.effects.b, s.rho(), s.di_train, gen);
  } else if (s.probit) {
    if (cfg.test_hooks.redraw_errors) draw_latent_outcome_data(s.latent, s.rho(), s.di_train, gen);
    update_latent_outcome(s.latent, s.rho(), s.di_train, gen);
  }
  if (!s.random.factors.empty()) {
    update_random_effects(s.random, s.sigma(), s.di_train, gen, t < cfg.output.n_burn);
    centre_random_effects_in_fit(s, gen);
  }
  if (s.subject_effects) {
    update_subject_effects(s.cs, s.effects, s.di_train, gen, t < cfg.output.n_burn);
  } else if (s.compound_symmetry) {
    update_error_cs(s.cs, s.di_train, gen, t < cfg.output.n_burn);
  } else if (!s.probit) {
    update_error_ind(s.ind, s.di_train, gen);
  }
  if (!s.probit && cfg.test_hooks.redraw_errors) {
    if (s.subject_effects)
      draw_errors_given_effects(s.cs, s.di_train, gen);
    else
      draw_errors(s.sigma(), s.rho(), s.di_train, gen);
  }
}

// Grow-from-root sweeps before the chain (settings warm_start): every tree regrown against the
// residual of the others, each followed by the non-tree blocks as in an iteration, so that sigma
// (and rho, the latent values, random effects) follow the trees down from their start. Nothing
// is recorded; the split counts are then those of the grown trees.
void warm_start(chain_state& s, const chain_settings& cfg, interrupt_clock& clock) {
  if (cfg.moves.warm_start == 0) return;
  chain_settings plain = cfg;
  plain.test_hooks.redraw_errors = false;
  RNG gen;
  for (int sweep = 0; sweep < cfg.moves.warm_start; ++sweep) {
    for (int j = 0; j < s.p; ++j) {
      for (int m = 0; m < s.M; ++m) {
        regrow_tree(s.tree_of(j, m), j, s.tree_sigma(), s.di_train, s.di_test, s.tree_pi[j],
                    s.unit_x[j], s.correlated_trees(), gen);
        update_blocks(s, plain, gen, 0);
        clock.poll();
      }
    }
  }
  for (int j = 0; j < s.p; ++j) {
    std::fill(s.sparsity.var_count[j].begin(), s.sparsity.var_count[j].end(), 0);
    for (int m = 0; m < s.M; ++m) count_rules(s.tree_of(j, m).t, s.R_cont, s.sparsity.var_count[j]);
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

void run_chain(chain_state& s, const chain_settings& cfg, chain_recorder& out) {
  RNG gen;
  interrupt_clock clock;
  warm_start(s, cfg, clock);
  progress_reporter progress(cfg.output.progress, s.T);
  for (int t = 0; t < s.T; ++t) {
    if (cfg.output.verbose) print_progress(t, s.T, cfg.output.n_burn, cfg.output.print_every);
    const bool kept = cfg.output.kept(t);
    sweep(s, cfg, gen, t, kept, clock);
    update_blocks(s, cfg, gen, t);
    out.iteration(s, t);
    progress.report(t + 1);
    if (kept) out.kept_draw(s, cfg.output.draw_of(t));
  }
}

}  // namespace quorle
