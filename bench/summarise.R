# Tables from the raw benchmark lines in bench/results (written by bench/run.sh).
read_runs <- function(file) {
  if (!file.exists(file)) return(NULL)
  lines <- readLines(file)
  lines <- lines[grepl("^package=", lines)]
  if (!length(lines)) return(NULL)
  rows <- lapply(strsplit(lines, " "), function(fields) {
    kv <- strsplit(fields, "=")
    setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
  })
  df <- as.data.frame(do.call(rbind, rows), stringsAsFactors = FALSE)
  num <- setdiff(names(df), c("package", "errors"))
  df[num] <- suppressWarnings(lapply(df[num], as.numeric))
  df$ns_per_obs_tree <- 1e9 * df$sec_per_iter / (df$M * df$N * df$p)
  df
}

md_table <- function(df) {
  out <- c(paste0("| ", paste(names(df), collapse = " | "), " |"),
           paste0("|", paste(rep("---", ncol(df)), collapse = "|"), "|"))
  for (i in seq_len(nrow(df))) out <- c(out, paste0("| ", paste(df[i, ], collapse = " | "), " |"))
  cat(out, sep = "\n")
  cat("\n")
}

peers <- read_runs("bench/results/peers.txt")
if (!is.null(peers)) {
  cat("## (a) Plain BART problems: QUORLE (intercept-only X) against dbarts and BART\n\n")
  tab <- do.call(rbind, lapply(split(peers, peers$N), function(d) {
    q <- d[d$package == "quorle", ]
    others <- d[d$package != "quorle", ]
    fastest <- if (nrow(others)) min(others$sec_per_iter) else NA
    data.frame(N = d$N, package = d$package,
               `s/iter` = sprintf("%.4f", d$sec_per_iter),
               `ns/(obs*tree)` = sprintf("%.1f", d$ns_per_obs_tree),
               `peak MB` = sprintf("%.0f", d$peak_mb), `fit MB` = sprintf("%.0f", d$fit_mb),
               `data MB` = sprintf("%.1f", d$data_mb), RMSE = sprintf("%.3f", d$rmse),
               `time / QUORLE` = sprintf("%.2f", d$sec_per_iter / q$sec_per_iter),
               check.names = FALSE)
  }))
  md_table(tab)
  ratios <- do.call(rbind, lapply(split(peers, peers$N), function(d) {
    q <- d[d$package == "quorle", ]
    data.frame(N = q$N, `QUORLE / dbarts` = sprintf("%.2f", q$sec_per_iter / d$sec_per_iter[d$package == "dbarts"]),
               `QUORLE / BART` = sprintf("%.2f", q$sec_per_iter / d$sec_per_iter[d$package == "BART"]),
               check.names = FALSE)
  }))
  cat("Time ratios (below 1: QUORLE faster):\n\n")
  md_table(ratios)
}

scaling <- read_runs("bench/results/scaling.txt")
if (!is.null(scaling)) {
  cat("## (b) Scaling of QUORLE (seconds per iteration; log-log slope)\n\n")
  base <- list(N = 10000, M = 50, p = 1, R = 10)
  for (var in c("N", "M", "p", "R")) {
    others <- setdiff(names(base), var)
    keep <- Reduce(`&`, lapply(others, function(o) scaling[[o]] == base[[o]]))
    d <- scaling[keep, ]
    d <- d[order(d[[var]]), ]
    d <- d[!duplicated(d[[var]]), ]
    if (nrow(d) < 2) next
    slope <- unname(coef(lm(log(d$sec_per_iter) ~ log(d[[var]])))[2])
    cat(sprintf("%s: %s -> slope %.2f\n\n", var,
                paste(sprintf("%s=%g: %.4f s", var, d[[var]], d$sec_per_iter), collapse = ", "),
                slope))
  }
  cat("Peak memory of the fit (MB above the R process before the fit) against the data:\n\n")
  md_table(data.frame(N = scaling$N, M = scaling$M, p = scaling$p, R = scaling$R,
                      `fit MB` = sprintf("%.1f", scaling$fit_mb),
                      `data MB` = sprintf("%.2f", scaling$data_mb), check.names = FALSE))
}

errors <- read_runs("bench/results/errors.txt")
if (!is.null(errors)) {
  cat("## (b) Compound symmetry against independent errors (p = 2, M = 50, subjects of 5)\n\n")
  tab <- do.call(rbind, lapply(split(errors, errors$N), function(d) {
    ind <- d$sec_per_iter[d$errors == "independent"]
    cs <- d$sec_per_iter[d$errors == "compound_symmetry"]
    data.frame(N = d$N[1], `independent s/iter` = sprintf("%.4f", ind),
               `compound symmetry s/iter` = sprintf("%.4f", cs),
               ratio = sprintf("%.2f", cs / ind), check.names = FALSE)
  }))
  md_table(tab)
}
