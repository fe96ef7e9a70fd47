// Console diagnostics, failures and interrupts. Every failure of the native code is reported the same
// way: a few explanatory lines on R's standard output (each line flushed), then an exception
// carrying the short message that R shows as the error.
#ifndef QUORLE_DIAGNOSTICS_H
#define QUORLE_DIAGNOSTICS_H

#include <RcppArmadillo.h>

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

// Runs R's interrupt check outside any R error context; a pending interrupt unwinds the worker
// as Rcpp's interrupt exception, which the call frame turns back into an R interrupt.
inline void check_interrupt() { Rcpp::checkUserInterrupt(); }

}  // namespace quorle

#endif
