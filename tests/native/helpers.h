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

// Captures everything written to R's console for the lifetime of the object. The package
// prints through Rcpp::Rcout, which the installed Rcpp defines once per translation unit, so
// swapping one unit's stream buffer would miss the others; all of them write through Rprintf,
// which follows R's sink, so the capture sinks R's output into a temporary file instead.
class capture_console {
 public:
  capture_console() : name_(".quorle_capture_" + std::to_string(depth()++)) {
    session().parseEvalQ(name_ + " <- file(tempfile(), 'w+b'); sink(" + name_ + ")");
  }
  ~capture_console() {
    session().parseEvalQ("sink(); local({ f <- summary(" + name_ + ")$description; close(" + name_ +
                         "); unlink(f) }); rm(" + name_ + ")");
    --depth();
  }
  capture_console(const capture_console&) = delete;
  capture_console& operator=(const capture_console&) = delete;

  std::string text() const {
    Rcpp::CharacterVector out = eval("flush(" + name_ + "); local({ f <- summary(" + name_ +
                                     ")$description; n <- file.size(f); "
                                     "if (n == 0) '' else readChar(f, n, useBytes = TRUE) })");
    return Rcpp::as<std::string>(out[0]);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static int& depth() {
    static int d = 0;
    return d;
  }
  std::string name_;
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
