# Runs the testthat suite against the installed package and writes "passed failed" (counted in
# test_that blocks) to the file named by the first argument, and the seconds each test file took
# to <that file>-seconds. QUORLE_TEST_FILTER, when set, is a regular expression that selects
# test files by the name between "test-" and ".R" (dev/sanitize.sh runs a subset this way).
# QUORLE_TEST_SHARD="k/n" runs the k-th of n shares of the selected files (dev/run-tests.sh runs
# the shares in parallel processes): files are dealt longest first to the share with the least
# time so far, by their seconds in dev/r-file-seconds (a reference run's build/r-file-seconds;
# a file it lacks weighs its size in kB), so that every process computes the same deal.
args <- commandArgs(TRUE)
Sys.setenv(NOT_CRAN = "true")
out <- if (length(args)) args[1] else stop("usage: run-testthat.R <counts-file>")
filter <- Sys.getenv("QUORLE_TEST_FILTER")
shard <- Sys.getenv("QUORLE_TEST_SHARD")
if (nzchar(shard)) {
  kn <- as.integer(strsplit(shard, "/", fixed = TRUE)[[1]])
  files <- list.files("tests/testthat", pattern = "^test-.*[.]R$")
  names <- sub("^test-(.*)[.]R$", "\\1", files)
  if (nzchar(filter)) {
    keep <- grepl(filter, names)
    files <- files[keep]
    names <- names[keep]
  }
  weight <- file.size(file.path("tests/testthat", files)) / 1e3
  if (file.exists("dev/r-file-seconds")) {
    past <- read.table("dev/r-file-seconds", col.names = c("seconds", "file"))
    known <- match(files, past$file)
    weight[!is.na(known)] <- past$seconds[known[!is.na(known)]]
  }
  load <- numeric(kn[2])
  share <- integer(length(files))
  for (f in order(-weight, files)) {
    share[f] <- which.min(load)
    load[share[f]] <- load[share[f]] + weight[f]
  }
  mine <- names[share == kn[1]]
  if (!length(mine)) {
    cat("R tests: no test file in this share\n")
    writeLines("0 0", out)
    quit(save = "no")
  }
  filter <- paste0("^(", paste(mine, collapse = "|"), ")$")
}
res <- testthat::test_dir("tests/testthat", package = "QUORLE", load_package = "installed",
                          filter = if (nzchar(filter)) filter else NULL,
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
passed <- sum(!bad & !df$skipped)
failed <- sum(bad)
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n", passed, failed, sum(df$skipped & !bad)))
seconds <- sort(tapply(df$real, df$file, sum), decreasing = TRUE)
writeLines(sprintf("%8.1f  %s", seconds, names(seconds)), paste0(out, "-seconds"))
writeLines(paste(passed, failed), out)
