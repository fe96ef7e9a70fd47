// The worker pool (every task run once; a task's exception reaches the caller, after which the
// pool still works) and the passes' blocks of rows, whose sums must not depend on the number of
// threads and must follow the documented order: per block the eight partial sums, then block
// k's partials added to those of the blocks before it in increasing k.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "helpers.h"
#include "thread_pool.h"
#include "tree_passes.h"

using testing_r::r_draws;

TEST(ThreadPool, RunsEveryTaskOnceOnSeveralThreads) {
  for (std::size_t threads : {1u, 2u, 4u, 8u}) {
    quorle::thread_pool pool(threads);
    EXPECT_EQ(pool.size(), threads);
    for (std::size_t n : {0u, 1u, 3u, 100u}) {
      std::vector<std::atomic<int>> runs(n);
      for (auto& r : runs) r = 0;
      pool.run(n, [&](std::size_t k) { runs[k].fetch_add(1); });
      for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(runs[k].load(), 1) << threads << " " << k;
    }
  }
}

TEST(ThreadPool, ATasksExceptionReachesTheCallerAndThePoolGoesOn) {
  quorle::thread_pool pool(4);
  for (int round = 0; round < 20; ++round) {
    // Tasks 5 and 7 fail; the caller sees task 5's, as a serial loop would have.
    try {
      pool.run(40, [](std::size_t k) {
        if (k == 5 || k == 7) throw std::runtime_error("task " + std::to_string(k));
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task 5");
    }
    std::atomic<std::size_t> done{0};
    pool.run(40, [&](std::size_t) { done.fetch_add(1); });
    EXPECT_EQ(done.load(), 40u);
  }
}

namespace {

// Three blocks and a partial one, whose length is not a multiple of 8.
constexpr std::size_t n_rows = 3 * quorle::pass_block_rows + 13;

struct block_setting {
  std::vector<double> x, r;
  std::vector<std::uint32_t> slots;
  std::vector<double> mu = {0.5, -1.25, 2.0, 0.125, 0.0};
  block_setting() {
    x = r_draws("set.seed(41); rnorm(" + std::to_string(n_rows) + ")");
    r = r_draws("set.seed(42); rnorm(" + std::to_string(n_rows) + ", sd = 1e3)");
    const auto l = r_draws("set.seed(43); sample(0:3, " + std::to_string(n_rows) + ", TRUE)");
    for (double v : l) slots.push_back(static_cast<std::uint32_t>(v));
  }
  quorle::leaf_index index() const {
    quorle::leaf_index out;
    out.assign(slots.size(), 0, 2);
    for (std::size_t i = 0; i < slots.size(); ++i) out.set(i, slots[i]);
    return out;
  }
  // The first pass in fit on a copy of the residuals: the residuals after it and the sums.
  std::pair<std::vector<double>, quorle::slot_sums> take_out() const {
    std::vector<double> rp = r;
    quorle::pass_data d;
    d.rp = rp.data();
    d.x = x.data();
    d.p = 1;
    d.N = n_rows;
    quorle::slot_sums sums;
    sums.reset(mu.size(), false);
    quorle::take_out_pass(index(), mu.data(), d, true, sums);
    return {rp, sums};
  }
};

}  // namespace

TEST(PassBlocks, SumsAndResidualsDoNotDependOnTheThreads) {
  const block_setting s;
  // The documented order, by hand.
  std::vector<double> want(s.mu.size() * quorle::n_partials, 0.0);
  std::vector<double> rp = s.r;
  for (std::size_t lo = 0; lo < n_rows; lo += quorle::pass_block_rows) {
    std::vector<double> block(want.size(), 0.0);
    for (std::size_t i = lo; i < std::min(n_rows, lo + quorle::pass_block_rows); ++i) {
      rp[i] += s.x[i] * s.mu[s.slots[i]];
      block[s.slots[i] * quorle::n_partials + i % quorle::n_partials] += s.x[i] * rp[i];
    }
    for (std::size_t e = 0; e < want.size(); ++e) want[e] = lo == 0 ? block[e] : want[e] + block[e];
  }
  // Without blocks, one sum over all rows: a different rounding (which the check above needs to
  // tell the two apart).
  const auto whole = s.take_out();
  bool differs = false;
  for (std::size_t e = 0; e < want.size(); ++e) differs = differs || whole.second.xr[e] != want[e];
  EXPECT_TRUE(differs);
  for (int threads : {1, 2, 3, 4, 8}) {
    quorle::pass_rows_scope scope(threads);
    const auto got = s.take_out();
    EXPECT_EQ(got.first, rp) << threads;
    EXPECT_EQ(got.second.xr, want) << threads;
  }
}
