# Why the informed proposal gains little with many trees: at 200 levels in 3 clusters, per-level
# slope RMSE, 95% coverage, the slope trees' acceptance rate (accepted moves per tree and
# iteration) and their splits per tree, by number of trees, with the random and the informed
# (level_mix 0.5) proposal; 3 replicates. Appends to trees.csv, skipping lines already there.
# Usage: Rscript trees_study.R (from the repository root)
lib <- Sys.getenv("QUORLE_STUDY_LIB", ".lib")
suppressMessages(library(QUORLE, lib.loc = lib))
out_file <- "bench/studies/2027-01-05-informed-levels/trees.csv"
done <- if (file.exists(out_file)) read.csv(out_file) else NULL
L <- 200
for (rep in 1:3) for (M in c(1, 5, 50)) for (lp in c("random", "informed")) {
  if (!is.null(done) && any(done$rep == rep & done$M == M & done$method == lp)) next
  set.seed(200300 + rep)
  n <- 6 * L
  g <- factor(sample(seq_len(L), n, replace = TRUE), levels = seq_len(L))
  cluster <- sample(rep_len(1:3, L))
  b <- c(-1, 0, 1)[cluster]
  a <- c(0.5, 0, -0.5)[cluster]
  x <- rnorm(n)
  d <- data.frame(y = a[g] + b[g] * x + rnorm(n), x, g)
  set.seed(rep)
  f <- quorle(y ~ x | g, data = d, control = quorle_control(
    n_trees = M, level_proposal = lp, progress = FALSE, convergence_warning = FALSE))
  co <- predict(f, data.frame(g = factor(seq_len(L), levels = seq_len(L))),
                type = "coefficients")
  est <- co[, "x", "mean"]
  line <- data.frame(rep = rep, M = M, method = lp, rmse = sqrt(mean((est - b)^2)),
                     cover95 = mean(co[, "x", "lower"] <= b & b <= co[, "x", "upper"]),
                     accept = mean(f$acceptance[, "x", ]),
                     splits = mean(f$split_counts[, "g", "x", ]) / M)
  write.table(line, out_file, sep = ",", append = file.exists(out_file),
              col.names = !file.exists(out_file), row.names = FALSE)
}
