# Tables from the raw benchmark lines in bench/results (written by bench/run.sh; BENCH_OUT names
# another folder, as a quick run writes), and each target of the benchmark checked against them.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "lib", "tables.R"))
results <- Sys.getenv("BENCH_OUT", "bench/results")

read_runs <- function(name) {
  df <- read_kv_lines(file.path(results, name))
  if (is.null(df)) return(NULL)
  # Lines written before the seed was a field used seed 1.
  if ("seed" %in% names(df)) df$seed[is.na(df$seed)] <- 1
  df$ns_per_obs_tree <- 1e9 * df$sec_per_iter / (df$M * df$N * df$p)
  if ("cpu_seconds" %in% names(df))
    df$cpu_ns <- 1e9 * df$cpu_seconds / (df$iterations * df$M * df$N * df$p)
  df
}

# Median of a column over the repeated runs of each setting.
med <- function(d, column) if (nrow(d)) stats::median(d[[column]]) else NA
fmt <- fmt_fixed
verdict <- function(ok) ifelse(is.na(ok), "not measured", ifelse(ok, "met", "missed"))

targets <- list()
add_target <- function(what, value, goal, ok) {
  targets[[length(targets) + 1]] <<- data.frame(target = what, measured = value, goal = goal,
                                                result = verdict(ok), check.names = FALSE)
}

if (file.exists(file.path(results, "machine.txt"))) {
  cat("## Machine\n\n")
  cat(paste0("- ", readLines(file.path(results, "machine.txt"))), sep = "\n")
  cat("\n")
}

peers <- read_runs("peers.txt")
if (!is.null(peers)) {
  cat("## (a) Plain BART problems (p = 1, M = 200): QUORLE, dbarts, stochtree (MCMC), floor\n\n")
  cat("Medians over the alternating runs; time is wall-clock for the whole fit (data",
      "preparation included), cpu the process's CPU time; the floor kernel has no RMSE.\n\n")
  rows <- list()
  for (N in sort(unique(peers$N))) {
    d <- peers[peers$N == N, ]
    q <- d[d$package == "quorle", ]
    for (pkg in unique(d$package)) {
      e <- d[d$package == pkg, ]
      rows[[length(rows) + 1]] <- data.frame(
        N = format(N, scientific = FALSE), package = pkg, runs = nrow(e),
        `s/iter` = fmt(med(e, "sec_per_iter"), 4), `ns/(obs*tree)` = fmt(med(e, "ns_per_obs_tree")),
        `cpu ns/(obs*tree)` = fmt(if ("cpu_ns" %in% names(e)) med(e, "cpu_ns") else NA),
        `fit MB` = fmt(med(e, "fit_mb"), 0), RMSE = fmt(med(e, "rmse"), 3),
        `time / QUORLE` = fmt(med(e, "sec_per_iter") / med(q, "sec_per_iter")),
        check.names = FALSE)
    }
    ratio <- function(pkg) med(q, "sec_per_iter") / med(d[d$package == pkg, ], "sec_per_iter")
    dbarts_ratio <- ratio("dbarts")
    stoch_ratio <- ratio("stochtree")
    floor_ratio <- med(q, "ns_per_obs_tree") / med(d[d$package == "floor", ], "ns_per_obs_tree")
    n_txt <- format(N, big.mark = ",", scientific = FALSE)
    add_target(paste0("time / dbarts at N = ", n_txt), fmt(dbarts_ratio), "<= 0.60",
               dbarts_ratio <= 0.6)
    add_target(paste0("time / stochtree MCMC at N = ", n_txt), fmt(stoch_ratio), "<= 0.25",
               stoch_ratio <= 0.25)
    add_target(paste0("ns/(obs*tree) / floor at N = ", n_txt), fmt(floor_ratio), "<= 1.5",
               floor_ratio <= 1.5)
    rmse <- vapply(c("quorle", "dbarts", "stochtree"),
                   function(pkg) med(d[d$package == pkg, ], "rmse"), 0)
    add_target(paste0("test RMSE at N = ", n_txt, " (QUORLE, dbarts, stochtree)"),
               paste(fmt(rmse, 3), collapse = ", "), "equal within seed noise", NA)
  }
  md_table(do.call(rbind, rows))
}

slope_of <- function(x, y) unname(coef(lm(log(y) ~ log(x)))[2])

# The cost of one more iteration: each size runs at two iteration counts, and the difference of
# their CPU times over the difference of the counts leaves out what does not repeat (reading
# and standardising the data, set-up, assembling the result, diagnostics), which at a few
# iterations of a large N would otherwise dominate. Older result files with one count per size
# fall back to the time per iteration.
marginal_cost <- function(d, var) {
  out <- do.call(rbind, lapply(split(d, d[[var]]), function(g) {
    its <- sort(unique(g$iterations))
    cpu <- if ("cpu_seconds" %in% names(g)) g$cpu_seconds else g$seconds
    if (length(its) < 2) {
      return(data.frame(v = g[[var]][1], per_iter = median(cpu / g$iterations), its = its[1]))
    }
    short <- median(cpu[g$iterations == its[1]])
    long <- median(cpu[g$iterations == its[length(its)]])
    data.frame(v = g[[var]][1], per_iter = (long - short) / (its[length(its)] - its[1]),
               its = sprintf("%g-%g", its[1], its[length(its)]))
  }))
  out[order(out$v), ]
}

