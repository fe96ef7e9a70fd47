# Tables of bench/fitobject/results.txt (the lines of measure.R) for RESULTS.md: the last
# measurement of each label, mode and plan.
lines <- readLines("bench/fitobject/results.txt")
lines <- lines[!startsWith(lines, "#") & nzchar(trimws(lines))]
parse <- function(line) {
  pairs <- strsplit(strsplit(trimws(line), " ")[[1]], "=", fixed = TRUE)
  stats::setNames(vapply(pairs, `[`, "", 2), vapply(pairs, `[`, "", 1))
}
rows <- lapply(lines, parse)
last <- function(label, mode, plan = "none") {
  hits <- Filter(function(r) r[["label"]] == label && r[["mode"]] == mode && r[["plan"]] == plan,
                 rows)
  if (length(hits)) hits[[length(hits)]]
}
num <- function(r, key) if (is.null(r) || is.na(r[key])) NA_real_ else as.numeric(r[[key]])

keys <- c(fit_s = "fit (s)", object_MB = "object (MB)", file_MB = "saveRDS file (MB)",
          summary_s = "summary() (s)", saveRDS_s = "saveRDS() (s)", readRDS_s = "readRDS() (s)",
          predict10_s = "predict(), 10 rows (s)", predict2000_s = "predict(), 2,000 rows (s)",
          predict_training_s = "predict(), training rows (s)", plot_s = "plot() curve (s)",
          peak_MB = "peak memory (MB)", load_start = "load average at start")
before <- last("before", "object")
after <- last("after", "object")
cat("| measure | before | after |\n|---|---|---|\n")
for (k in names(keys)) {
  cat(sprintf("| %s | %s | %s |\n", keys[[k]], format(num(before, k), digits = 3),
              format(num(after, k), digits = 3)))
}
cat("\n| version | sequential (s) | multisession, 2 workers (s) | ratio |\n|---|---|---|---|\n")
for (label in c("before", "after")) {
  s <- num(last(label, "chains", "sequential"), "fit_s")
  m <- num(last(label, "chains", "multisession"), "fit_s")
  cat(sprintf("| %s | %.1f | %.1f | %.2f |\n", label, s, m, m / s))
}
