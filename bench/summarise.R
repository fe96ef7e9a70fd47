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
  # Lines written before a field existed lack it (seed=, for example: those used seed 1).
  keys <- unique(unlist(lapply(rows, names)))
  df <- as.data.frame(do.call(rbind, lapply(rows, function(r) r[keys])), stringsAsFactors = FALSE)
  names(df) <- keys
  if ("seed" %in% keys) df$seed[is.na(df$seed)] <- "1"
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
    data.frame(N = format(d$N, scientific = FALSE), package = d$package,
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
    ratio <- function(peer) {
      t <- d$sec_per_iter[d$package == peer]
      if (length(t)) sprintf("%.2f", q$sec_per_iter / t) else "not run"
    }
    data.frame(N = format(q$N, scientific = FALSE), `QUORLE / dbarts` = ratio("dbarts"),
               `QUORLE / BART` = ratio("BART"), check.names = FALSE)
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
    # Each setting ran several times (and the base setting in every series): take the median.
    d <- aggregate(sec_per_iter ~ v, data = data.frame(v = d[[var]], sec_per_iter = d$sec_per_iter),
                   FUN = median)
    names(d)[1] <- var
    if (nrow(d) < 2) next
    slope <- unname(coef(lm(log(d$sec_per_iter) ~ log(d[[var]])))[2])
    cat(sprintf("%s: %s -> slope %.2f\n\n", var,
                paste(sprintf("%s=%g: %.4f s", var, d[[var]], d$sec_per_iter), collapse = ", "),
                slope))
  }
  cat("Peak memory of the fit (MB above the R process before the fit) against the data:\n\n")
  mem <- aggregate(cbind(fit_mb, data_mb) ~ N + M + p + R, data = scaling, FUN = max)
  md_table(data.frame(N = mem$N, M = mem$M, p = mem$p, R = mem$R,
                      `fit MB` = sprintf("%.1f", mem$fit_mb),
                      `data MB` = sprintf("%.2f", mem$data_mb), check.names = FALSE))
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

seeds <- read_runs("bench/results/seeds.txt")
if (!is.null(seeds)) {
  cat("## Accuracy over further seeds (plain BART problems)\n\n")
  md_table(data.frame(N = format(seeds$N, scientific = FALSE), package = seeds$package, seed = seeds$seed,
                      `s/iter` = sprintf("%.4f", seeds$sec_per_iter),
                      RMSE = sprintf("%.4f", seeds$rmse), check.names = FALSE))
}
