# One measurement of the fit object in a fresh R process, with whatever version of QUORLE the
# library path holds (the previous and the current one run the same script). Prints one line of
# key=value pairs. Usage:
#   Rscript bench/studies/2026-12-16-fit-object/measure.R <label> object [N]
#   Rscript bench/studies/2026-12-16-fit-object/measure.R <label> chains <sequential|multisession> [N]
#   Rscript bench/studies/2026-12-16-fit-object/measure.R <label> cpu <sequential|multisession> [N]
# "cpu" runs two short chains (100 warm-up iterations and 100 draws each) and reports, besides
# the elapsed time, the CPU seconds of the session and of the workers: on a shared machine the
# elapsed ratio depends on the other jobs, the CPU time each chain needs does not.
# Data: N observations, an intercept and two covariates whose coefficients vary with five
# continuous modifiers on [0, 1], N(0, 1) noise; default settings (quorle_control()).
args <- commandArgs(TRUE)
label <- args[1]
mode <- args[2]
plan <- if (mode %in% c("chains", "cpu")) args[3] else "none"
N <- as.integer(if (mode %in% c("chains", "cpu")) args[4] else args[3])
if (is.na(N)) N <- 20000L

vm <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024  # MB
}
load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)
elapsed <- function(expr) {
  t0 <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - t0
}
# CPU seconds (user and system) a process has used so far, from /proc.
process_cpu <- function(pid) {
  stat <- readLines(sprintf("/proc/%d/stat", pid))
  fields <- strsplit(sub(".*\\) ", "", stat), " ")[[1]]
  sum(as.numeric(fields[12:13])) / 100
}
median_time <- function(f, times = 5) median(vapply(seq_len(times), function(i) elapsed(f()), 0))

simulate <- function(n) {
  z <- matrix(runif(n * 5), n, 5, dimnames = list(NULL, paste0("z", 1:5)))
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n), z)
  d$y <- 10 * sin(pi * d$z1 * d$z2) + 20 * (d$z3 - 0.5)^2 + d$x1 * (2 * d$z4 - 1) +
    d$x2 * 3 * (d$z5 > 0.5) + rnorm(n)
  d
}
set.seed(1)
d <- simulate(N)
new <- simulate(2000)
formula <- y ~ x1 + x2 | z1 + z2 + z3 + z4 + z5
suppressPackageStartupMessages(library(QUORLE))
version <- as.character(utils::packageVersion("QUORLE"))
load_start <- load_average()
out <- list(label = label, mode = mode, plan = plan, N = N)

if (mode == "object") {
  invisible(gc(reset = TRUE))
  warned <- FALSE
  out$fit_s <- elapsed(fit <- withCallingHandlers(quorle(formula, data = d),
                                                   warning = function(w) {
                                                     warned <<- TRUE
                                                     invokeRestart("muffleWarning")
                                                   }))
  out$warned <- warned
  out$object_MB <- as.numeric(utils::object.size(fit)) / 2^20
  out$summary_s <- elapsed(s <- summary(fit))
  out$print_summary_s <- elapsed(utils::capture.output(print(s)))
  path <- tempfile(fileext = ".rds")
  out$saveRDS_s <- elapsed(saveRDS(fit, path))
  out$file_MB <- file.size(path) / 2^20
  out$readRDS_s <- elapsed(back <- readRDS(path))
  unlink(path)
  out$predict10_s <- median_time(function() predict(fit, new[1:10, ]))
  out$predict10_identical_after_reload <- identical(predict(back, new[1:10, ]),
                                                    predict(fit, new[1:10, ]))
  rm(back)
  out$predict2000_s <- elapsed(predict(fit, new))
  out$predict_training_s <- elapsed(predict(fit))
  out$coef_s <- elapsed(coef(fit))
  grDevices::pdf(NULL)
  out$plot_s <- elapsed(plot(fit, coef = "x1", modifier = "z4"))
  grDevices::dev.off()
  out$peak_MB <- vm("VmHWM")
} else {
  suppressPackageStartupMessages(library(future))
  if (plan == "multisession") {
    future::plan(future::multisession, workers = 2)
    # Workers start and load the package before the clock starts, as after a first fit.
    invisible(future.apply::future_lapply(1:2, function(i) requireNamespace("QUORLE")))
  } else {
    future::plan(future::sequential)
  }
  set.seed(2)
  control <- if (mode == "cpu") quorle_control(n_burn = 100, n_draws = 100) else quorle_control()
  workers <- if (plan == "multisession") {
    unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))
  }
  cpu_before <- c(process_cpu(Sys.getpid()), vapply(workers, process_cpu, 0))
  out$fit_s <- elapsed(fit <- suppressWarnings(quorle(formula, data = d, chains = 2,
                                                      control = control)))
  cpu <- c(process_cpu(Sys.getpid()), vapply(workers, process_cpu, 0)) - cpu_before
  out$session_cpu_s <- cpu[1]
  out$workers_cpu_s <- sum(cpu[-1])
  out$max_worker_cpu_s <- if (length(cpu) > 1) max(cpu[-1]) else NA
  out$object_MB <- as.numeric(utils::object.size(fit)) / 2^20
  out$peak_MB <- vm("VmHWM")
  future::plan(future::sequential)
}
out$load_start <- load_start
out$load_end <- load_average()
out$version <- version
fmt <- vapply(out, function(v) if (is.numeric(v)) format(signif(v, 4)) else as.character(v), "")
cat(paste0(names(out), "=", fmt, collapse = " "), "\n")
