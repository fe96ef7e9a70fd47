#!/usr/bin/env bash
# Runs both test suites against the package installed in the project library and prints one
# closing line "N passed, N failed" that adds them up. Exits non-zero when anything failed,
# including a native build that does not compile.
#
# dev/sanitize.sh runs the same suites on an instrumented build through these variables:
# QUORLE_TEST_LIB (the library holding the package, default .lib), QUORLE_R_PRELOAD (a library
# preloaded into the R test process), QUORLE_NATIVE_BUILD (the native build directory, default
# build/native), QUORLE_NATIVE_OBJECTS (the directory where R CMD INSTALL compiled src/, whose
# objects the native tests link, default src), QUORLE_NATIVE_CXX_FLAGS (extra compile and link
# flags of the native tests) and QUORLE_NATIVE_OPT (the test files' optimisation and debug flags, default -O1).
#
# The native tests are built in the background while the R tests run (which keep one core busy
# most of the time) and run after them; their compiler output goes to a log shown on failure.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export R_LIBS="${QUORLE_TEST_LIB:-$here/.lib}${R_LIBS:+:$R_LIBS}"
native_build="${QUORLE_NATIVE_BUILD:-build/native}"
native_args=()
if [ -n "${QUORLE_NATIVE_CXX_FLAGS:-}" ]; then
  native_args=("-DCMAKE_CXX_FLAGS=$QUORLE_NATIVE_CXX_FLAGS"
               "-DCMAKE_EXE_LINKER_FLAGS=$QUORLE_NATIVE_CXX_FLAGS")
fi
[ -n "${QUORLE_NATIVE_OPT:-}" ] && native_args+=("-DQUORLE_NATIVE_OPT=$QUORLE_NATIVE_OPT")
native_args+=("-DQUORLE_OBJECTS=$(cd "${QUORLE_NATIVE_OBJECTS:-src}" && pwd)")
mkdir -p build "$native_build"
rm -f "$native_build-configure.log" "$native_build-build.log"

cmake -S tests/native -B "$native_build" -DCMAKE_BUILD_TYPE=None ${native_args[@]+"${native_args[@]}"} \
  >"$native_build-configure.log" 2>&1 &&
  cmake --build "$native_build" -j "${QUORLE_JOBS:-2}" >"$native_build-build.log" 2>&1 &
native_builder=$!

# The R test files are shared among QUORLE_R_SHARDS processes (default 2; dev/sanitize.sh runs
# one, its native build being the longer part there), each printing to its own log, shown in
# order once all have ended; each process's counts are added up.
shards=${QUORLE_R_SHARDS:-2}
echo "== R tests (testthat, $shards processes)"
pids=()
rm -f build/r-counts-* build/r-tests-*.log
for k in $(seq "$shards"); do
  QUORLE_TEST_SHARD="$k/$shards" LD_PRELOAD="${QUORLE_R_PRELOAD:-}" \
    Rscript --vanilla dev/run-testthat.R "build/r-counts-$k" >"build/r-tests-$k.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
r_passed=0; r_failed=0
for k in $(seq "$shards"); do
  cat "build/r-tests-$k.log"
  if [ -s "build/r-counts-$k" ]; then
    read -r p f < "build/r-counts-$k"
    r_passed=$((r_passed + p)); r_failed=$((r_failed + f))
  else
    echo "the R test process $k of $shards did not complete"
    r_failed=$((r_failed + 1))
  fi
done
# Each file's seconds (uninstrumented runs only; dev/r-file-seconds is a copy of one).
if [ -z "${QUORLE_R_PRELOAD:-}" ]; then
  cat build/r-counts-*-seconds 2>/dev/null | sort -rn > build/r-file-seconds
fi

echo "== native tests (GoogleTest)"
native_passed=0; native_failed=0
rm -f "$native_build/native_tests.xml"
if wait "$native_builder"; then
  (cd "$native_build" && ctest --output-on-failure)
  if [ -f "$native_build/native_tests.xml" ]; then
    read -r native_passed native_failed < <(python3 - "$native_build/native_tests.xml" <<'PY'
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
total = int(root.get("tests")); bad = int(root.get("failures")) + int(root.get("errors"))
skipped = int(root.get("skipped", root.get("disabled", 0)) or 0)
print(total - bad - skipped, bad)
PY
)
  else
    echo "the native test run did not complete"
    native_failed=1
  fi
else
  cat "$native_build-configure.log" "$native_build-build.log" 2>/dev/null | tail -40
  echo "the native tests did not build"
  native_failed=1
fi

passed=$((r_passed + native_passed))
failed=$((r_failed + native_failed))
echo "R: $r_passed passed, $r_failed failed; native: $native_passed passed, $native_failed failed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
