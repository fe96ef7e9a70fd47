// Small tools shared by the native tests: evaluating R code in the embedded session, capturing
// what the code under test prints to R's console, and checking failure messages.
#ifndef QUORLE_TEST_HELPERS_H
#define QUORLE_TEST_HELPERS_H

#include <RcppArmadillo.h>
#include <RInside.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <cmath>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace testing_r {

inline RInside& session() { return *RInside::instancePtr(); }

inline SEXP eval(const std::string& code) { return session().parseEval(code); }

inline void set_seed(int seed) { session().parseEvalQ("set.seed(" + std::to_string(seed) + ")"); }

// R's own draws for a replay: evaluates `code` (for example "set.seed(1); rexp(3)") and
// returns the numeric result.
inline std::vector<double> r_draws(const std::string& code) {
  return Rcpp::as<std::vector<double>>(eval(code));
}

// Captures everything written to R's console for the lifetime of the object, byte for byte.
// Rcpp::Rcout is a separate static object in every translation unit, so swapping the test's
// own Rcout buffer would miss what the units under test print; instead R's output is sunk into
// a temporary file, which R flushes after every write.
class capture_console {
 public:
  capture_console()
      : path_(Rcpp::as<std::string>(eval("tempfile()"))),
        con_(Rcpp::Function("file")(path_, "w")) {
    Rcpp::Function("sink")(con_);
  }
  ~capture_console() {
    try {
      Rcpp::Function("sink")();
      Rcpp::Function("close")(con_);
      Rcpp::Function("unlink")(path_);
    } catch (...) {
    }
  }
  capture_console(const capture_console&) = delete;
  capture_console& operator=(const capture_console&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
  Rcpp::RObject con_;
};

// Runs `body` and returns the message of the exception it throws; fails the test if it
// returns normally.
inline std::string stop_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected the call to stop, but it returned normally";
  return "";
}

// Runs `body` with R's generator loaded, as the registered routines do around a worker.
template <typename F>
auto with_rng(F&& body) {
  Rcpp::RNGScope scope;
  return body();
}

// Mean and batch-means standard error of a chain's draws (the joint-distribution checks judge
// a chain's moments against their prior values in these units).
struct chain_summary {
  double mean, se;
};
inline chain_summary batch_means(const std::vector<double>& draws, int batches) {
  const std::size_t size = draws.size() / batches;
  std::vector<double> means(batches);
  for (int b = 0; b < batches; ++b)
    means[b] =
        std::accumulate(draws.begin() + b * size, draws.begin() + (b + 1) * size, 0.0) / size;
  const double mean = std::accumulate(means.begin(), means.end(), 0.0) / batches;
  double ss = 0.0;
  for (double m : means) ss += (m - mean) * (m - mean);
  return {mean, std::sqrt(ss / (batches - 1) / batches)};
}

}  // namespace testing_r

#endif
