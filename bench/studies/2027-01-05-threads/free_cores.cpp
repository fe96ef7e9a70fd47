// How many cores the machine gives a process right now: the wall time of 1, 2 and 4 threads
// each running the same independent loop (no sharing, no synchronisation). On an idle machine
// the three times are equal. Build: g++ -O2 -std=c++17 free_cores.cpp -o free_cores -pthread
#include <thread>
#include <chrono>
#include <cstdio>
#include <vector>
int main() {
  for (int t : {1, 2, 4}) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> th; std::vector<double> out(t);
    for (int k = 0; k < t; ++k) th.emplace_back([&, k] { double a = 0; for (long i = 0; i < 300000000; ++i) a = a * 0.9999999 + 1.0; out[k] = a; });
    for (auto& x : th) x.join();
    std::printf("%d threads: %.3f s\n", t, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
