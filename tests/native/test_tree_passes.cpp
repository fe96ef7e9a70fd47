// The passes over a tree's observations: what the first pass sums per slot (current or
// proposed), how it takes a tree out of the residuals, and how the second pass puts the new tree
// back and moves the observations of an accepted move. Each is compared with a plain loop over
// the observations that follows the documented order: observation i adds to partial sum i mod 8.
#include <cmath>
#include <cstdint>

#include "helpers.h"
#include "tree_fixtures.h"
#include "tree_passes.h"

using fixtures::aa_rule;
using fixtures::cat_rule;
using fixtures::rc_rule;
using testing_r::r_draws;

namespace {

// 37 observations (not a multiple of 8, so the passes' last, partial block is used), two
// covariates (the first all ones), two continuous modifiers and one categorical modifier with
// levels 0..3, residuals, and a leaf index with slots 0..4 (slot 3 empty).
struct pass_setting {
  fixtures::data_set d;
  std::vector<double> cont_cols;
  std::vector<int> cat_cols;
  std::vector<std::uint32_t> slots;
  std::vector<double> mu = {0.5, -1.25, 2.0, 7.0, 0.125, 3.5, -0.75};

  pass_setting() {
    const int N = 37;
    d.N = N;
    d.p = 2;
    d.R_cont = 2;
    d.R_cat = 1;
    const auto z = r_draws("set.seed(31); round(runif(74, -1, 1), 2)");
    const auto x = r_draws("set.seed(32); rnorm(37)");
    const auto r = r_draws("set.seed(33); rnorm(37)");
    const auto k = r_draws("set.seed(34); sample(0:3, 37, TRUE)");
    const auto l = r_draws("set.seed(35); sample(c(0, 1, 2, 4), 37, TRUE)");
    for (int i = 0; i < N; ++i) {
      d.x.push_back(1.0);
      d.x.push_back(x[i]);
      d.z_cont.push_back(z[2 * i]);
      d.z_cont.push_back(z[2 * i + 1]);
      d.z_cat.push_back(static_cast<int>(k[i]));
      d.rp.push_back(r[i]);
      slots.push_back(static_cast<std::uint32_t>(l[i]));
    }
    for (int m = 0; m < 2; ++m)
      for (int i = 0; i < N; ++i) cont_cols.push_back(d.z_cont[2 * i + m]);
    for (int i = 0; i < N; ++i) cat_cols.push_back(d.z_cat[i]);
  }
  quorle::leaf_index index(int bits) const {
    quorle::leaf_index out;
    out.assign(slots.size(), 0, bits);
    for (std::size_t i = 0; i < slots.size(); ++i) out.set(i, slots[i]);
    return out;
  }
  quorle::data_info info(bool by_column) {
    quorle::data_info di = d.info();
    if (by_column) {
      di.z_cont_cols = cont_cols.data();
      di.z_cat_cols = cat_cols.data();
      di.cols_stride = static_cast<std::size_t>(d.N);
    }
    return di;
  }
};

// The interleaved partial sums of a plain loop: observation i adds to partial i mod 8 of the
// slot `slot_of(i)`.
template <typename SlotOf, typename Value>
std::vector<double> reference_sums(int N, std::size_t n_slots, SlotOf slot_of, Value value) {
  std::vector<double> sums(n_slots * quorle::n_partials, 0.0);
  for (int i = 0; i < N; ++i) sums[slot_of(i) * quorle::n_partials + i % 8] += value(i);
  return sums;
}

struct pass_case {
  int bits;
  bool unit_x, in_fit;
};

std::vector<pass_case> pass_cases() {
  std::vector<pass_case> out;
  // Slots 0 to 6 (with a grown leaf's) fit packed 4 bits to the observation or in 1, 2, 4 bytes.
  for (int bits : {4, 8, 16, 32})
    for (bool unit_x : {false, true})
      for (bool in_fit : {false, true}) out.push_back({bits, unit_x, in_fit});
  return out;
}

std::string describe(const pass_case& c) {
  return std::to_string(c.bits) + " bits" + (c.unit_x ? ", intercept" : ", covariate") +
         (c.in_fit ? ", in fit" : ", partial residuals");
}

}  // namespace

