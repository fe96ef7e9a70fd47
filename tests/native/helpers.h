// Small tools shared by the native tests: evaluating R code in the embedded session, capturing
// what the code under test prints to R's console, and checking failure messages.
#ifndef QUORLE_TEST_HELPERS_H
#define QUORLE_TEST_HELPERS_H

#include <RcppArmadillo.h>
#include <RInside.h>
#include <gtest/gtest.h>

#include <functional>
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

// Redirects Rcpp::Rcout into a string for the lifetime of the object.
class capture_console {
 public:
  capture_console() : old_(Rcpp::Rcout.rdbuf(buffer_.rdbuf())) {}
  ~capture_console() { Rcpp::Rcout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(buffer_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::ostringstream buffer_;
  std::streambuf* old_;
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

}  // namespace testing_r

#endif
