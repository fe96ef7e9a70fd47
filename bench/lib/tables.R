# Table printers and readers of raw result files, shared by the benchmark suite and the studies.
# Sourced, never run: every function is pure R with no package beyond stats and utils.

# A data frame as a Markdown table on stdout; "|" inside a cell is escaped.
md_table <- function(df) {
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df))) {
    cat("| ", paste(gsub("|", "\\|", unlist(df[i, ]), fixed = TRUE), collapse = " | "), " |\n",
        sep = "")
  }
  cat("\n")
}

# A number with fixed decimals, "n/a" for a missing one.
fmt_fixed <- function(x, digits = 2) {
  ifelse(is.na(x), "n/a", formatC(x, format = "f", digits = digits))
}

# Mean and standard error (sd / sqrt(n)) of the non-missing values; the error is NA for one.
mean_se <- function(x) {
  x <- x[!is.na(x)]
  if (!length(x)) return(c(NA, NA))
  c(mean(x), if (length(x) > 1) stats::sd(x) / sqrt(length(x)) else NA)
}
# "m ± se" with fixed decimals; "-" when there is no mean, the mean alone without an error.
fmt_mean_se <- function(m, se, digits = 3) {
  ifelse(is.na(m), "-", ifelse(is.na(se), formatC(m, digits = digits, format = "f"),
                               sprintf("%.*f ± %.*f", digits, m, digits, se)))
}
# A table cell of replicates: their mean ± its standard error.
cell <- function(x, digits = 3) {
  ms <- mean_se(x)
  fmt_mean_se(ms[1], ms[2], digits)
}

# The lines "key=value key=value ..." that bench/run_one.R prints (lines not starting with
# `prefix` are skipped), as a data frame with numeric columns where the values are numbers.
# Lines written before a field existed have NA there.
read_kv_lines <- function(file, prefix = "package=", text = c("package", "errors", "family")) {
  if (!file.exists(file)) return(NULL)
  lines <- readLines(file)
  lines <- lines[startsWith(lines, prefix)]
  if (!length(lines)) return(NULL)
  rows <- lapply(strsplit(lines, " "), function(fields) {
    kv <- strsplit(fields, "=")
    setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
  })
  keys <- unique(unlist(lapply(rows, names)))
  df <- as.data.frame(do.call(rbind, lapply(rows, function(r) r[keys])), stringsAsFactors = FALSE)
  names(df) <- keys
  num <- setdiff(names(df), text)
  df[num] <- suppressWarnings(lapply(df[num], as.numeric))
  df
}

# A results file of one line per fit, written as `file` while a run appends and committed
# compressed as `file`.gz: both are read (the compressed lines first), so that a resumed run
# skips what either holds. NULL when neither exists.
read_results <- function(file, ...) {
  parts <- Filter(file.exists, c(paste0(file, ".gz"), file))
  if (!length(parts)) return(NULL)
  do.call(rbind, lapply(parts, utils::read.csv, stringsAsFactors = FALSE, ...))
}

# Appends a data frame to a CSV file, writing the header only when the file is new.
append_results <- function(row, file) {
  utils::write.table(row, file, sep = ",", append = file.exists(file),
                     col.names = !file.exists(file), row.names = FALSE)
}
