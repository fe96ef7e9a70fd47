// The floor a tree update is measured against: the least work any backfitting sampler does per
// tree, two passes over the N observations that read each observation's leaf index, residual
// and covariate and write its residual (take the tree out, put it back), with nothing else:
// no sums, no proposal, no random numbers. Built by bench/run.sh with the compiler and flags R
// builds packages with, and run on M trees (each with its own one-byte leaf index over L
// leaves) for a number of sweeps, like a fit.
//
//   floor_kernel N M sweeps [L]   prints one line of key=value pairs
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: floor_kernel N M sweeps [leaves]\n");
    return 1;
  }
  const std::size_t N = std::strtoull(argv[1], nullptr, 10);
  const std::size_t M = std::strtoull(argv[2], nullptr, 10);
  const int sweeps = std::atoi(argv[3]);
  const unsigned L = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 4;

  // A fixed pseudo-random stream (64-bit LCG), so that every run does the same work.
  std::uint64_t state = 12345;
  auto next = [&state]() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  };
  std::vector<double> rp(N), x(N);
  for (std::size_t i = 0; i < N; ++i) {
    rp[i] = (next() % 2001) / 1000.0 - 1.0;
    x[i] = (next() % 2001) / 1000.0 - 1.0;
  }
  std::vector<std::vector<std::uint8_t>> index(M, std::vector<std::uint8_t>(N));
  std::vector<std::vector<double>> mu(M, std::vector<double>(L));
  for (std::size_t m = 0; m < M; ++m) {
    for (std::size_t i = 0; i < N; ++i) index[m][i] = static_cast<std::uint8_t>(next() % L);
    for (unsigned l = 0; l < L; ++l) mu[m][l] = (next() % 2001) / 1e6;
  }

  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < sweeps; ++s) {
    for (std::size_t m = 0; m < M; ++m) {
      const std::uint8_t* idx = index[m].data();
      const double* value = mu[m].data();
      for (std::size_t i = 0; i < N; ++i) rp[i] += x[i] * value[idx[i]];
      // The "new" tree: the same leaves with their values moved along by one.
      std::rotate(mu[m].begin(), mu[m].begin() + 1, mu[m].end());
      for (std::size_t i = 0; i < N; ++i) rp[i] -= x[i] * value[idx[i]];
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double check = 0.0;
  for (double r : rp) check += r;
  std::printf(
      "package=floor N=%zu M=%zu iterations=%d p=1 R=0 errors=none seconds=%.3f "
      "sec_per_iter=%.5f ns_per_obs_tree=%.3f check=%.6g\n",
      N, M, sweeps, seconds, seconds / sweeps, 1e9 * seconds / (double(sweeps) * M * N), check);
  return 0;
}
