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
#include "constant_coefficients.h"
#include "diagnostics.h"
#include "ensemble_leaves.h"
#include "error_model.h"
#include "global_updates.h"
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
// the same passes sum the coefficient's values.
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

// Coefficient j's M trees in turn (backfitting). The last rejected move's second pass, held for
// a next tree's first pass, runs at the end: what follows reads the residuals and the
// coefficient values.
void update_ensemble_trees(chain_state& s, int j, bool sum_beta, RNG& gen, interrupt_clock& clock) {
  if (sum_beta) std::fill_n(s.train.column(j), s.N, 0.0);
  for (int m = 0; m < s.M; ++m) {
    update_tree_in_fit(s, j, m, gen, sum_beta);
    clock.poll();
  }
  finish_put_back(s.workspace.held);
}

// One backfitting sweep, coefficient by coefficient. Around each ensemble's trees sit the blocks
// that trade with that ensemble alone: before them the subject terms' trade with its level, the
// scale moves that change its leaf values and the subject terms' leaf trades (in that order: the
// values the sweep sums must be the trees' own); after them the joint leaf redraw, the plain
// scale draw and the splitting probabilities, each read by the next ensemble's trees. The
// coefficient values are summed at kept draws, and in every iteration for the interweaving draw.
void sweep(chain_state& s, const chain_settings& cfg, RNG& gen, int t, bool kept,
           interrupt_clock& clock) {
  const bool sum_beta = kept || (cfg.scales.learn && cfg.scales.interweave);
  for (int j = 0; j < s.p; ++j) {
    s.accept[j] = 0;
    centre_subject_effects(s.effects, s, j, gen);
    update_scales_before_trees(s.scales, cfg.scales, s, j, t, gen);
    move_subject_leaves(s.effects, s, j, gen);
    update_ensemble_trees(s, j, sum_beta, gen, clock);
    redraw_ensemble(s, cfg.moves, cfg.scales, j, t, sum_beta, gen);
    update_scales_after_trees(s.scales, cfg.scales, s, j, gen);
    update_sparsity(s.sparsity, cfg.sparsity, j, gen);
  }
}

// The non-tree blocks of one iteration, after the sweep (error_model.h says why in this order):
// the latent outcome of a binary model, the constant coefficients, the random effects of
// grouping factors, the error parameters, and the test hook's fresh Gaussian errors. The
// constant coefficients come after the latent outcome (which reads the whole fit and sets the
// residuals they read) and before the random effects and the error block: drawn with the
// effects (or the subjects' shared terms) integrated out, and followed by the block that draws
// those given them, they and the effects are one joint draw (constant_coefficients.h).
void update_blocks(chain_state& s, const chain_settings& cfg, RNG& gen, int t) {
  const bool tuning = t < cfg.output.n_burn;
  update_latent_outcome(s, cfg.test_hooks, tuning, gen);
  update_constant_part(s, gen);
  update_random_effects(s.random, s, tuning, gen);
  update_error_parameters(s, tuning, gen);
  redraw_gaussian_errors(s, cfg.test_hooks, gen);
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
