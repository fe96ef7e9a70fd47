// The vector forms of the passes against the plain loops: on random inputs every residual,
// coefficient value, partial sum, count and moved slot must be the same to the last bit, for
// every instruction set this CPU runs (the forms it lacks are not reached and cannot be tested
// here). Values of very different magnitudes make any change in the order of a sum, or a
// product fused with a sum, show in the last bits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"
#include "pass_kernels.h"
#include "tree_passes.h"

namespace {

using quorle::kernels::isa;

// A fixed stream (64-bit LCG) so that a failure reproduces.
struct stream {
  std::uint64_t state;
  explicit stream(std::uint64_t seed) : state(seed) {}
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  // Signed values spread over twelve orders of magnitude.
  double value() {
    const double u = (next() % 1000001) / 1000000.0;
    const double scale = std::pow(10.0, static_cast<int>(next() % 13) - 6);
    return (next() % 2 ? 1.0 : -1.0) * u * scale;
  }
  double uniform() { return (next() % 2001) / 1000.0 - 1.0; }  // ties with cutpoints too
};

// One pass setting: N observations with p covariates, a leaf index of `bits` over n_used slots
// (slot n_used - 1 possibly empty), leaf values, a column modifier and residuals.
struct setting {
  std::size_t N, p, n_used;
  int bits;
  std::vector<double> rp, x, z, beta, mu, held_mu;
  std::vector<std::uint32_t> slots, held_slots;

  setting(std::uint64_t seed, std::size_t N_, std::size_t p_, int bits_, std::size_t n_used_)
      : N(N_), p(p_), n_used(n_used_), bits(bits_) {
    stream s(seed);
    for (std::size_t i = 0; i < N; ++i) {
      rp.push_back(s.value());
      beta.push_back(s.value());
      z.push_back(s.uniform());
      slots.push_back(s.next() % n_used);
      held_slots.push_back(s.next() % n_used);
      for (std::size_t j = 0; j < p; ++j) x.push_back(s.value());
    }
    for (std::size_t k = 0; k < 17; ++k) {
      mu.push_back(s.value());
      held_mu.push_back(s.value());
    }
  }
  quorle::leaf_index index(const std::vector<std::uint32_t>& of) const {
    quorle::leaf_index out;
    out.assign(N, 0, bits);
    for (std::size_t i = 0; i < N; ++i) out.set(i, of[i]);
    return out;
  }
  quorle::pass_data data(bool unit_x) {
    quorle::pass_data d;
    d.rp = rp.data();
    d.x = x.data() + (p > 1 ? 1 : 0);
    d.p = p;
    d.N = N;
    d.unit_x = unit_x;
    return d;
  }
};

// What a pass leaves behind.
struct outcome {
  std::vector<double> rp, beta, xr, xx;
  std::vector<std::uint32_t> slots;
  std::size_t counted = 0;
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expect_same(const outcome& plain, const outcome& vector) {
  EXPECT_TRUE(same_bits(plain.rp, vector.rp)) << "residuals";
  EXPECT_TRUE(same_bits(plain.beta, vector.beta)) << "coefficient values";
  EXPECT_TRUE(same_bits(plain.xr, vector.xr)) << "sums of x r";
  EXPECT_TRUE(same_bits(plain.xx, vector.xx)) << "sums of x x";
  EXPECT_EQ(plain.slots, vector.slots);
  EXPECT_EQ(plain.counted, vector.counted);
}

std::vector<std::uint32_t> slots_of(const quorle::leaf_index& index) {
  std::vector<std::uint32_t> out(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) out[i] = index[i];
  return out;
}

// Runs `pass` under each instruction set this CPU has and compares with the plain loops.
template <typename Pass>
void compare_forms(Pass pass) {
  const isa before = quorle::kernels::use_isa(isa::baseline);
  const outcome plain = pass();
  for (isa level : {isa::avx2, isa::avx512}) {
    if (level > quorle::kernels::supported_isa()) continue;
    SCOPED_TRACE(quorle::kernels::isa_name(level));
    quorle::kernels::use_isa(level);
    expect_same(plain, pass());
  }
  quorle::kernels::use_isa(before);
}

struct kernel_case {
  std::size_t N, p;
  int bits;
  std::size_t n_used;
};

// Sizes below, at and past a block; every packed width; slots beyond what the vector forms
// guess from the sums (the leaf index uses all of n_used while the sums have n_used + 1 slots,
// and a grow's child takes slot n_used); the intercept and a covariate read with a stride.
std::vector<kernel_case> kernel_cases() {
  std::vector<kernel_case> out;
  for (std::size_t N : {std::size_t{5}, std::size_t{8}, std::size_t{203}})
    for (std::size_t p : {std::size_t{1}, std::size_t{3}})
      for (int bits : {1, 2, 4})
        for (std::size_t n_used : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                   std::size_t{4}, std::size_t{7}, std::size_t{12},
                                   std::size_t{15}}) {
          if (n_used > (std::size_t{1} << bits)) continue;
          out.push_back({N, p, bits, n_used});
        }
  return out;
}

std::string describe(const kernel_case& c, bool unit_x) {
  return "N " + std::to_string(c.N) + ", p " + std::to_string(c.p) + ", " +
         std::to_string(c.bits) + " bits, " + std::to_string(c.n_used) + " slots" +
         (unit_x ? ", intercept" : ", covariate");
}

}  // namespace

