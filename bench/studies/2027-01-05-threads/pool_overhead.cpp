// The pool alone: a pass-like loop over 16,384-row blocks (7 blocks, as at N = 10^5, and 64, as
// at 10^6) run through thread_pool::run. Build from the repository root:
// g++ -O2 -std=c++17 -Isrc bench/studies/2027-01-05-threads/pool_overhead.cpp src/thread_pool.cpp -pthread
#include "thread_pool.h"
#include <chrono>
#include <cstdio>
#include <vector>
int main() {
  std::vector<double> v(1 << 20, 1.0);
  for (int threads : {1, 2, 4}) {
    quorle::thread_pool pool(threads);
    for (std::size_t rows : {16384u * 7, 16384u * 64}) {
      const std::size_t blocks = rows / 16384;
      auto t0 = std::chrono::steady_clock::now();
      double tot = 0;
      const int R = rows > 200000 ? 200 : 2000;
      for (int r = 0; r < R; ++r) {
        std::vector<double> s(blocks);
        pool.run(blocks, [&](std::size_t k) { double a = 0; for (std::size_t i = k * 16384; i < (k + 1) * 16384; ++i) { v[i] = v[i] * 0.999 + 1e-3; a += v[i]; } s[k] = a; });
        tot += s[0];
      }
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / R;
      std::printf("threads %d rows %zu: %.1f us per pass (%.3f ns/row) %g\n", threads, rows, us, us * 1e3 / rows, tot);
    }
  }
}
