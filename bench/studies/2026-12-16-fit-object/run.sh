#!/usr/bin/env bash
# The fit object before and after the compact layout, side by side (issue 16): object size,
# summary(), saveRDS()/readRDS(), predict() and plot() times and peak memory at N = 20,000 with
# default settings, and two chains sequentially and under future's multisession plan ("cpu":
# short chains with the CPU time of the session and of the workers).
#
# The previous version (BEFORE_REF, by default the commit this branch started from) is
# installed into build/fitobject-before-lib; the current one is the project library .lib
# (make install). Every measurement runs in its own R process, one at a time. Raw lines go to
# bench/studies/2026-12-16-fit-object/results.txt.
#   FITOBJ_N=20000 FITOBJ_PARTS="object chains" FITOBJ_VERSIONS="before after" \
#     bash bench/studies/2026-12-16-fit-object/run.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
cd "$here"
N="${FITOBJ_N:-20000}"
parts="${FITOBJ_PARTS:-object chains}"
versions="${FITOBJ_VERSIONS:-before after}"
before_ref="${BEFORE_REF:-$(git merge-base HEAD main)}"
before_lib="$here/build/fitobject-before-lib"
out=bench/studies/2026-12-16-fit-object/results.txt

if [ ! -f "$before_lib/QUORLE/libs/QUORLE.so" ]; then
  echo "installing the previous version ($before_ref) into $before_lib"
  src=$(mktemp -d)
  git archive "$before_ref" | tar -x -C "$src"
  mkdir -p "$before_lib"
  MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library="$before_lib" "$src" >build/fitobject-before.log 2>&1
  rm -rf "$src"
fi

run() {
  local lib="$1"; shift
  case " $versions " in *" $1 "*) ;; *) return 0 ;; esac
  R_LIBS="$lib" Rscript --vanilla bench/studies/2026-12-16-fit-object/measure.R "$@" | tee -a "$out"
}
echo "# $(date -u +%Y-%m-%dT%H:%MZ) $(nproc) cores; before=$before_ref after=$(git rev-parse --short HEAD)" >> "$out"
for part in $parts; do
  case "$part" in
    object)
      run "$before_lib" before object "$N"
      run "$here/.lib" after object "$N"
      ;;
    chains)
      for plan in sequential multisession; do
        run "$here/.lib" after chains "$plan" "$N"
      done
      for plan in sequential multisession; do
        run "$before_lib" before chains "$plan" "$N"
      done
      ;;
    cpu)
      for plan in sequential multisession; do
        run "$here/.lib" after cpu "$plan" "$N"
      done
      ;;
  esac
done
