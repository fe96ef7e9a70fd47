#!/usr/bin/env bash
# Compound symmetry's cost per iteration against independent errors, with the subjects' shared
# error terms in the chain's state (quorle_control(subject_terms = TRUE), the default) and with
# the terms integrated out of every tree's leaf posterior (subject_terms = FALSE, the earlier
# chain). Each repeat runs, for every N and subject size, the three fits at 200 and 1,000
# iterations (bench/run_one.R: p = 2, M = 50, 10 modifiers), one after another, and appends
# their lines prefixed "rep=K kernel=..." to OUT (default bench/results/cs_terms.txt);
# bench/parts/cs_terms.R makes the table of marginal CPU per iteration.
#   bash bench/parts/cs_terms.sh [repeats]   (FIRST=k starts at repeat k, to resume;
#                                              BENCH_QUICK=1 one small N and short chains)
set -euo pipefail
out=${OUT:-bench/results/cs_terms.txt}
if [ "${BENCH_QUICK:-0}" = 1 ]; then sizes="2000"; iterations="20 100"; else sizes="10000 40000"; iterations="200 1000"; fi
for r in $(seq "${FIRST:-1}" "${1:-3}"); do
  for N in $sizes; do
    for size in 5 50; do
      for kernel in independent terms integrated; do
        for its in $iterations; do
          case $kernel in
            independent) line=$(Rscript --vanilla bench/run_one.R quorle "$N" 50 "$its" 2 10 independent 1 gaussian "$size" | tail -1) ;;
            terms) line=$(QUORLE_SUBJECT_TERMS=1 Rscript --vanilla bench/run_one.R quorle "$N" 50 "$its" 2 10 compound_symmetry 1 gaussian "$size" | tail -1) ;;
            integrated) line=$(QUORLE_SUBJECT_TERMS=0 Rscript --vanilla bench/run_one.R quorle "$N" 50 "$its" 2 10 compound_symmetry 1 gaussian "$size" | tail -1) ;;
          esac
          echo "rep=$r kernel=$kernel $line" >> "$out"
        done
      done
    done
  done
done
