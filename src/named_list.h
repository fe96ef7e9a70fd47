// Reader of the R interface's named lists: every element is read by its name, typed and
// range-checked where it is read, and once all are read, any name left over is an error (a
// setting the chain does not know is a mistake, not something to ignore). Messages name the
// element by its path in the list, e.g. settings$trees$n_trees.
#ifndef QUORLE_NAMED_LIST_H
#define QUORLE_NAMED_LIST_H

#include <RcppArmadillo.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics.h"

namespace quorle {

class named_list {
 public:
  named_list(const Rcpp::List& list, const std::string& what) : list_(list), what_(what) {
    if (list.size() == 0) return;
    Rcpp::RObject names_attr = list.names();
    if (names_attr.isNULL()) fail(what + " must be a named list");
    names_ = Rcpp::CharacterVector(names_attr);
    used_.assign(names_.size(), 0);
  }

  const std::string& what() const { return what_; }
  std::string path(const char* name) const { return what_ + "$" + name; }

  SEXP get(const char* name) {
    const R_xlen_t k = find(name);
    if (k < 0) fail(what_ + " has no element \"" + name + "\"");
    return list_[k];
  }
  // An element that may be left out: R's NULL when it is.
  SEXP get_optional(const char* name) {
    const R_xlen_t k = find(name);
    return k < 0 ? R_NilValue : static_cast<SEXP>(list_[k]);
  }
  template <typename T>
  T as(const char* name) {
    SEXP value = get(name);
    if (Rf_length(value) != 1) fail(path(name) + " must be a single value");
    return Rcpp::as<T>(value);
  }

  // A sub-list by its name, itself read with a named_list (required, or an empty list when
  // left out and `optional`).
  named_list sub(const char* name, bool optional = false) {
    SEXP value = optional ? get_optional(name) : get(name);
    if (Rf_isNull(value) && optional) return named_list(Rcpp::List(), path(name));
    if (!Rf_isNewList(value)) fail(path(name) + " must be a list");
    return named_list(Rcpp::List(value), path(name));
  }

  // TRUE or FALSE; `fallback` when the element is left out.
  bool flag(const char* name, bool fallback) {
    SEXP value = get_optional(name);
    if (Rf_isNull(value)) return fallback;
    if (!Rf_isLogical(value) || Rf_length(value) != 1 || LOGICAL(value)[0] == NA_LOGICAL)
      fail(path(name) + " must be TRUE or FALSE");
    return LOGICAL(value)[0] == 1;
  }

  // A finite number in [lo, hi] (open at an end whose flag says so); `fallback` when left out.
  double number(const char* name, double fallback, double lo, double hi, bool lo_open = false,
                bool hi_open = false) {
    SEXP value = get_optional(name);
    if (Rf_isNull(value)) return fallback;
    return checked_number(name, value, lo, hi, lo_open, hi_open);
  }
  double number(const char* name, double lo, double hi, bool lo_open = false,
                bool hi_open = false) {
    return checked_number(name, get(name), lo, hi, lo_open, hi_open);
  }

  // A whole number in [lo, hi]; `fallback` when left out.
  int whole(const char* name, int fallback, double lo, double hi) {
    SEXP value = get_optional(name);
    if (Rf_isNull(value)) return fallback;
    return checked_whole(name, value, lo, hi);
  }
  int whole(const char* name, double lo, double hi) {
    return checked_whole(name, get(name), lo, hi);
  }

  // A numeric vector of finite numbers (empty when left out and not required).
  std::vector<double> numbers(const char* name, bool required = true) {
    SEXP value = required ? get(name) : get_optional(name);
    if (Rf_isNull(value) && !required) return {};
    if (!Rf_isNumeric(value) || Rf_isFactor(value) || Rf_isLogical(value))
      fail(path(name) + " must be a numeric vector");
    const std::vector<double> v = Rcpp::as<std::vector<double>>(value);
    for (double x : v)
      if (!std::isfinite(x)) fail(path(name) + " must hold finite numbers");
    return v;
  }

  // One of the given strings.
  std::string choice(const char* name, const std::vector<std::string>& options,
                     const std::string& fallback) {
    SEXP value = get_optional(name);
    if (Rf_isNull(value)) return fallback;
    return checked_choice(name, value, options);
  }
  std::string choice(const char* name, const std::vector<std::string>& options) {
    return checked_choice(name, get(name), options);
  }

  // Every element must have been read: a name the fit does not know is a mistake.
  void check_all_used() const {
    for (R_xlen_t k = 0; k < names_.size(); ++k)
      if (!used_[k]) fail(what_ + " has an unknown element \"" + std::string(names_[k]) + "\"");
  }

 private:
  R_xlen_t find(const char* name) {
    for (R_xlen_t k = 0; k < names_.size(); ++k) {
      if (names_[k] == name) {
        used_[k] = 1;
        return k;
      }
    }
    return -1;
  }

  double checked_number(const char* name, SEXP value, double lo, double hi, bool lo_open,
                        bool hi_open) {
    if (!(Rf_isReal(value) || Rf_isInteger(value)) || Rf_isFactor(value) || Rf_length(value) != 1)
      fail(path(name) + " must be a single number");
    const double x = Rf_asReal(value);
    const bool inside =
        std::isfinite(x) && (lo_open ? x > lo : x >= lo) && (hi_open ? x < hi : x <= hi);
    if (!inside) {
      std::ostringstream msg;
      msg << path(name) << " must be a finite number in " << (lo_open ? "(" : "[") << lo << ", "
          << hi << (hi_open ? ")" : "]") << ", but is " << x;
      fail(msg.str());
    }
    return x;
  }

  int checked_whole(const char* name, SEXP value, double lo, double hi) {
    const double x = checked_number(name, value, lo, hi, false, false);
    if (x != std::floor(x)) fail(path(name) + " must be a whole number");
    return static_cast<int>(x);
  }

  std::string checked_choice(const char* name, SEXP value,
                             const std::vector<std::string>& options) {
    std::string listed;
    for (const std::string& o : options) listed += (listed.empty() ? "\"" : ", \"") + o + "\"";
    if (!Rf_isString(value) || Rf_length(value) != 1 || STRING_ELT(value, 0) == NA_STRING)
      fail(path(name) + " must be one of " + listed);
    const std::string s = CHAR(STRING_ELT(value, 0));
    for (const std::string& o : options)
      if (s == o) return s;
    fail(path(name) + " must be one of " + listed);
  }

  Rcpp::List list_;
  std::string what_;
  Rcpp::CharacterVector names_;
  std::vector<char> used_;
};

}  // namespace quorle

#endif
