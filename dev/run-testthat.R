# Runs the testthat suite against the installed package and writes "passed failed" (counted in
# test_that blocks) to the file named by the first argument, and the seconds each test file took
# to build/r-file-seconds. QUORLE_TEST_FILTER, when set, is a regular expression that selects
# test files by the name between "test-" and ".R" (dev/sanitize.sh runs a subset this way).
args <- commandArgs(TRUE)
Sys.setenv(NOT_CRAN = "true")
out <- if (length(args)) args[1] else stop("usage: run-testthat.R <counts-file>")
filter <- Sys.getenv("QUORLE_TEST_FILTER")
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
writeLines(sprintf("%8.1f  %s", seconds, names(seconds)), file.path(dirname(out), "r-file-seconds"))
writeLines(paste(passed, failed), out)
