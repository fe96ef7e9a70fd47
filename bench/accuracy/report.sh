#!/usr/bin/env bash
# Writes bench/accuracy/RESULTS.md: the description of the study (HEADER.md), the tables made
# from the raw results by summarise.R, and the reading of them (FINDINGS.md). Usage:
#   bash bench/accuracy/report.sh [quorle settings] [earlier settings]
# The settings name the "config" of QUORLE's rows in results.csv; by default the chosen
# defaults and the previous ones, written out as the study ran them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
chosen=${1:-n_trees=50,learn_coef_sd=1}
earlier=${2:-n_trees=50,learn_coef_sd=0}
{
  cat "$here/HEADER.md"
  echo
  Rscript --vanilla "$here/summarise.R" "$here/results.csv" "$chosen" "$earlier"
  cat "$here/FINDINGS.md"
} > "$here/RESULTS.md"