TEST(PassKernels, TheChosenFormIsOneThisCpuRuns) {
  EXPECT_LE(quorle::kernels::active_isa(), quorle::kernels::supported_isa());
  const isa before = quorle::kernels::use_isa(isa::avx512);
  EXPECT_EQ(quorle::kernels::active_isa(), quorle::kernels::supported_isa());
  quorle::kernels::use_isa(before);
}

// The first pass without and with a grow on a column modifier, in a fit and on partial
// residuals.
TEST(PassKernels, TakingOutGivesThePlainLoopsNumbers) {
  std::uint64_t seed = 1;
  for (const auto& c : kernel_cases())
    for (bool unit_x : {true, false})
      for (bool in_fit : {true, false})
        for (bool grow : {false, true}) {
          SCOPED_TRACE(describe(c, unit_x) + (in_fit ? ", in fit" : "") + (grow ? ", grow" : ""));
          const setting base(seed++, c.N, c.p, c.bits, c.n_used);
          const std::size_t n_slots = c.n_used + 1;
          const std::uint32_t from = static_cast<std::uint32_t>(c.n_used - 1);
          const std::uint32_t to = static_cast<std::uint32_t>(c.n_used);
          std::vector<std::uint32_t> moves(2 * n_slots);
          for (std::size_t l = 0; l < n_slots; ++l)
            moves[2 * l] = moves[2 * l + 1] = static_cast<std::uint32_t>(l);
          moves[2 * from + 1] = to;
          compare_forms([&] {
            setting s = base;
            const quorle::leaf_index index = s.index(s.slots);
            quorle::slot_sums sums;
            sums.reset(n_slots, grow && !unit_x);
            outcome o;
            if (grow) {
              quorle::grow_pass out;
              out.from = from;
              const quorle::aa_column_split split{moves.data(), s.z.data(), 0.25, from, to};
              quorle::take_out_pass(index, s.mu.data(), s.data(unit_x), in_fit, sums, split, out);
              o.counted = out.counted;
            } else {
              quorle::take_out_pass(index, s.mu.data(), s.data(unit_x), in_fit, sums);
            }
            o.rp = s.rp;
            o.xr = sums.xr;
            o.xx = sums.xx;
            return o;
          });
        }
}

