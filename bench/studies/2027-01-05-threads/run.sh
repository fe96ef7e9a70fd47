#!/bin/bash
# Resumable: every (N, form, threads, replicate) whose line is in results.txt is skipped.
# Usage: bash run.sh [replicates]   (from the repository root or here; R_LIBS picks the build)
here=$(cd "$(dirname "$0")" && pwd)
out=$here/results.txt
reps=${1:-1}
export R_LIBS=${R_LIBS:-$here/../../../.lib}
for rep in $(seq 1 "$reps"); do
  for n in 1000 10000 100000 1000000; do
    for form in bart vc; do
      for th in 1 2 4 8; do
        if [ -f "$out" ] && grep -q "^$n $form $th $rep " "$out" 2>/dev/null; then continue; fi
        line=$(Rscript "$here/one.R" "$n" "$form" "$th" "$rep") && echo "$line" >> "$out"
        echo "$line"
      done
    done
  done
done
