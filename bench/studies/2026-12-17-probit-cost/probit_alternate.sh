#!/usr/bin/env bash
# The probit fit's CPU time against the Gaussian fit's, two builds side by side: each repeat
# runs bench/studies/2026-12-17-probit-cost/probit_whole.R once with the library OLD_LIB, then once with NEW_LIB, and
# appends a line "build rep gaussian probit ratio" to OUT (default bench/studies/2026-12-17-probit-cost/probit_ratio.txt).
#   OLD_LIB=/tmp/lib-old NEW_LIB=.lib bash bench/studies/2026-12-17-probit-cost/probit_alternate.sh [repeats]
set -euo pipefail
out=${OUT:-bench/studies/2026-12-17-probit-cost/probit_ratio.txt}
for r in $(seq 1 "${1:-5}"); do
  for build in old new; do
    lib=$NEW_LIB; [ "$build" = old ] && lib=$OLD_LIB
    R_LIBS=$lib Rscript bench/studies/2026-12-17-probit-cost/probit_whole.R | grep -v "median ratio" | tail -1 | sed "s/^ *[0-9]* */$build $r /" >> "$out"
  done
done
