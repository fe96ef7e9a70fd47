#!/usr/bin/env bash
# Runs the benchmarks (make bench) and prints the tables of bench/summarise.R:
#   (a) QUORLE against dbarts and stochtree's MCMC sampler on plain BART problems, side by side
#       with runs alternating, and the floor kernel (bench/floor_kernel.cpp) on the same sizes;
#   (b) QUORLE's scaling in N and M, a covariate against the intercept (p = 2 against p = 1),
#       compound symmetry against independent errors, and the memory of large fits.
# Every fit runs in its own R process (bench/run_one.R), one at a time, so that timings and peak
# memory are its own. Raw lines go to bench/results/ (the machine's description to machine.txt);
# the shared data generators, timers and table printers are in bench/lib/, the parts with a
# script of their own in bench/parts/. bench/RESULTS.md reads the last full run.
#   BENCH_QUICK=1   a short smoke run (small sizes, few iterations, one repetition), written to
#                   build/bench-quick/ so that it never replaces the committed results
#   BENCH_OUT=dir   write the raw lines there instead
#   BENCH_BART=1    BART (wbart) as well, after everything else: it is the slowest by far
#   BENCH_SEEDS="2 3"  the accuracy comparison at the largest N over further seeds
#   BENCH_PARTS="scaling memory"  only these parts (default: peers scaling covariates errors
#                   cs_terms binary random paths memory); the tables are made from whatever
#                   result files exist
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
export R_LIBS="$here/.lib${R_LIBS:+:$R_LIBS}"
if [ "${BENCH_QUICK:-0}" = 1 ]; then out=${BENCH_OUT:-build/bench-quick}; else out=${BENCH_OUT:-bench/results}; fi
export BENCH_OUT=$out
mkdir -p "$out" build
run() { Rscript --vanilla bench/run_one.R "$@"; }

# The floor kernel, built as R builds the package's C++17 sources.
cxx="$(R CMD config CXX17) $(R CMD config CXX17STD) $(R CMD config CXX17FLAGS)"
$cxx -o build/floor_kernel bench/floor_kernel.cpp
floor_run() {  # N M: enough sweeps for about a second
  local sweeps=$(( 200000000 / ($1 * $2) ))
  [ "$sweeps" -lt 3 ] && sweeps=3
  build/floor_kernel "$1" "$2" "$sweeps"
}

