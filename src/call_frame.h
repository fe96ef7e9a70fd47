// The frame every registered routine runs in. A worker is an ordinary C++ function taking
// Rcpp / RcppArmadillo types; `framed<&worker>::call` is the matching .Call entry point with
// one SEXP per worker parameter. The frame enters R's random-number scope, converts the
// arguments, runs the worker, converts its result and turns every C++ exception into an R
// condition (an interrupt into an R interrupt). The RNG scope object lives inside the try
// block, so its destructor writes R's generator state back on every path, failures included.
#ifndef QUORLE_CALL_FRAME_H
#define QUORLE_CALL_FRAME_H

#include <RcppArmadillo.h>

namespace quorle {

template <typename>
using sexp_t = SEXP;

template <auto F, typename Signature = decltype(F)>
struct framed;

template <auto F, typename Result, typename... Args>
struct framed<F, Result (*)(Args...)> {
  static constexpr int arity = sizeof...(Args);

  static SEXP call(sexp_t<Args>... args) {
    BEGIN_RCPP
    Rcpp::RObject result;
    Rcpp::RNGScope rng_scope;
    result = Rcpp::wrap(F(typename Rcpp::traits::input_parameter<Args>::type(args)...));
    return result;
    END_RCPP
  }
};

}  // namespace quorle

#endif
