# Per N: median CPU seconds of each form over the replicates, and QUORLE's ratio to dbarts
# within each replicate (the three fits of a replicate ran back to back), with their range.
#   Rscript bench/studies/2027-01-05-vector-kernels/summarise.R
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
lines <- readLines(file.path(here, "results.txt"))
field <- function(name) sub(paste0(".*\\b", name, "=([^ ]+).*"), "\\1", lines)
d <- data.frame(form = field("form"), N = as.numeric(field("N")), rep = as.integer(field("rep")),
                cpu = as.numeric(field("cpu_seconds")), rmse = as.numeric(field("rmse")),
                ns = as.numeric(field("ns_per_obs_tree")))
for (N in sort(unique(d$N))) {
  s <- d[d$N == N, ]
  w <- reshape(s[c("form", "rep", "cpu")], idvar = "rep", timevar = "form", direction = "wide")
  w <- w[stats::complete.cases(w), ]
  cat(sprintf("N = %g (%d replicates)\n", N, nrow(w)))
  for (f in c("vector", "avx2", "baseline", "dbarts")) {
    x <- s[s$form == f, ]
    cat(sprintf("  %-8s CPU s median %7.2f  (ns per obs per tree %.2f, test RMSE %.3f)\n", f,
                median(x$cpu), median(x$ns), median(x$rmse)))
  }
  ratio <- function(a, b, label) {
    r <- w[[paste0("cpu.", a)]] / w[[paste0("cpu.", b)]]
    if (length(r)) cat(sprintf("  %-19s median %.3f  [%.3f, %.3f]\n", label, median(r), min(r), max(r)))
  }
  ratio("vector", "dbarts", "vector / dbarts")
  ratio("avx2", "dbarts", "avx2 / dbarts")
  ratio("baseline", "dbarts", "baseline / dbarts")
  ratio("baseline", "vector", "baseline / vector")
  ratio("baseline", "avx2", "baseline / avx2")
}