// Without a proposal: per slot the sums of x r, with r the partial residual: in a fit the pass
// first takes the tree's contribution x mu[slot] out of rp (and writes it back).
TEST(TreePasses, TakingOutSumsEveryLeafInInterleavedPartialSums) {
  for (const auto& c : pass_cases()) {
    SCOPED_TRACE(describe(c));
    pass_setting s;
    const int j = c.unit_x ? 0 : 1;
    const quorle::data_info di = s.info(false);
    const std::vector<double> rp0 = s.d.rp;
    std::vector<double> r(rp0);
    if (c.in_fit)
      for (int i = 0; i < s.d.N; ++i) r[i] = rp0[i] + s.d.x_at(i, j) * s.mu[s.slots[i]];
    quorle::slot_sums sums;
    sums.reset(6, false);
    quorle::take_out_pass(s.index(c.bits), s.mu.data(), quorle::pass_data_of(di, j, c.unit_x),
                          c.in_fit, sums);
    EXPECT_EQ(s.d.rp, r);
    EXPECT_EQ(sums.xr, reference_sums(
                           s.d.N, 6, [&](int i) { return s.slots[i]; },
                           [&](int i) { return s.d.x_at(i, j) * r[i]; }));
  }
}

// With a grow of slot 2 (right child in slot 5): sums per proposed slot, x x per proposed slot
// (counts for the intercept: the observations kept in slot 2), the split leaf's observations,
// for every kind of rule and both layouts of the modifiers.
struct grow_rule_case {
  const char* name;
  quorle::rule_t rule;
};

TEST(TreePasses, TakingOutWithAGrowSumsTheProposedLeaves) {
  const std::vector<grow_rule_case> rules = {
      {"axis-aligned", aa_rule(1, 0.1)},
      {"categorical", cat_rule(0, {0, 2}, {1, 3})},
      {"random combination", rc_rule({{0, 0.6}, {1, -0.8}}, 0.05)},
  };
  for (const auto& rule : rules) {
    for (bool by_column : {false, true}) {
      for (const auto& c : pass_cases()) {
        SCOPED_TRACE(std::string(rule.name) + (by_column ? ", by modifier, " : ", ") + describe(c));
        pass_setting s;
        const int j = c.unit_x ? 0 : 1;
        const quorle::data_info di = s.info(by_column);
        // Where each observation goes: the checked path of the rule.
        std::vector<std::uint32_t> proposed = s.slots;
        std::vector<int> members;
        for (int i = 0; i < s.d.N; ++i) {
          if (s.slots[i] != 2) continue;
          members.push_back(i);
          if (!quorle::rule_goes_left(rule.rule, i, di)) proposed[i] = 5;
        }
        ASSERT_GT(members.size(), 3u);
        std::vector<double> r(s.d.rp);
        if (c.in_fit)
          for (int i = 0; i < s.d.N; ++i) r[i] += s.d.x_at(i, j) * s.mu[s.slots[i]];

        quorle::slot_sums sums;
        sums.reset(6, !c.unit_x);
        quorle::grow_pass out;
        out.from = 2;
        std::vector<int> listed;
        out.members = &listed;
        const quorle::leaf_index index = s.index(c.bits);
        quorle::with_split(rule.rule, 2, 5, 6, di, [&](const auto& split) {
          quorle::take_out_pass(index, s.mu.data(), quorle::pass_data_of(di, j, c.unit_x), c.in_fit,
                                sums, split, out);
        });
        EXPECT_TRUE(out.decided);
        EXPECT_EQ(s.d.rp, r);
        EXPECT_EQ(sums.xr, reference_sums(
                               s.d.N, 6, [&](int i) { return proposed[i]; },
                               [&](int i) { return s.d.x_at(i, j) * r[i]; }));
        if (c.unit_x) {
          EXPECT_EQ(out.counted,
                    static_cast<std::size_t>(std::count(proposed.begin(), proposed.end(), 2u)));
        } else {
          EXPECT_EQ(sums.xx, reference_sums(
                                 s.d.N, 6, [&](int i) { return proposed[i]; },
                                 [&](int i) { return s.d.x_at(i, j) * s.d.x_at(i, j); }));
        }
        ASSERT_EQ(out.n_members, members.size());
        EXPECT_EQ(std::vector<int>(listed.begin(), listed.begin() + members.size()), members);
      }
    }
  }
}