// A held second pass fused with the next tree's first pass, with and without coefficient
// values and a grow, the two indices of different widths.
TEST(PassKernels, AFusedPassGivesThePlainLoopsNumbers) {
  std::uint64_t seed = 1000;
  for (const auto& c : kernel_cases())
    for (int held_bits : {1, 2, 4})
      for (bool unit_x : {true, false})
        for (bool keep_beta : {false, true})
          for (bool grow : {false, true}) {
            if (c.n_used > (std::size_t{1} << held_bits)) continue;
            SCOPED_TRACE(describe(c, unit_x) + ", held " + std::to_string(held_bits) + " bits" +
                         (keep_beta ? ", coefficient values" : "") + (grow ? ", grow" : ""));
            const setting base(seed++, c.N, c.p, c.bits, c.n_used);
            const std::size_t n_slots = c.n_used + 1;
            const std::uint32_t from = 0, to = static_cast<std::uint32_t>(c.n_used);
            std::vector<std::uint32_t> moves(2 * n_slots);
            for (std::size_t l = 0; l < n_slots; ++l)
              moves[2 * l] = moves[2 * l + 1] = static_cast<std::uint32_t>(l);
            moves[2 * from + 1] = to;
            compare_forms([&] {
              setting s = base;
              quorle::leaf_index held_index;
              held_index.assign(s.N, 0, held_bits);
              for (std::size_t i = 0; i < s.N; ++i) held_index.set(i, s.held_slots[i]);
              const quorle::leaf_index index = s.index(s.slots);
              quorle::held_put_back held;
              held.index = &held_index;
              held.mu.assign(s.held_mu.begin(), s.held_mu.begin() + c.n_used);
              held.d = s.data(unit_x);
              held.beta = keep_beta ? s.beta.data() : nullptr;
              quorle::slot_sums sums;
              sums.reset(n_slots, grow && !unit_x);
              outcome o;
              if (grow) {
                quorle::grow_pass out;
                out.from = from;
                const quorle::aa_column_split split{moves.data(), s.z.data(), -0.1, from, to};
                quorle::take_out_pass(held, index, s.mu.data(), s.data(unit_x), sums, split, out);
                o.counted = out.counted;
              } else {
                quorle::take_out_pass(held, index, s.mu.data(), s.data(unit_x), sums);
              }
              EXPECT_EQ(held.index, nullptr);
              o.rp = s.rp;
              o.beta = s.beta;
              o.xr = sums.xr;
              o.xx = sums.xx;
              return o;
            });
          }
}

// The second pass without a move, with an accepted grow's split, and with a prune's join.
TEST(PassKernels, PuttingBackGivesThePlainLoopsNumbersAndSlots) {
  std::uint64_t seed = 5000;
  for (const auto& c : kernel_cases())
    for (bool unit_x : {true, false})
      for (bool keep_beta : {false, true})
        for (int move : {0, 1, 2}) {
          if (move == 1 && c.n_used == (std::size_t{1} << c.bits)) continue;  // no room to grow
          if (move == 2 && c.n_used < 2) continue;                            // nothing to join
          SCOPED_TRACE(describe(c, unit_x) + (keep_beta ? ", coefficient values" : "") +
                       (move == 1 ? ", grow" : move == 2 ? ", prune" : ""));
          const setting base(seed++, c.N, c.p, c.bits, c.n_used);
          const std::size_t n_slots = c.n_used + 1;
          const std::uint32_t from = static_cast<std::uint32_t>(c.n_used / 2);
          const std::uint32_t to = static_cast<std::uint32_t>(move == 1 ? c.n_used : c.n_used - 1);
          std::vector<std::uint32_t> moves(2 * n_slots);
          for (std::size_t l = 0; l < n_slots; ++l)
            moves[2 * l] = moves[2 * l + 1] = static_cast<std::uint32_t>(l);
          moves[2 * from + 1] = to;
          compare_forms([&] {
            setting s = base;
            quorle::leaf_index index = s.index(s.slots);
            double* beta = keep_beta ? s.beta.data() : nullptr;
            if (move == 1)
              quorle::put_back_pass(
                  index, s.mu.data(), s.data(unit_x), beta,
                  quorle::aa_column_split{moves.data(), s.z.data(), 0.0, from, to});
            else if (move == 2)
              quorle::put_back_pass(index, s.mu.data(), s.data(unit_x), beta,
                                    quorle::join_split{from, to});
            else
              quorle::put_back_pass(index, s.mu.data(), s.data(unit_x), beta);
            outcome o;
            o.rp = s.rp;
            o.beta = s.beta;
            o.slots = slots_of(index);
            return o;
          });
        }
}
