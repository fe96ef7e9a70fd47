#!/usr/bin/env bash
# make fuzz: mutated tree strings from real fits through the prediction routine, on the build
# instrumented with AddressSanitizer and UndefinedBehaviorSanitizer (dev/sanitize.sh install).
# Each batch runs in its own R process; a batch that dies (a crash, or a sanitizer report, which
# halts the process) is run again with a trace to name the input. Settings:
#   FUZZ_INPUTS (default 300000), FUZZ_BATCH (inputs per process, default 20000),
#   FUZZ_SEED (first batch seed, default 1), FUZZ_PLAIN=1 (the normal build in .lib instead),
#   FUZZ_CONTEXT=fit (default: each mutated tree is read after untouched trees of its fits, as
#   in a prediction from a damaged fit) or alone (the mutated tree on its own).
# Fails on a crashed batch, and in context "fit" on any accepted input that predicts a
# non-finite value at the fits' own modifiers.
set -uo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
inputs=${FUZZ_INPUTS:-300000}
batch=${FUZZ_BATCH:-20000}
seed0=${FUZZ_SEED:-1}
context=${FUZZ_CONTEXT:-fit}
out=build/fuzz
mkdir -p "$out"
rm -f "$out"/batch-*.rds "$out"/crash-*.txt

if [ "${FUZZ_PLAIN:-0}" = 1 ]; then
  export R_LIBS="$here/.lib${R_LIBS:+:$R_LIBS}"
  preload=""
else
  bash dev/sanitize.sh install || exit 1
  export R_LIBS="$here/.lib-san:$here/.lib${R_LIBS:+:$R_LIBS}"
  preload=$(g++ -print-file-name=libasan.so)
  export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:halt_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
run_r() { LD_PRELOAD="$preload" Rscript --vanilla dev/fuzz-trees.R "$@"; }

start=$(date +%s)
run_r corpus "$out/corpus.rds" || exit 1
crashes=0
n_batches=$(( (inputs + batch - 1) / batch ))
for ((b = 0; b < n_batches; b++)); do
  count=$(( inputs - b * batch < batch ? inputs - b * batch : batch ))
  seed=$((seed0 + b))
  if ! run_r batch "$out/corpus.rds" "$seed" "$count" "$out/batch-$seed.rds" "$context" 2>"$out/batch-$seed.log"; then
    crashes=$((crashes + 1))
    echo "batch $seed died; running it again with a trace"
    run_r batch "$out/corpus.rds" "$seed" "$count" "$out/retry-$seed.rds" "$context" "$out/crash-$seed.txt" \
      2>>"$out/batch-$seed.log"
    echo "  input of the crash: $out/crash-$seed.txt; log: $out/batch-$seed.log"
  fi
done
elapsed=$(( $(date +%s) - start ))

Rscript --vanilla -e '
  args <- commandArgs(TRUE)
  files <- Sys.glob(file.path(args[1], "batch-*.rds"))
  runs <- lapply(files, readRDS)
  counts <- Reduce(`+`, lapply(runs, `[[`, "counts"))
  messages <- sort(tapply(unlist(lapply(runs, function(r) as.vector(r$messages))),
                          unlist(lapply(runs, function(r) names(r$messages))), sum),
                   decreasing = TRUE)
  garbage <- unlist(lapply(runs, `[[`, "garbage"))
  cat(sprintf("fuzz (%s): %d inputs, %d clean errors, %d accepted (%d of them with a non-finite value), %s crashed batches, %s s\n",
              args[4], counts[["inputs"]], counts[["errors"]], counts[["accepted"]],
              counts[["accepted_non_finite"]], args[2], args[3]))
  cat("most frequent errors (numbers as #):\n")
  top <- utils::head(messages, 15)
  cat(sprintf("%9d  %s\n", top, substr(names(top), 1, 150)), sep = "")
  if (length(garbage)) {
    writeLines(garbage, file.path(args[1], "non-finite.txt"))
    cat("inputs accepted with a non-finite value: ", file.path(args[1], "non-finite.txt"), "\n")
  }
  if ((args[4] == "fit" && counts[["accepted_non_finite"]] > 0) || as.integer(args[2]) > 0)
    quit(status = 1)
' "$out" "$crashes" "$elapsed" "$context"
