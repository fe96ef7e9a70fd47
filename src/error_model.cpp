// Which error blocks run, given the chain's error model; the full conditionals are derived in
// the blocks' own units (error_independent, error_compound_symmetry, subject_effects,
// latent_outcome).
#include "error_model.h"

#include "chain_state.h"
#include "error_compound_symmetry.h"
#include "error_independent.h"
#include "global_updates.h"
#include "latent_outcome.h"
#include "logit_outcome.h"
#include "tree_moves.h"
#include "subject_effects.h"

namespace quorle {

// Neither block's sigma is assigned here: the start at 1 comes from the blocks' member
// initialisers.
void start_error_model(chain_state& s, const error_settings& settings) {
  s.compound_symmetry = settings.compound_symmetry;
  s.probit = settings.probit;
  s.logit = settings.logit;
  s.negbin = settings.negbin;
  // Both blocks get the same prior, so it is in place whichever of them update_error_parameters
  // runs.
  s.ind.nu = s.cs.nu = settings.sigma_df;
  s.ind.lambda = s.cs.lambda = settings.lambda;
  s.cs.rho = settings.rho_init;
  // With this set, update_error_cs skips sigma's draw and makes its rho steps at sigma = 1.
  s.cs.sigma_fixed = settings.probit;
  s.cs.settings = settings.update;
  // The walk holds its own copy of the step: tuning changes walk.step, while settings.rho_step
  // keeps the starting value.
  s.cs.walk.step = settings.update.rho_step;
}

void update_latent_outcome(chain_state& s, const test_hook_settings& hooks, bool tuning,
                           RNG& gen) {
  if (s.polya_gamma()) {
    update_logit_outcome(s.logit_block, s.di_train, tuning, hooks.redraw_errors, gen);
    // The rows' scales moved: every tree's sums of x^2 with them.
    for (int j = 0; j < s.p; ++j)
      for (int m = 0; m < s.M; ++m) refresh_leaf_xx(s.tree_of(j, m), j, s.di_train, false);
    return;
  }
  if (!s.probit) return;
  if (s.subject_effects) {
    // The redraw comes first, so the update below conditions on the fresh data.
    if (hooks.redraw_errors)
      draw_latent_outcome_data_given_terms(s.latent, s.effects.b, s.rho(), s.di_train, gen);
    update_latent_outcome_given_terms(s.latent, s.effects.b, s.rho(), s.di_train, gen);
  } else {
    if (hooks.redraw_errors) draw_latent_outcome_data(s.latent, s.rho(), s.di_train, gen);
    update_latent_outcome(s.latent, s.rho(), s.di_train, gen);
  }
}

void update_error_parameters(chain_state& s, bool tuning, RNG& gen) {
  // Tested before compound symmetry because this update takes the cs block too, and so covers
  // sigma and rho along with the terms.
  if (s.subject_effects) {
    update_subject_effects(s.cs, s.effects, s.di_train, gen, tuning);
  } else if (s.compound_symmetry) {
    // No fixed_scale() test here: with sigma fixed at 1, rho must still move.
    update_error_cs(s.cs, s.di_train, gen, tuning);
  } else if (!s.fixed_scale()) {
    update_error_ind(s.ind, s.di_train, gen);
  }
}

// The draws use sigma and rho as they stand at the call; draw_errors overwrites the training
// residuals and refreshes the subject sums kept.
void redraw_gaussian_errors(chain_state& s, const test_hook_settings& hooks, RNG& gen) {
  if (s.fixed_scale() || !hooks.redraw_errors) return;
  if (s.subject_effects)
    draw_errors_given_effects(s.cs, s.di_train, gen);
  else
    draw_errors(s.sigma(), s.rho(), s.di_train, gen);
}

}  // namespace quorle
