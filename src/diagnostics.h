// Console diagnostics, failures, interrupts and R allocations. Every failure of the native code is
// reported the same way: a few explanatory lines on R's standard output (each line flushed),
// then an exception carrying the short message that R shows as the error. R errors raised inside
// the native code (a failed allocation, an interrupt, a time limit) never jump over C++ frames:
// they become C++ exceptions that unwind the frames, and the call frame hands them back to R.
#ifndef QUORLE_DIAGNOSTICS_H
#define QUORLE_DIAGNOSTICS_H

#include <RcppArmadillo.h>

#include <chrono>
#include <climits>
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

// The number of elements of an array with the given dimensions, for every allocation whose
// size is a product of input dimensions: each dimension must be non-negative, and the product
// must neither overflow nor exceed the longest vector R can hold. A product that wrapped would
// allocate too little and let the writes that follow run past the end. `what` names the array.
inline R_xlen_t checked_size(std::initializer_list<R_xlen_t> dims, const std::string& what) {
  std::ostringstream shape;
  bool empty = false;
  for (R_xlen_t d : dims) {
    shape << (shape.tellp() > 0 ? " x " : "") << d;
    if (d < 0) fail(what + " would have a negative dimension (" + shape.str() + ")");
    empty = empty || d == 0;
  }
  if (empty) return 0;
  R_xlen_t size = 1;
  for (R_xlen_t d : dims) {
    if (size > R_XLEN_T_MAX / d)
      fail(what + " would need " + shape.str() + " elements, more than an R vector can hold");
    size *= d;
  }
  return size;
}

// A numeric R array of the given dimensions, filled with zeros (or left unfilled with
// `fill = false`, for an array that its writer fills entirely: at thousands of levels the kept
// random effects are 100 MB, and zeros written first double the memory traffic). Each dimension
// must also fit the integer `dim` attribute.
inline Rcpp::NumericVector zero_array(std::initializer_list<R_xlen_t> dims,
                                      const std::string& what = "a result array",
                                      bool fill = true) {
  const R_xlen_t size = checked_size(dims, what);
  for (R_xlen_t d : dims)
    if (d > INT_MAX)
      fail(what + " would have a dimension of " + std::to_string(d) +
           ", more than an R array's dimension can hold");
  return Rcpp::NumericVector(guarded([&]() -> SEXP {
    SEXP array = PROTECT(Rf_allocVector(REALSXP, size));
    if (fill && size > 0) std::fill(REAL(array), REAL(array) + size, 0.0);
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
