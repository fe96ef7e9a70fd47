# Timers and memory probes shared by the benchmark suite and the studies (Linux: /proc).

# CPU seconds (user + system, this process and its children) spent evaluating `expr`.
cpu_time <- function(expr) {
  t0 <- proc.time()
  force(expr)
  sum((proc.time() - t0)[c(1, 2, 4, 5)], na.rm = TRUE)
}

# A field of /proc/self/status in MB: "VmRSS" (resident now) or "VmHWM" (peak resident).
proc_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The machine's one-minute load average: a timing taken under load is not evidence.
load_average <- function() scan("/proc/loadavg", n = 1, quiet = TRUE)
