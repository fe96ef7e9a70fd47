// Compound-symmetry errors drawn through each subject's shared error term. For rho >= 0 the
// errors of subject s are e_i = b_s + eps_i with b_s ~ N(0, sigma^2 rho) and eps_i ~
// N(0, sigma^2 (1 - rho)) independent, which is exactly their covariance sigma^2 ((1 - rho) I +
// rho J). Holding the b_s as part of the state, the trees see independent errors of variance
// sigma^2 (1 - rho) on the residuals without them, and are updated as under independent errors
// (a tree's update no longer couples its leaves through the subjects); the model and its prior
// are those of compound symmetry, only the chain differs.
#ifndef QUORLE_SUBJECT_EFFECTS_H
#define QUORLE_SUBJECT_EFFECTS_H

#include <vector>

#include "error_compound_symmetry.h"
#include "model_records.h"
#include "rng.h"
#include "tree.h"
#include "tree_moves.h"

namespace quorle {

struct chain_state;

// The subject terms, held out of the partial residuals: rp_i = y_i - fit_i - b_{s(i)}.
struct subject_effects_block {
  std::vector<double> b;  // per subject
  // Per subject its first observation, and per modifier whether it is constant within every
  // subject (continuous and categorical apart, in the rules' numbering).
  std::vector<int> first_obs;
  std::vector<char> cont_level, cat_level;
  // Scratch space of the moves, kept so that an iteration allocates nothing.
  std::vector<tree*> leaves, eligible;
  std::vector<int> slot_of_subject, count;
  std::vector<double> terms, shift;
};

// Fills the block's subject index and subject-level modifiers from the training data.
void find_subject_level_modifiers(subject_effects_block& fx, const data_info& di);

// The independent errors' sd that the trees see: sigma sqrt(1 - rho).
double within_subject_sd(const error_cs_block& cs);

// After the sweep over the trees, one block drawn from its full conditional given them: (sigma,
// rho) as the compound-symmetry block draws them from the residuals with the b_s added back (the
// b_s integrated out, so their old values play no part), then every b_s given sigma, rho and its
// subject's residuals:
//   b_s | . ~ N(m_s, v_s),  1 / v_s = n_s / (sigma^2 (1 - rho)) + 1 / (sigma^2 rho),
//   m_s = v_s R_s / (sigma^2 (1 - rho)),  R_s the sum of the subject's residuals with b_s in.
// The residuals then hold out the new b_s. One standard normal per subject, in subject order,
// after the compound-symmetry block's draws.
void update_subject_effects(error_cs_block& cs, subject_effects_block& fx, data_info& di, RNG& gen,
                            bool tuning);

// One exact Gibbs draw along the direction that moves every subject's term by -d and the
// coefficient function of the all-ones covariate by +d (each leaf of its M trees, `ensemble`,
// by d / M), which leaves every observation's mean, the likelihood and the residuals unchanged.
// Along that line the density is the terms' prior times the leaves' prior:
//   log p(d) = -sum_s (b_s - d)^2 / (2 sigma^2 rho) - sum_leaves (mu + d / M - mu0)^2 / (2 tau^2),
// normal with precision A = n / (sigma^2 rho) + L / (M^2 tau^2) and mean B / A,
//   B = sum_s b_s / (sigma^2 rho) - sum_leaves (mu - mu0) / (M tau^2),
// for L leaves in all (a translation: no Jacobian). Without it the terms' mean and the
// function's level trade only through their separate full conditionals, which crawl when the
// subjects differ much more than their observations scatter (rho near 1). One standard normal.
// Returns d, by which the caller shifts the function's values it holds.
double centre_subject_effects(subject_effects_block& fx, const error_cs_block& cs,
                              const std::vector<tree*>& ensemble, const tree_prior_info& pi,
                              RNG& gen);

// The same trade leaf by leaf, for the leaves that hold whole subjects: in every tree of the
// all-ones covariate's ensemble, a leaf whose ancestors all split on subject-level modifiers
// sends every observation of a subject the same way, so moving its value by +d and the terms of
// its subjects S by -d changes no observation's mean. Along that line
//   log p(d) = -sum_{s in S} (b_s - d)^2 / (2 sigma^2 rho) - (mu + d - mu0)^2 / (2 tau^2),
// normal with precision |S| / (sigma^2 rho) + 1 / tau^2. With a subject-level modifier the
// coefficient function's values on groups of whole subjects and those subjects' terms explain
// the same thing, and without these draws they trade only through their full conditionals.
// One standard normal per such leaf with subjects, tree by tree, leaves in increasing node id.
void move_subject_leaves(subject_effects_block& fx, const error_cs_block& cs,
                         const std::vector<tree_state*>& trees, const tree_prior_info& pi,
                         RNG& gen);

// The joint-distribution checks' fresh data given the parameters and the b_s: the residuals
// become independent N(0, sigma^2 (1 - rho)) errors, one normal per observation.
void draw_errors_given_effects(const error_cs_block& cs, data_info& di, RNG& gen);

// In the chain. The block sits in two places of the sweep, both at the first all-ones
// covariate's coefficient (the level the terms' mean trades with) and before its trees: first
// the trade of the terms' mean with that level, so that the values the sweep then sums are the
// trees' own (the interweaving draw between the two reads the previous sweep's values, shifted
// alike), then, after the scale moves that change leaf values, the trades of whole-subject leaves
// with their subjects' terms. The terms themselves are drawn with the error model
// (error_model.h). Nothing happens at other coefficients or without the terms.
void start_subject_effects(subject_effects_block& fx, const data_info& di);
void centre_subject_effects(subject_effects_block& fx, chain_state& chain, int j, RNG& gen);
void move_subject_leaves(subject_effects_block& fx, chain_state& chain, int j, RNG& gen);

}  // namespace quorle

#endif
