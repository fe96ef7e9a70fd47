# Tables of bench/studies/2026-12-16-fit-object/results.txt (the lines of measure.R) for RESULTS.md: the last
# measurement of each label, mode and plan.
lines <- readLines("bench/studies/2026-12-16-fit-object/results.txt")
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
num <- function(r, key) {
  if (is.null(r) || is.na(r[key]) || r[[key]] == "NA") NA_real_ else as.numeric(r[[key]])
}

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
cat(paste0("\n| version | sequential (s) | load | multisession, 2 workers (s) | load | ratio |\n",
           "|---|---|---|---|---|---|\n"))
load <- function(r) sprintf("%.1f-%.1f", num(r, "load_start"), num(r, "load_end"))
for (label in c("before", "after")) {
  s <- last(label, "chains", "sequential")
  m <- last(label, "chains", "multisession")
  if (is.null(s) || is.null(m)) next
  cat(sprintf("| %s | %.1f | %s | %.1f | %s | %.2f |\n", label, num(s, "fit_s"), load(s),
              num(m, "fit_s"), load(m), num(m, "fit_s") / num(s, "fit_s")))
}
s <- last("after", "cpu", "sequential")
m <- last("after", "cpu", "multisession")
if (!is.null(s) && !is.null(m)) {
  cat(paste0("\n| short chains | elapsed (s) | session CPU (s) | workers CPU (s) | ",
             "busiest worker CPU (s) | load |\n|---|---|---|---|---|---|\n"))
  for (r in list(s, m)) {
    cat(sprintf("| %s | %.1f | %.1f | %.1f | %.1f | %s |\n", r[["plan"]], num(r, "fit_s"),
                num(r, "session_cpu_s"), num(r, "workers_cpu_s"), num(r, "max_worker_cpu_s"),
                load(r)))
  }
}
