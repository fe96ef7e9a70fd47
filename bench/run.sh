#!/usr/bin/env bash
# Runs the benchmarks (make bench): (a) QUORLE against dbarts and BART on plain BART problems,
# (b) QUORLE's scaling in N, M, p and R, and compound symmetry against independent errors.
# Every fit runs in its own R process (bench/run_one.R), one at a time, so that timings and
# peak memory are its own. Raw lines go to bench/results/*.txt; bench/summarise.R makes the
# tables. Set BENCH_QUICK=1 for a short smoke run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export R_LIBS="$here/.lib${R_LIBS:+:$R_LIBS}"
mkdir -p bench/results
run() { Rscript --vanilla bench/run_one.R "$@"; }

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  sizes="1000 10000"; iters=100; scale_iters=40
else
  sizes="1000 10000 100000"; iters=1000; scale_iters=200
fi

# BART, the slowest, runs last: its 100,000-observation fit alone takes over half an hour.
: > bench/results/peers.txt
for N in $sizes; do
  for pkg in quorle dbarts; do
    run "$pkg" "$N" 200 "$iters" | tee -a bench/results/peers.txt
  done
done

# The scaling fits take seconds each, so each series runs three times and the tables use the
# median.
: > bench/results/scaling.txt
for repeat in 1 2 3; do
  for N in 2500 5000 10000 20000 40000; do run quorle "$N" 50 "$scale_iters" 1 10 | tee -a bench/results/scaling.txt; done
  for M in 25 50 100 200 400; do run quorle 10000 "$M" "$scale_iters" 1 10 | tee -a bench/results/scaling.txt; done
  for p in 1 2 4 8; do run quorle 10000 50 "$scale_iters" "$p" 10 | tee -a bench/results/scaling.txt; done
  for R in 5 10 20 40; do run quorle 10000 50 "$scale_iters" 1 "$R" | tee -a bench/results/scaling.txt; done
done

: > bench/results/errors.txt
for N in 10000 40000; do
  for errors in independent compound_symmetry; do
    run quorle "$N" 50 "$scale_iters" 2 10 "$errors" | tee -a bench/results/errors.txt
  done
done

for N in $sizes; do run BART "$N" 200 "$iters" | tee -a bench/results/peers.txt; done

# Optional: the accuracy comparison at the largest N over further seeds, for example
# BENCH_SEEDS="2 3" make bench.
if [ -n "${BENCH_SEEDS:-}" ]; then
  : > bench/results/seeds.txt
  N_max=${sizes##* }
  for seed in $BENCH_SEEDS; do
    for pkg in quorle dbarts; do
      run "$pkg" "$N_max" 200 "$iters" 1 10 independent "$seed" | tee -a bench/results/seeds.txt
    done
  done
fi

Rscript --vanilla bench/summarise.R
