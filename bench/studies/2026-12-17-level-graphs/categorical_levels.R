# A categorical modifier with many levels: the size of a default fit and the time to save it,
# the time of plot() over its levels, and the fit's CPU time against a continuous modifier on
# the same data. The package is taken from R_LIBS, so the same script measures any installed
# build; run each mode in its own R process, so that its peak memory is its own:
#   R_LIBS=<lib> Rscript bench/studies/2026-12-17-level-graphs/categorical_levels.R size [K] [N]        object, saveRDS, peak
#   R_LIBS=<lib> Rscript bench/studies/2026-12-17-level-graphs/categorical_levels.R plot [K] [N] [n]    plot(fit, modifier = "g")
#   R_LIBS=<lib> Rscript bench/studies/2026-12-17-level-graphs/categorical_levels.R fit [K] [N] [reps]  categorical vs continuous
# Problem: N observations (default 3,000), one covariate x, one modifier: a factor g with K
# levels (500 for size, 1,000 for plot and fit) drawn uniformly, or, for the continuous run of
# `fit`, the same level codes as a number. The coefficient of x varies smoothly along the level
# order, sin(2 pi code / K), the intercept is 1, the noise N(0, 0.5^2). quorle() runs with its
# defaults (independent errors, 50 trees, 1,000 warm-up and 1,000 kept iterations), except that
# `plot` keeps n draws (default 1,000) to bound its fit's time: plot() uses at most 200 draws
# and 100 rows either way. Times are CPU seconds of this process (user + system), which the
# other work on a shared machine disturbs less than wall-clock time; both are printed.
args <- commandArgs(TRUE)
mode <- if (length(args)) args[1] else "size"
arg <- function(k, default) if (length(args) >= k) as.integer(args[k]) else default
suppressPackageStartupMessages(library(QUORLE))

simulate <- function(N, K, seed) {
  set.seed(seed)
  levels <- sprintf("L%04d", seq_len(K))
  code <- sample.int(K, N, replace = TRUE)
  x <- rnorm(N)
  y <- 1 + sin(2 * pi * code / K) * x + rnorm(N, sd = 0.5)
  data.frame(y = y, x = x, g = factor(levels[code], levels = levels), z = code / K)
}

timed <- function(expr) {
  t <- system.time(value <- force(expr))
  list(value = value, cpu = t[["user.self"]] + t[["sys.self"]], wall = t[["elapsed"]])
}

peak_mb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}

quiet <- quorle_control(progress = FALSE)

if (mode == "size") {
  K <- arg(2, 500L)
  N <- arg(3, 3000L)
  d <- simulate(N, K, 1)
  set.seed(2)
  fit <- timed(quorle(y ~ x | g, data = d, control = quiet))
  object <- fit$value
  file <- tempfile(fileext = ".rds")
  saved <- timed(saveRDS(object, file))
  read <- timed(readRDS(file))
  nodes <- length(object$trees$kind)
  cat(sprintf(paste0("size K=%d N=%d fit_cpu=%.1f object_MB=%.2f trees_MB=%.2f nodes=%d ",
                     "categorical_nodes=%d saveRDS_cpu=%.2f saveRDS_wall=%.2f file_MB=%.2f ",
                     "readRDS_cpu=%.2f peak_MB=%.0f\n"),
              K, N, fit$cpu, as.numeric(utils::object.size(object)) / 2^20,
              as.numeric(utils::object.size(object$trees)) / 2^20, nodes,
              sum(object$trees$kind == 2L), saved$cpu, saved$wall, file.size(file) / 2^20,
              read$cpu, peak_mb()))
  unlink(file)
} else if (mode == "plot") {
  K <- arg(2, 1000L)
  N <- arg(3, 3000L)
  n_draws <- arg(4, 1000L)
  d <- simulate(N, K, 1)
  set.seed(2)
  fit <- quorle(y ~ x | g, data = d,
                control = quorle_control(n_draws = n_draws, progress = FALSE))
  grDevices::pdf(NULL)
  set.seed(3)
  shown <- timed(plot(fit, modifier = "g"))
  grDevices::dev.off()
  cat(sprintf("plot K=%d levels_shown=%d N=%d kept_draws=%d plot_cpu=%.2f plot_wall=%.2f\n",
              K, nrow(shown$value), N, n_draws, shown$cpu, shown$wall))
} else if (mode == "fit") {
  K <- arg(2, 1000L)
  N <- arg(3, 3000L)
  reps <- arg(4, 2L)
  d <- simulate(N, K, 1)
  forms <- list(categorical = y ~ x | g, continuous = y ~ x | z)
  cpu <- list(categorical = numeric(0), continuous = numeric(0))
  # Alternating, so that a spell of load on the shared machine falls on both alike.
  for (r in seq_len(reps)) {
    for (name in names(forms)) {
      set.seed(10 + r)
      t <- timed(quorle(forms[[name]], data = d, control = quiet))
      cpu[[name]] <- c(cpu[[name]], t$cpu)
      cat(sprintf("fit K=%d N=%d rep=%d modifier=%s cpu=%.1f wall=%.1f\n", K, N, r, name, t$cpu,
                  t$wall))
    }
  }
  cat(sprintf("fit K=%d N=%d ratio_of_median_cpu=%.2f\n", K, N,
              stats::median(cpu$categorical) / stats::median(cpu$continuous)))
} else {
  stop("mode must be size, plot or fit")
}
