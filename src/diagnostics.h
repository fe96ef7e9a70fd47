// Console diagnostics, failures, interrupts and R allocations. Every failure of the native code is
// reported the same way: a few explanatory lines on R's standard output (each line flushed),
// then an exception carrying the short message that R shows as the error. R errors raised inside
// the native code (a failed allocation, an interrupt, a time limit) never jump over C++ frames:
// they become C++ exceptions that unwind the frames, and the call frame hands them back to R.
#ifndef QUORLE_DIAGNOSTICS_H
#define QUORLE_DIAGNOSTICS_H

#include <RcppArmadillo.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>

namespace quorle {

// Writes one line to R's console: the pieces streamed in order, then a newline and a flush.
template <typename... Pieces>
void print_line(const Pieces&... pieces) {
  std::ostringstream line;
  (line << ... << pieces);
  Rcpp::Rcout << line.str() << std::endl;
}

// Writes the pieces to R's console without ending the line (flushed, so that output written
// just before a failure is never lost).
template <typename... Pieces>
void print_text(const Pieces&... pieces) {
  std::ostringstream text;
  (text << ... << pieces);
  Rcpp::Rcout << text.str() << std::flush;
}

[[noreturn]] inline void fail(const std::string& message) { Rcpp::stop(message); }

// Runs R API code that may raise an R error (allocations above all). The error's jump stops at
// R's unwind protection and continues as a C++ exception, so the destructors of every C++ frame
// between here and the call frame run before R resumes the error. `make` must keep nothing with
// a destructor in its own frame: that frame is the one a jump skips.
inline SEXP guarded(const std::function<SEXP()>& make) { return Rcpp::unwindProtect(make); }

// A numeric R array of the given dimensions, filled with zeros.
inline Rcpp::NumericVector zero_array(std::initializer_list<R_xlen_t> dims) {
  return Rcpp::NumericVector(guarded([&]() -> SEXP {
    R_xlen_t size = 1;
    for (R_xlen_t d : dims) size *= d;
    SEXP array = PROTECT(Rf_allocVector(REALSXP, size));
    if (size > 0) std::fill(REAL(array), REAL(array) + size, 0.0);
    SEXP dim = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(dims.size())));
    int k = 0;
    for (R_xlen_t d : dims) INTEGER(dim)[k++] = static_cast<int>(d);
    Rf_setAttrib(array, R_DimSymbol, dim);
    UNPROTECT(2);
    return array;
  }));
}

// R's interrupt check, which also enforces setTimeLimit(): an interrupt reaches R as an
// interrupt and a time limit as an ordinary error, after the C++ frames have unwound.
inline void check_interrupt() {
  guarded([]() -> SEXP {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// Checks for interrupts whenever at least `interval` has passed since the last check; polling
// costs a clock read and consumes no random numbers, so it may be called as often as wanted.
class interrupt_clock {
 public:
  explicit interrupt_clock(std::chrono::milliseconds interval = std::chrono::milliseconds(100))
      : interval_(interval), next_(std::chrono::steady_clock::now() + interval) {}
  void poll() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    check_interrupt();
    next_ = std::chrono::steady_clock::now() + interval_;
  }

 private:
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace quorle

#endif
