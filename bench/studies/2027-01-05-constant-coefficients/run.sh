#!/usr/bin/env bash
# Reruns the study (resumable: the simulation skips replicates already in results.csv). Uses
# the package installed in the worktree's .lib/; 4 processes at most.
set -euo pipefail
cd "$(dirname "$0")"
export R_LIBS="$(cd ../../.. && pwd)/.lib"
printf '%s\n' 500 1000 2000 5000 | xargs -P 2 -I{} Rscript simulation.R {} 50
Rscript sleepstudy.R
Rscript summarise.R > summary.txt