// A value the split cannot place (NaN) is reported by the pass, whose caller then stops with
// the checked path's diagnostic.
TEST(TreePasses, TakingOutReportsAValueTheSplitCannotPlace) {
  pass_setting s;
  int member = -1;
  for (int i = 0; i < s.d.N && member < 0; ++i)
    if (s.slots[i] == 2) member = i;
  s.d.z_cont[2 * member + 1] = std::nan("");
  const quorle::data_info di = s.info(false);
  quorle::slot_sums sums;
  sums.reset(6, true);
  quorle::grow_pass out;
  out.from = 2;
  const quorle::leaf_index index = s.index(8);
  quorle::with_split(aa_rule(1, 0.1), 2, 5, 6, di, [&](const auto& split) {
    quorle::take_out_pass(index, s.mu.data(), quorle::pass_data_of(di, 1, false), false, sums,
                          split, out);
  });
  EXPECT_FALSE(out.decided);
  fixtures::r_console_capture console;
  EXPECT_EQ(
      testing_r::stop_message([&] { quorle::report_undecided(index, 2, aa_rule(1, 0.1), di); }),
      "[compute_ss_grow]: could not assign observation to left or right child in "
      "axis-aligned decision!");
}

// Putting back: rp -= x mu[slot] with the new tree's values, the coefficient values summed when
// asked, and after an accepted move every observation in its new slot first.
TEST(TreePasses, PuttingBackUsesTheNewSlotsAndSumsTheCoefficientValues) {
  for (const auto& c : pass_cases()) {
    if (!c.in_fit) continue;
    for (const char* move : {"none", "grow", "prune"}) {
      SCOPED_TRACE(describe(c) + ", " + move);
      pass_setting s;
      const int j = c.unit_x ? 0 : 1;
      const quorle::data_info di = s.info(true);
      quorle::leaf_index index = s.index(c.bits), expected = s.index(c.bits);
      const quorle::rule_t rule = aa_rule(0, -0.2);
      if (std::string(move) == "grow") quorle::split_leaf(expected, 1, 3, rule, di);
      if (std::string(move) == "prune") quorle::join_leaves(expected, 0, 4);
      std::vector<double> rp(s.d.rp), beta(s.d.N, 0.25);
      for (int i = 0; i < s.d.N; ++i) {
        const double m = s.mu[expected[i]];
        rp[i] -= s.d.x_at(i, j) * m;
        beta[i] += m;
      }
      std::vector<double> got_beta(s.d.N, 0.25);
      const quorle::pass_data pd = quorle::pass_data_of(di, j, c.unit_x);
      if (std::string(move) == "grow") {
        quorle::with_split(rule, 1, 3, 6, di, [&](const auto& split) {
          quorle::put_back_pass(index, s.mu.data(), pd, got_beta.data(), split);
        });
      } else if (std::string(move) == "prune") {
        quorle::put_back_pass(index, s.mu.data(), pd, got_beta.data(), quorle::join_split{0, 4});
      } else {
        quorle::put_back_pass(index, s.mu.data(), pd, got_beta.data());
      }
      EXPECT_EQ(s.d.rp, rp);
      EXPECT_EQ(got_beta, beta);
      for (int i = 0; i < s.d.N; ++i) EXPECT_EQ(index[i], expected[i]) << "observation " << i;
    }
  }
}

