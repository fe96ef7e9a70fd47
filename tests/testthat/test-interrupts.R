# Stopping native work: interrupts and time limits arrive whatever `verbose` says, and a failure
# inside a routine (an allocation R cannot make) releases the routine's memory.

test_that("a fit without progress output can be interrupted, and R carries on", {
  skip_if_not_installed("processx")
  skip_on_cran()
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(QUORLE)",
    "set.seed(1); n <- 3000",
    "d <- data.frame(x = rnorm(n), z = runif(n)); d$y <- d$x * d$z + rnorm(n)",
    "cat('STARTED\\n')",
    "res <- tryCatch(quorle(y ~ x | z, data = d,",
    "  control = quorle_control(n_trees = 50, n_draws = 1e5, n_burn = 0, keep_draws = FALSE)),",
    "  interrupt = function(e) 'interrupted')",
    "cat('\\nRESULT', res, '\\n')",
    "cat('ALIVE', sum(1:3), '\\n')"), script)
  proc <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                                stderr = "|",
                                env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  on.exit(proc$kill(), add = TRUE)
  seen <- ""
  deadline <- Sys.time() + 60
  while (!grepl("STARTED", seen) && Sys.time() < deadline && proc$is_alive()) {
    proc$poll_io(1000)
    seen <- paste0(seen, proc$read_output())
  }
  Sys.sleep(2)  # well inside the fit, which runs for minutes
  proc$interrupt()
  # The interrupt is checked ten times a second; ten seconds leave room for a loaded machine.
  proc$wait(10000)
  expect_false(proc$is_alive())
  seen <- paste0(seen, proc$read_all_output())
  expect_match(seen, "RESULT interrupted")
  expect_match(seen, "ALIVE 6")
})

# Runs `code` under an elapsed-time limit and returns the error message it ends with (or NULL).
message_under_time_limit <- function(seconds, code) {
  on.exit(setTimeLimit(cpu = Inf, elapsed = Inf, transient = FALSE), add = TRUE)
  tryCatch({
    setTimeLimit(elapsed = seconds, transient = TRUE)
    force(code)
    NULL
  }, error = function(e) conditionMessage(e))
}

test_that("a time limit stops a fit and a prediction as an ordinary R error", {
  skip_on_cran()
  set.seed(7)
  d <- simulate_vc(2000)
  long_fit <- fit_args(d$Y, d$X, d$Zc, M = 50L, nd = 2e5L, burn = 0L, save_samples = FALSE,
                       save_trees = FALSE)
  expect_match(message_under_time_limit(1, call_ind_fit(long_fit)), "time limit")
  expect_match(message_under_time_limit(1, call_fit_entry(long_fit)), "time limit")

  # Evaluating 200 draws of 200 trees at 50,000 points takes tens of seconds.
  small <- fit_args(d$Y[1:100], d$X[1:100, 1, drop = FALSE], d$Zc[1:100, ], M = 200L,
                    nd = 200L, burn = 0L, save_samples = FALSE)
  trees <- call_ind_fit(small)$trees
  big_z <- matrix(runif(5e4 * 5, -1, 1), ncol = 5)
  expect_match(message_under_time_limit(1, call_predict(trees, 1, 200, Zc = big_z)),
               "time limit")
  expect_equal(sum(1:3), 6)
})

resident_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmRSS:", status, value = TRUE))) / 1024
}

test_that("fits that R cannot allocate results for release their memory", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/status"))
  # Under AddressSanitizer freed memory stays in its quarantine, so resident memory grows
  # whether or not anything leaks; the plain build runs this check.
  skip_if(nzchar(Sys.getenv("QUORLE_SANITIZED")), "resident memory is not a leak measure here")
  set.seed(8)
  d <- simulate_vc(20000)
  # Per-draw arrays of 1e8 draws cannot be allocated, after the trees and their maps (about
  # 4 MB per call here) have been built.
  args <- fit_args(d$Y, d$X, d$Zc, M = 50L, nd = 1e8L, burn = 0L)
  failing_fit <- function() {
    expect_error(call_ind_fit(args), "cannot allocate")
    expect_error(call_fit_entry(args), "cannot allocate")
  }
  failing_fit()
  invisible(gc())
  before <- resident_mb()
  for (k in 1:10) failing_fit()
  invisible(gc())
  # Twenty failed calls that each leaked their working state would add about 200 MB (the
  # maps, buffers and leaf records of 150 trees over 20,000 observations); freed memory that
  # the allocator keeps for reuse stays within a few MB.
  expect_lt(resident_mb() - before, 20)
})
