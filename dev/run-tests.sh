#!/usr/bin/env bash
# Runs both test suites against the package installed in the project library and prints one
# closing line "N passed, N failed" that adds them up. Exits non-zero when anything failed,
# including a native build that does not compile.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export R_LIBS="$here/.lib${R_LIBS:+:$R_LIBS}"
mkdir -p build

echo "== R tests (testthat)"
rm -f build/r-counts
Rscript --vanilla dev/run-testthat.R build/r-counts
if [ -s build/r-counts ]; then
  read -r r_passed r_failed < build/r-counts
else
  echo "the R test run did not complete"
  r_passed=0; r_failed=1
fi

echo "== native tests (GoogleTest)"
native_passed=0; native_failed=0
rm -f build/native/native_tests.xml
if cmake -S tests/native -B build/native -DCMAKE_BUILD_TYPE=None >build/native-configure.log 2>&1 &&
   cmake --build build/native -j "${QUORLE_JOBS:-2}" >build/native-build.log 2>&1; then
  (cd build/native && ctest --output-on-failure)
  if [ -f build/native/native_tests.xml ]; then
    read -r native_passed native_failed < <(python3 - build/native/native_tests.xml <<'PY'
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
  cat build/native-configure.log build/native-build.log 2>/dev/null | tail -40
  echo "the native tests did not build"
  native_failed=1
fi

passed=$((r_passed + native_passed))
failed=$((r_failed + native_failed))
echo "R: $r_passed passed, $r_failed failed; native: $native_passed passed, $native_failed failed"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
