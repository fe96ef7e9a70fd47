# Runs the testthat suite against the installed package and writes "passed failed" (counted in
# test_that blocks) to the file named by the first argument.
args <- commandArgs(TRUE)
Sys.setenv(NOT_CRAN = "true")
out <- if (length(args)) args[1] else stop("usage: run-testthat.R <counts-file>")
res <- testthat::test_dir("tests/testthat", package = "QUORLE", load_package = "installed",
                          reporter = testthat::SummaryReporter$new(show_praise = FALSE),
                          stop_on_failure = FALSE)
df <- as.data.frame(res)
bad <- df$failed > 0 | df$error
passed <- sum(!bad & !df$skipped)
failed <- sum(bad)
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n", passed, failed, sum(df$skipped & !bad)))
writeLines(paste(passed, failed), out)
