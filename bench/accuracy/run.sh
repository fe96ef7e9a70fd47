#!/usr/bin/env bash
# Runs the accuracy study (make accuracy): the peers, then QUORLE, on the simulated designs,
# then every method on the real data, one fit at a time, appending to
# bench/accuracy/results.csv (a rerun resumes: fits already there or in the committed
# results.csv.gz are skipped), and writes the tables to build/accuracy-tables.md (report.sh makes
# RESULTS.md). ACCURACY_QUICK=1 gives a smoke run on small data into build/accuracy-quick.csv. QUORLE_SETTINGS selects QUORLE's settings (default: the package's
# defaults); REPS and DESIGNS restrict replicates and designs (see run_study.R). Then the binary
# part (bench/accuracy/run_binary.sh, quick too when ACCURACY_QUICK=1). ACCURACY_PARTS="gaussian"
# or "binary" runs one part only (default: both).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
export R_LIBS="$here/.lib${R_LIBS:+:$R_LIBS}"
run() { nice -n 10 Rscript --vanilla bench/accuracy/run_study.R "$@"; }
mkdir -p build

want() { [[ " ${ACCURACY_PARTS:-gaussian binary} " == *" $1 "* ]]; }

if [ "${ACCURACY_QUICK:-0}" = 1 ]; then
  if ! want gaussian; then bash bench/accuracy/run_binary.sh; exit 0; fi
  out=build/accuracy-quick.csv
  rm -f "$out"
  export QUORLE_SETTINGS="${QUORLE_SETTINGS:-n_burn=200,n_draws=200}"
  for part in peers quorle real; do run "$part" "$out" quick; done
  # The tables show QUORLE's rows of the first setting run (the quick run's short chains).
  Rscript --vanilla bench/accuracy/summarise.R "$out" "${QUORLE_SETTINGS%%;*}"
  if want binary; then bash bench/accuracy/run_binary.sh; fi
  exit 0
fi

if ! want gaussian; then bash bench/accuracy/run_binary.sh; exit 0; fi

out=bench/accuracy/results.csv
for part in peers quorle real; do run "$part" "$out"; done
settings=${QUORLE_SETTINGS:-default}
Rscript --vanilla bench/accuracy/summarise.R "$out" "${settings%%;*}" \
  > build/accuracy-tables.md
cat build/accuracy-tables.md
if want binary; then bash bench/accuracy/run_binary.sh; fi
