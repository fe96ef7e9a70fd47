#!/usr/bin/env bash
# The slope in M of two builds side by side: each repeat runs, for every M, the scaling part's
# two fits (N = 10^4, p = 1, 200 and 1,000 iterations, bench/run_one.R) with the library OLD_LIB,
# then with NEW_LIB, and appends their lines, prefixed "build=old|new rep=K", to OUT (default
# bench/studies/2026-12-18-slope-in-M/scaling_alternate.txt). bench/studies/2026-12-18-slope-in-M/scaling_alternate.R makes the slopes.
#   OLD_LIB=/tmp/lib-old NEW_LIB=.lib bash bench/studies/2026-12-18-slope-in-M/scaling_alternate.sh [repeats]
set -euo pipefail
out=${OUT:-bench/studies/2026-12-18-slope-in-M/scaling_alternate.txt}
for r in $(seq 1 "${1:-3}"); do
  for M in 25 50 100 200 400; do
    for build in old new; do
      lib=$NEW_LIB; [ "$build" = old ] && lib=$OLD_LIB
      for its in 200 1000; do
        line=$(R_LIBS=$lib Rscript --vanilla bench/run_one.R quorle 10000 "$M" "$its" | tail -1)
        echo "build=$build rep=$r $line" >> "$out"
      done
    done
  done
done
