// The error model's blocks as the chain runs them, after the sweep over the trees: for a binary
// outcome the latent values first (they make the residuals that the random effects, rho and the
// next sweep see), then, after the random effects, the error parameters: sigma and rho under
// compound symmetry (rho alone with the latent errors' sigma fixed at 1; with the subjects'
// shared terms in the state, sigma and rho with the terms integrated out and then the terms,
// whose mean trades with the intercept's level at the start of the next sweep), or sigma under
// independent errors (nothing for a binary outcome). The registered fits' chains are the
// Gaussian paths with the default error settings.
//
// The joint-distribution checks' hook (test_hook_settings::redraw_errors) adds a fresh draw of
// the data given the parameters: for a binary outcome before the latent block, for a Gaussian
// response after the error block, so that the block under test always starts from a valid state.
#ifndef QUORLE_ERROR_MODEL_H
#define QUORLE_ERROR_MODEL_H

#include "chain_settings.h"
#include "rng.h"

namespace quorle {

struct chain_state;

// The error blocks' starting values from their settings: sigma 1, rho at rho_init, the rho
// walk's first step, sigma's prior.
void start_error_model(chain_state& chain, const error_settings& settings);

// Binary outcomes: the latent values given the trees (and the subject terms when the state holds
// them), after the hook's redraw of the latent values and outcome.
// Logistic families (logit, negative binomial): the Polya-Gamma precisions (and the size, whose
// walk is tuned during warm-up, `tuning`), after the hook's redraw of the outcome.
void update_latent_outcome(chain_state& chain, const test_hook_settings& hooks, bool tuning,
                           RNG& gen);

// sigma and rho, or the subject terms with them; during warm-up (`tuning`) the rho walk's step may
// be tuned.
void update_error_parameters(chain_state& chain, bool tuning, RNG& gen);

// Gaussian responses: the hook's redraw of the residuals given sigma, rho (and the terms).
void redraw_gaussian_errors(chain_state& chain, const test_hook_settings& hooks, RNG& gen);

}  // namespace quorle

#endif
