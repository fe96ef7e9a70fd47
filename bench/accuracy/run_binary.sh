#!/usr/bin/env bash
# Runs the binary part of the accuracy study: every method on the real binary data, QUORLE and
# glmer on MASS::bacteria, then every method on the simulated binary designs, one fit at a time
# under nice, appending to bench/accuracy/binary.csv (real data and simulations; test
# probabilities of the real-data fits in binary_pred.csv) and binary_cs.csv (bacteria). A rerun
# resumes: fits already there, or in the committed binary.csv.gz, are skipped. The tables go to bench/accuracy/BINARY.md (header
# BINARY_HEADER.md, tables from summarise_binary.R, reading BINARY_FINDINGS.md).
# ACCURACY_QUICK=1 gives a smoke run on small data and short chains into build/binary-quick*.csv.
# REPS, DESIGNS, METHODS and CV_REPEATS restrict the run (see run_binary.R).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$here"
export R_LIBS="$here/.lib${R_LIBS:+:$R_LIBS}"
run() { nice -n 10 Rscript --vanilla bench/accuracy/run_binary.R "$@"; }

if [ "${ACCURACY_QUICK:-0}" = 1 ]; then
  mkdir -p build
  rm -f build/binary-quick.csv build/binary-quick_pred.csv build/binary-quick-cs.csv
  run real build/binary-quick.csv quick
  run cs build/binary-quick-cs.csv quick
  run sim build/binary-quick.csv quick
  Rscript --vanilla bench/accuracy/summarise_binary.R build/binary-quick.csv \
    build/binary-quick-cs.csv
  exit 0
fi

acc=bench/accuracy
run real $acc/binary.csv
run cs $acc/binary_cs.csv
run sim $acc/binary.csv
{
  cat $acc/BINARY_HEADER.md
  echo
  Rscript --vanilla $acc/summarise_binary.R $acc/binary.csv $acc/binary_cs.csv
  [ -f $acc/BINARY_FINDINGS.md ] && cat $acc/BINARY_FINDINGS.md
} > $acc/BINARY.md