{
  echo "cpu: $(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1)"
  echo "cores: $(nproc)"
  echo "caches: $(lscpu | grep -i 'cache' | sed 's/[[:space:]]\+/ /g' | paste -sd ';' -)"
  echo "memory: $(free -g | awk '/^Mem:/ {print $2 " GiB"}')"
  echo "compiler: $cxx"
  echo "R: $(R --version | head -1)"
  echo "date: $(date -u +%Y-%m-%d)"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$out/machine.txt"
cat "$out/machine.txt"

want() { [[ " ${BENCH_PARTS:-peers scaling covariates errors cs_terms binary random paths memory} " == *" $1 "* ]]; }

if [ "${BENCH_QUICK:-0}" = 1 ]; then
  sizes="1000 10000"; iters=100; reps=1
  scale_iters=20; n_series="2500 5000 10000 20000"; m_series="25 50 100"
  memory_runs=("10000 200 10" "100000 50 4")
else
  sizes="10000 100000"; iters=1000; reps=2
  scale_iters=200; n_series="10000 30000 100000 300000 1000000"; m_series="25 50 100 200 400"
  memory_runs=("100000 200 20" "1000000 200 10")
fi

# (a) Side by side: for each size every package in turn, twice, so that a slow moment of the
# machine hits all of them alike.
if want peers; then
  : > "$out/peers.txt"
  for repeat in $(seq "$reps"); do
    for N in $sizes; do
      for pkg in quorle dbarts stochtree; do
        run "$pkg" "$N" 200 "$iters" | tee -a "$out/peers.txt"
      done
      floor_run "$N" 200 | tee -a "$out/peers.txt"
    done
  done
fi

# (b) Scaling in N (M = 50; fewer iterations at the largest sizes keep it short) and in M. Each
# size runs at two iteration counts, its and 5 x its, repeated: the difference of their CPU
# times is the cost of the iterations alone, without the set-up and the result that do not
# repeat.
if want scaling; then
  : > "$out/scaling.txt"
  for repeat in $(seq "$reps"); do
    for N in $n_series; do
      its=$(( scale_iters * 10000 / N )); [ "$its" -lt 20 ] && its=20; [ "$its" -gt "$scale_iters" ] && its=$scale_iters
      for n_its in "$its" $(( 5 * its )); do
        run quorle "$N" 50 "$n_its" | tee -a "$out/scaling.txt"
      done
    done
    for M in $m_series; do
      for n_its in "$scale_iters" $(( 5 * scale_iters )); do
        run quorle 10000 "$M" "$n_its" | tee -a "$out/scaling.txt"
      done
    done
  done
fi

# A covariate against the intercept, and compound symmetry against independent errors,
# alternating.
if want covariates; then
  : > "$out/covariates.txt"
  for repeat in $(seq "$reps"); do
    for p in 1 2; do run quorle 10000 50 "$scale_iters" "$p" | tee -a "$out/covariates.txt"; done
  done
fi

# Compound symmetry with subjects of 5 and of 50 (independent errors ignore the subjects).
if want errors; then
  : > "$out/errors.txt"
  for repeat in $(seq "$reps"); do
    for N in 10000 40000; do
      run quorle "$N" 50 "$scale_iters" 2 10 independent | tee -a "$out/errors.txt"
      for size in 5 50; do
        run quorle "$N" 50 "$scale_iters" 2 10 compound_symmetry 1 gaussian "$size" |
          tee -a "$out/errors.txt"
      done
    done
  done
fi

# Compound symmetry's two chains (the subjects' shared error terms kept, the default, and
# integrated out) against independent errors, marginal CPU per iteration (bench/parts/cs_terms.*).
if want cs_terms; then
  : > "$out/cs_terms.txt"
  OUT=$out/cs_terms.txt bash bench/parts/cs_terms.sh "$reps"
  Rscript bench/parts/cs_terms.R "$out/cs_terms.txt"
fi

# A binary outcome (probit) against a Gaussian response on the same modifiers, both error models,
# alternating, each at two iteration counts so that the per-iteration cost can be read off.
if want binary; then
  : > "$out/binary.txt"
  for repeat in $(seq "$reps"); do
    for errors in independent compound_symmetry; do
      for M in 50 200; do
        for n_its in "$scale_iters" $(( 3 * scale_iters )); do
          for family in gaussian probit; do
            run quorle 10000 "$M" "$n_its" 1 10 "$errors" 1 "$family" | tee -a "$out/binary.txt"
          done
        done
      done
    done
  done
fi

# Random effects (an intercept; an intercept and a slope) against the same fit without them, at
# N = 10^4 and 10^5 with 100 and 10,000 levels, marginal CPU per iteration, alternating
# (bench/parts/random_cost.R, lines in random_cost.csv, table by bench/parts/random_summary.R).
if want random; then
  Rscript bench/parts/random_cost.R "$reps"
  Rscript bench/parts/random_summary.R | tee "$out/random.txt"
fi

# The model paths added this round (learnt scales against fixed, change and swap moves, warm
# start, joint leaf redraw, random intercept, probit, compound symmetry) against the Gaussian
# independent-error fit on the same data: marginal CPU per iteration, paths alternated
# (bench/parts/paths_cost.R, lines in paths_cost.csv, table by bench/parts/paths_summary.R).
if want paths; then
  Rscript bench/parts/paths_cost.R "$reps"
  Rscript bench/parts/paths_summary.R | tee "$out/paths.txt"
fi

# Memory of large fits (no draws or trees kept): the peak does not depend on the iterations.
if want memory; then
  : > "$out/memory.txt"
  for m in "${memory_runs[@]}"; do
    set -- $m
    run quorle "$1" "$2" "$3" | tee -a "$out/memory.txt"
  done
fi

if [ "${BENCH_BART:-0}" = 1 ]; then
  for N in $sizes; do run BART "$N" 200 "$iters" | tee -a "$out/peers.txt"; done
fi

if [ -n "${BENCH_SEEDS:-}" ]; then
  : > "$out/seeds.txt"
  N_max=${sizes##* }
  for seed in $BENCH_SEEDS; do
    for pkg in quorle dbarts stochtree; do
      run "$pkg" "$N_max" 200 "$iters" 1 10 independent "$seed" | tee -a "$out/seeds.txt"
    done
  done
fi

Rscript --vanilla bench/summarise.R
