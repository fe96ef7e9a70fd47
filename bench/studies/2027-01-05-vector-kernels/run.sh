#!/usr/bin/env bash
# Plain BART (intercept only, 200 trees, 1,000 iterations, half warm-up) at N = 10^4 and 10^5:
# QUORLE with the best vector passes this CPU has ("vector"), with the AVX2 passes ("avx2",
# QUORLE_PASS_KERNELS=avx2) and with the plain loops ("baseline", QUORLE_PASS_KERNELS=baseline),
# all from the same build, and dbarts, alternating within each
# replicate, one fresh R process per fit (bench/run_one.R), one after another on one core.
# Resumable: each fit appends one line to results.txt, and a rerun skips the fits it has.
#   bash bench/studies/2027-01-05-vector-kernels/run.sh [replicates]   (from the repository root,
#   after make install; dbarts from bash dev/setup.sh dbarts; R_LIBS may name another library)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/results.txt"
reps="${1:-3}"
export R_LIBS="${R_LIBS:-$PWD/.lib}"
touch "$out"
for rep in $(seq 1 "$reps"); do
  for N in 10000 100000; do
    for form in vector avx2 baseline dbarts; do
      key="form=$form N=$N rep=$rep "
      grep -q "^$key" "$out" && continue
      case "$form" in
        vector) line=$(Rscript bench/run_one.R quorle "$N" 200 1000 1 10 independent "$rep" 2>/dev/null) ;;
        avx2) line=$(QUORLE_PASS_KERNELS=avx2 Rscript bench/run_one.R quorle "$N" 200 1000 1 10 \
                       independent "$rep" 2>/dev/null) ;;
        baseline) line=$(QUORLE_PASS_KERNELS=baseline Rscript bench/run_one.R quorle "$N" 200 1000 1 10 \
                           independent "$rep" 2>/dev/null) ;;
        dbarts) line=$(Rscript bench/run_one.R dbarts "$N" 200 1000 1 10 independent "$rep" 2>/dev/null) ;;
      esac
      echo "$key$line" >> "$out"
      echo "$key$line"
    done
  done
done