scaling <- read_runs("scaling.txt")
if (!is.null(scaling)) {
  cat("## (b) Scaling (CPU seconds per additional iteration, log-log slope)\n\n")
  for (var in c("N", "M")) {
    fixed <- if (var == "N") scaling$M == 50 else scaling$N == 10000
    d <- scaling[fixed & scaling$p == 1, ]
    if (length(unique(d[[var]])) < 2) next
    d <- marginal_cost(d, var)
    slope <- slope_of(d$v, d$per_iter)
    cat(sprintf("%s: %s -> slope %.2f\n\n", var,
                paste(sprintf("%s=%g: %.4f s (%s its)", var, d$v, d$per_iter, d$its),
                      collapse = ", "), slope))
    add_target(paste("log-log slope in", var), fmt(slope), "1 +- 0.1", abs(slope - 1) <= 0.1)
  }
}

covariates <- read_runs("covariates.txt")
if (!is.null(covariates)) {
  cat("## (b) A covariate against the intercept (N = 10,000, M = 50 per coefficient)\n\n")
  per <- vapply(c(1, 2), function(p) med(covariates[covariates$p == p, ], "ns_per_obs_tree"), 0)
  md_table(data.frame(p = c(1, 2), `ns/(obs*tree)` = fmt(per), check.names = FALSE))
  add_target("per-tree cost, p = 2 / p = 1", fmt(per[2] / per[1]), "<= 1.3", per[2] / per[1] <= 1.3)
}

errors <- read_runs("errors.txt")
if (!is.null(errors)) {
  cat("## (b) Compound symmetry against independent errors (p = 2, M = 50)\n\n")
  # Lines written before subject sizes varied had subjects of 5.
  if (is.null(errors$subject_size)) errors$subject_size <- 5
  errors$subject_size[is.na(errors$subject_size)] <- 5
  if (is.null(errors$cpu_seconds)) errors$cpu_seconds <- NA
  errors$cpu_per_iter <- errors$cpu_seconds / errors$iterations
  tab <- do.call(rbind, lapply(split(errors, errors$N), function(d) {
    ind_d <- d[d$errors == "independent", ]
    ind <- med(ind_d, "sec_per_iter")
    ind_cpu <- med(ind_d, "cpu_per_iter")
    cs_d <- d[d$errors == "compound_symmetry", ]
    do.call(rbind, lapply(split(cs_d, cs_d$subject_size), function(c) {
      cs <- med(c, "sec_per_iter")
      cs_cpu <- med(c, "cpu_per_iter")
      goal <- if (c$subject_size[1] >= 50) 2 else 1.5
      add_target(paste0("compound symmetry / independent at N = ",
                        format(d$N[1], big.mark = ",", scientific = FALSE), ", subjects of ",
                        c$subject_size[1], " (CPU)"),
                 fmt(cs_cpu / ind_cpu), paste("<=", goal), cs_cpu / ind_cpu <= goal)
      data.frame(N = d$N[1], `subject size` = c$subject_size[1],
                 `independent s/iter` = fmt(ind, 4), `compound symmetry s/iter` = fmt(cs, 4),
                 ratio = fmt(cs / ind), `independent cpu/iter` = fmt(ind_cpu, 4),
                 `compound symmetry cpu/iter` = fmt(cs_cpu, 4), `cpu ratio` = fmt(cs_cpu / ind_cpu),
                 check.names = FALSE)
    }))
  }))
  md_table(tab)
}

memory <- read_runs("memory.txt")
if (!is.null(memory)) {
  cat("## (b) Memory (MB; fit = peak minus the R process before the fit; nothing kept)\n\n")
  md_table(data.frame(N = format(memory$N, scientific = FALSE), M = memory$M, p = memory$p,
                      `data MB` = fmt(memory$data_mb, 1), `fit MB` = fmt(memory$fit_mb, 1),
                      `2 x data + 20 MB` = fmt(2 * memory$data_mb + 20, 1),
                      `process peak MB` = fmt(memory$peak_mb, 0), check.names = FALSE))
  for (k in seq_len(nrow(memory))) {
    m <- memory[k, ]
    if (m$N == 1e5 && m$M == 200)
      add_target("fit memory at N = 100,000, M = 200 (MB)", fmt(m$fit_mb, 0),
                 paste0("<= 2 x data + 20 = ", fmt(2 * m$data_mb + 20, 0)),
                 m$fit_mb <= 2 * m$data_mb + 20)
    if (m$N == 1e6 && m$M == 200)
      add_target("process peak at N = 1,000,000, M = 200 (MB)", fmt(m$peak_mb, 0), "< 1024",
                 m$peak_mb < 1024)
  }
}

seeds <- read_runs("seeds.txt")
if (!is.null(seeds)) {
  cat("## Accuracy over further seeds (plain BART problems)\n\n")
  md_table(data.frame(N = format(seeds$N, scientific = FALSE), package = seeds$package,
                      seed = seeds$seed, `s/iter` = fmt(seeds$sec_per_iter, 4),
                      RMSE = fmt(seeds$rmse, 4), check.names = FALSE))
}

if (length(targets)) {
  cat("## Targets\n\n")
  md_table(do.call(rbind, targets))
}
