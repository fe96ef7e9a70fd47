#!/usr/bin/env bash
# make sanitize: both test suites against a build instrumented with AddressSanitizer and
# UndefinedBehaviorSanitizer. The package is installed into its own library (.lib-san) from a
# copy of the sources (so that its objects never mix with the normal build's) and the native
# tests are built in build/native-san. R itself is not instrumented: the R processes run with
# the ASan runtime preloaded and leak detection off (R frees much of its memory only at exit).
# Fails on a failing test or on any sanitizer report. `dev/sanitize.sh install` only installs
# the instrumented package (make fuzz uses it); `dev/sanitize.sh ci` runs all native tests but
# only the R test files named in ci_r_tests below (continuous integration: the whole R suite
# takes several times longer instrumented than plain, which would more than double CI time).
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
san_flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
stage=build/sanitize/QUORLE
lib="$here/.lib-san"
mkdir -p "$stage" "$lib" build/sanitize

# Sources into the staging copy with their own times, so that make there recompiles only what
# changed; objects from a removed source must not survive, nor any object after a header change.
rm -rf "$stage/R" "$stage/man" "$stage"/src/*.cpp "$stage"/src/*.h
tar -cf - --exclude='*.o' --exclude='*.so' DESCRIPTION NAMESPACE R src man | tar -C "$stage" -xf -
if [ -f "$stage/src/QUORLE.so" ] &&
   [ -n "$(find "$stage/src" -name '*.h' -newer "$stage/src/QUORLE.so")" ]; then
  rm -f "$stage"/src/*.o "$stage"/src/*.so
fi
# The developer build's Makevars as well: warnings, and a precompiled RcppArmadillo.h of its own
# (made with the instrumented flags). Debug information is line tables only (-g1): reports still
# name files and lines, and the instrumented units compile in about half the time of -g.
cat > build/sanitize/Makevars <<MAKEVARS
CXX17 = g++ $san_flags
CXX17FLAGS = -g1 -O1
QUORLE_PCH_DIR = $here/build/sanitize/pch
include $here/dev/Makevars
MAKEVARS
echo "== installing the instrumented package into .lib-san"
# R's check that the installed package loads would run without the ASan runtime preloaded.
start=$(date +%s)
if ! R_MAKEVARS_USER="$here/build/sanitize/Makevars" MAKEFLAGS=-j2 \
     R CMD INSTALL --no-multiarch --no-test-load --library="$lib" "$stage" >build/sanitize/install.log 2>&1; then
  tail -40 build/sanitize/install.log
  exit 1
fi

echo "installed in $(( $(date +%s) - start )) s"
[ "${1:-}" = install ] && exit 0

asan_runtime=$(g++ -print-file-name=libasan.so)
# R turns a failed allocation into an R error, which the tests provoke: malloc must return
# null for it, as it does without the sanitizer, instead of aborting.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0:exitcode=86"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87"
export QUORLE_TEST_LIB="$lib"
export QUORLE_R_PRELOAD="$asan_runtime"
export QUORLE_NATIVE_BUILD=build/native-san
export QUORLE_NATIVE_OBJECTS="$stage/src"
export QUORLE_NATIVE_CXX_FLAGS="$san_flags"
export QUORLE_NATIVE_OPT="-O1 -g1"
# One R process: the native build, which runs beside it, is the longer part here.
export QUORLE_R_SHARDS=1
# Tests that measure resident memory skip themselves on this build: AddressSanitizer keeps freed
# blocks in quarantine, so resident memory grows without any leak.
export QUORLE_SANITIZED=1
# The R test files of the CI run: the registered routines with empty, malformed and extreme
# inputs, both error models' chains and prediction, the R interface's entry point, its
# prediction and parallel chains, interrupted and timed-out fits (the unwinding paths), and the
# seeded quorle() fits of every kind of model (whose hashes this -O1 build matches exactly, as
# it does the registered routines' fixtures: neither build reorders floating-point arithmetic
# or fuses multiply-adds on the baseline x86-64 target).
# The files left out test the R interface's formula, methods, intervals and mixing; the native
# code they reach is reached by these as well.
ci_r_tests="registration|rescale|characterization|interface-chains|reliability|fit-ind|fit-cs|fit-entry|api-predict|api-chains|interrupts"
if [ "${1:-}" = ci ]; then
  export QUORLE_TEST_FILTER="^($ci_r_tests)\$"
  echo "== CI subset: all native tests; R test files $ci_r_tests"
fi

bash dev/run-tests.sh 2>&1 | tee build/sanitize/tests.log
status=${PIPESTATUS[0]}

reports=$(grep -c -E 'runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer' \
  build/sanitize/tests.log build/native-san/Testing/Temporary/LastTest.log 2>/dev/null |
  awk -F: '{ s += $NF } END { print s + 0 }')
echo "sanitizer reports: $reports; $(( $(date +%s) - start )) s in all"
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