// A held second pass run inside the next tree's first pass gives the numbers of the two passes
// run one after the other, bit for bit: residuals, coefficient values and sums, for every pair
// of widths (packed pairs are fused, the others run in turn), both kinds of covariate, with and
// without coefficient values, without a proposal and with grows of each kind (random
// combinations fall back to the two passes), and with the held pass on another covariate (not
// fused).
TEST(TreePasses, AHeldPutBackRunsWithinTheNextPassWithTheSameNumbers) {
  struct width {
    int bits;
    std::uint32_t n_slots;  // the tree's slots are the fixture's modulo n_slots
  };
  const std::vector<width> widths = {{1, 2}, {2, 4}, {4, 5}, {8, 5}};
  const std::vector<grow_rule_case> proposals = {
      {"none", quorle::rule_t()},
      {"axis-aligned", aa_rule(1, 0.1)},
      {"categorical", cat_rule(0, {0, 2}, {1, 3})},
      {"random combination", rc_rule({{0, 0.6}, {1, -0.8}}, 0.05)},
  };
  for (const auto& held_w : widths) {
    for (const auto& next_w : widths) {
      for (bool unit_x : {false, true}) {
        for (bool with_beta : {false, true}) {
          for (const auto& prop : proposals) {
            for (bool by_column : {true, false}) {
              for (bool other_covariate : {false, true}) {
                const bool grow = std::string(prop.name) != "none";
                if (!grow && !by_column) continue;
                SCOPED_TRACE(std::to_string(held_w.bits) + " then " + std::to_string(next_w.bits) +
                             " bits, " + (unit_x ? "intercept, " : "covariate, ") +
                             (with_beta ? "with values, " : "") + prop.name +
                             (by_column ? " by modifier" : "") +
                             (other_covariate ? ", held on the other covariate" : ""));
                pass_setting s;
                const int j = unit_x ? 0 : 1;
                const int held_j = other_covariate ? 1 - j : j;
                const quorle::data_info di = s.info(by_column);
                quorle::leaf_index held_index, index;
                held_index.assign(s.slots.size(), 0, held_w.bits);
                index.assign(s.slots.size(), 0, next_w.bits);
                for (std::size_t i = 0; i < s.slots.size(); ++i) {
                  held_index.set(i, s.slots[i] % held_w.n_slots);
                  index.set(i, (s.slots[i] + 1) % next_w.n_slots);
                }
                const std::vector<double> held_mu = {0.3, -2.5, 1.75, 9.0, -0.625};
                const quorle::pass_data pd = quorle::pass_data_of(di, j, unit_x);
                const quorle::pass_data held_pd = quorle::pass_data_of(di, held_j, held_j == 0);
                const std::uint32_t from = 1, to = next_w.n_slots;
                const std::size_t n_slots = to + 1;

                // The two passes in turn.
                const std::vector<double> rp0 = s.d.rp;
                std::vector<double> beta_two(s.d.N, 0.5);
                quorle::put_back_pass(held_index, held_mu.data(), held_pd,
                                      with_beta ? beta_two.data() : nullptr);
                quorle::slot_sums sums_two;
                sums_two.reset(n_slots, grow && !unit_x);
                quorle::grow_pass out_two;
                out_two.from = from;
                if (grow)
                  quorle::with_split(prop.rule, from, to, n_slots, di, [&](const auto& split) {
                    quorle::take_out_pass(index, s.mu.data(), pd, true, sums_two, split, out_two);
                  });
                else
                  quorle::take_out_pass(index, s.mu.data(), pd, true, sums_two);
                const std::vector<double> rp_two = s.d.rp;

                // The held pass within the next.
                s.d.rp = rp0;
                std::vector<double> beta_one(s.d.N, 0.5);
                quorle::held_put_back held;
                held.index = &held_index;
                held.mu = held_mu;
                held.d = held_pd;
                held.beta = with_beta ? beta_one.data() : nullptr;
                quorle::slot_sums sums_one;
                sums_one.reset(n_slots, grow && !unit_x);
                quorle::grow_pass out_one;
                out_one.from = from;
                if (grow)
                  quorle::with_split(prop.rule, from, to, n_slots, di, [&](const auto& split) {
                    quorle::take_out_pass(held, index, s.mu.data(), pd, sums_one, split, out_one);
                  });
                else
                  quorle::take_out_pass(held, index, s.mu.data(), pd, sums_one);

                EXPECT_EQ(held.index, nullptr);
                EXPECT_EQ(s.d.rp, rp_two);
                EXPECT_EQ(beta_one, beta_two);
                EXPECT_EQ(sums_one.xr, sums_two.xr);
                EXPECT_EQ(sums_one.xx, sums_two.xx);
                EXPECT_EQ(out_one.counted, out_two.counted);
                EXPECT_EQ(out_one.decided, out_two.decided);
                EXPECT_NE(s.d.rp, rp0);
              }
            }
          }
        }
      }
    }
  }
}

// finish_put_back runs the held pass once and clears it; with nothing held it does nothing.
TEST(TreePasses, FinishingAHeldPutBackRunsItOnce) {
  pass_setting s;
  const quorle::data_info di = s.info(true);
  const quorle::pass_data pd = quorle::pass_data_of(di, 1, false);
  quorle::leaf_index index = s.index(4);
  std::vector<double> expected(s.d.rp);
  for (int i = 0; i < s.d.N; ++i) expected[i] -= s.d.x_at(i, 1) * s.mu[s.slots[i]];
  quorle::held_put_back held;
  held.index = &index;
  held.mu = s.mu;
  held.d = pd;
  quorle::finish_put_back(held);
  EXPECT_EQ(held.index, nullptr);
  EXPECT_EQ(s.d.rp, expected);
  quorle::finish_put_back(held);
  EXPECT_EQ(s.d.rp, expected);
}
