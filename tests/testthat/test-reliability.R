# Reliability at the edges of the native core: empty rescaling inputs, level graphs with
# unequal weights, malformed level graphs and level lists, and stored trees whose categorical
# rules cannot route every level.

# ------------------------------------------------------------------------------ rescaling

test_that("rescaling empty inputs keeps their shape, and no coefficient at all is refused", {
  for (d in list(c(0, 5, 3), c(4, 0, 2), c(0, 0, 1))) {
    p <- d[3]
    out <- rescale_draws(array(numeric(0), d), 1, 2, seq_len(p) - 1, rep(1, p))
    expect_identical(dim(out), as.integer(d))
  }
  for (p in c(1, 3)) {
    out <- rescale_mean(matrix(numeric(0), 0, p), 1, 2, seq_len(p) - 1, rep(1, p))
    expect_identical(dim(out), as.integer(c(0, p)))
  }
  expect_error(rescale_draws(array(numeric(0), c(2, 2, 0)), 0, 1, numeric(0), numeric(0)),
               "beta_draws must hold at least one coefficient")
  expect_error(rescale_mean(matrix(numeric(0), 0, 0), 0, 1, numeric(0), numeric(0)),
               "beta_mean must hold at least one coefficient")
})

# ------------------------------------------------------------------------------ level graphs

# The root rules on categorical modifier `v` (0-based) in a set of tree strings, as pairs of
# 0-based level sets.
root_splits <- function(strings, v) {
  lines <- unlist(strsplit(unlist(strings), "\n", fixed = TRUE))
  roots <- grep(sprintf("^1 r 0 1 %d ", v), lines, value = TRUE)
  lapply(strsplit(roots, " ", fixed = TRUE), function(f) {
    bits <- function(mask) {
      digits <- strtoi(strsplit(mask, "")[[1]], 16L)
      which(as.vector(sapply(digits, function(d) bitwAnd(d, c(8, 4, 2, 1)) > 0))) - 1
    }
    list(left = bits(f[7]), right = bits(f[8]))
  })
}

# Is the level set `part` connected by the edges (0-based, one per row) among its own levels?
connected <- function(part, edges) {
  reached <- part[1]
  repeat {
    inside <- edges[, 1] %in% reached | edges[, 2] %in% reached
    grown <- intersect(part, union(reached, c(edges[inside, 1], edges[inside, 2])))
    if (length(grown) == length(reached)) return(length(reached) == length(part))
    reached <- grown
  }
}

test_that("level graphs with very unequal weights give sound splits", {
  # The old walk stopped after 10 K^3 steps; a weak edge between two strong ones keeps it from
  # the tree far longer. Each graph is connected with positive finite weights, so every fit
  # must run, and each split at a root must cut the graph into two connected pieces.
  path <- function(w) cbind(seq_along(w) - 1, seq_along(w), w)
  graphs <- list(weak_middle_edge = path(c(1, 1, 0.01, 1)),
                 weak_ends = path(c(1e-3, 1, 1, 1, 1, 1e-3)),
                 strong_triangle_weak_tail = rbind(c(0, 1, 50), c(1, 2, 50), c(2, 0, 50),
                                                   c(2, 3, 0.02), c(3, 4, 0.02)))
  for (name in names(graphs)) {
    edges <- graphs[[name]]
    K <- max(edges[, 1:2]) + 1
    set.seed(31)
    n_obs <- 60
    Zk <- matrix(sample(0:(K - 1), n_obs, replace = TRUE), n_obs, 1)
    X <- cbind(1, rnorm(n_obs))
    Y <- X[, 2] * (Zk[, 1] >= K / 2) + rnorm(n_obs, sd = 0.3)
    args <- fit_args(Y, X, Zk = Zk, cat_levels = list(0:(K - 1)), edge_mat_list = list(edges),
                     graph_split = TRUE, M = 10L, nd = 40L, burn = 40L)
    set.seed(32)
    fit <- call_ind_fit(args)
    splits <- root_splits(fit$trees, 0)
    expect_gt(length(splits), 0, label = name)
    for (s in splits) {
      expect_setequal(c(s$left, s$right), 0:(K - 1))
      expect_true(connected(s$left, edges) && connected(s$right, edges), label = name)
    }
  }
})

test_that("malformed level graphs and level lists stop the fit with a message", {
  set.seed(33)
  n_obs <- 30
  Zk <- matrix(sample(0:3, n_obs, replace = TRUE), n_obs, 1)
  X <- cbind(1, rnorm(n_obs))
  Y <- rnorm(n_obs)
  base <- function(...) fit_args(Y, X, Zk = Zk, cat_levels = list(0:3), graph_split = TRUE,
                                 M = 3L, nd = 5L, burn = 5L, ...)
  with_weight <- function(w) list(cbind(0:2, 1:3, c(1, w, 1)))
  cases <- list(
    list(base(edge_mat_list = with_weight(0)), "edge weights must be positive finite numbers, but edge 2 has weight 0"),
    list(base(edge_mat_list = with_weight(-1)), "edge 2 has weight -1"),
    list(base(edge_mat_list = with_weight(Inf)), "edge 2 has weight inf"),
    list(base(edge_mat_list = with_weight(NaN)), "edge 2 has weight nan"),
    list(base(edge_mat_list = with_weight(NA)), "edge 2 has weight NA"),
    list(fit_args(Y, X, Zk = Zk, cat_levels = list(c(0L, 1L, 1L, 2L, 3L)), M = 3L, nd = 5L,
                  burn = 5L),
         "cat_levels_list\\[\\[1\\]\\] lists level code 1 more than once"))
  for (case in cases) {
    expect_error(call_ind_fit(case[[1]]), case[[2]])
  }
})

# ------------------------------------------------------------------------------ stored trees

# One observation per level 0 .. 6 of one categorical modifier.
seven_levels <- matrix(0:6, 7, 1)

test_that("stored categorical rules that cannot route a level are refused", {
  leaves <- "2 m 1 \n3 m 2 \n"
  below_root <- function(root, node2) paste0(root, node2, "3 m 3 \n4 m 1 \n5 m 2 \n")
  # K = 7: level 4i + k is bit k (from the left) of digit i.
  cases <- list(
    list("a level in both sets", paste0("1 r 0 1 0 7 ca 02 \n", leaves),
         "level 6 is in both level sets"),
    list("levels in neither set at the root", paste0("1 r 0 1 0 7 c0 02 \n", leaves),
         "its level sets hold 3 levels, but K = 7"),
    list("a side without levels", paste0("1 r 0 1 0 7 fe 00 \n", leaves),
         "it sends no level right"),
    list("K too small for a split", paste0("1 r 0 1 0 1 8 4 \n", leaves),
         "a split needs at least 2 levels"),
    list("a level that reaches node 2 in neither set",
         below_root("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 7 80 40 \n"),
         "level 2 can reach this node but is in neither level set"),
    list("a level that is no level of the modifier",
         below_root("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 7 80 61 \n"),
         "level 7 is not one of the levels"),
    list("two level counts for one modifier",
         below_root("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 6 80 60 \n"),
         "K = 6, but other rules on this modifier have K = 7"))
  for (case in cases) {
    expect_error(call_predict(list(list(case[[2]])), 1, 1, Zk = seven_levels), case[[3]],
                 label = case[[1]])
  }
  # What a sampler writes below a root: the levels left open (node 2 splits {0, 1, 2}), or,
  # when a single level is left open, all of them (node 2 of the second tree).
  accepted <- c(below_root("1 r 0 1 0 7 e0 1e \n", "2 r 0 1 0 7 80 60 \n"),
                below_root("1 r 0 1 0 7 80 7e \n", "2 r 0 1 0 7 e0 1e \n"))
  for (text in accepted) {
    expect_false(anyNA(call_predict(list(list(text)), 1, 1, Zk = seven_levels)))
  }
})

test_that("the trees of one prediction must agree on the levels of each modifier", {
  tree_of <- function(root) paste0(root, "2 m 1 \n3 m 2 \n")
  draws <- list(list(tree_of("1 r 0 1 0 7 e0 1e \n")),
                list(tree_of("1 r 0 1 0 7 e0 1f \n")))  # level 7 appears
  expect_error(call_predict(draws, 1, 1, Zk = seven_levels),
               "level 7 is not one of the levels that other rules on this modifier split")
  draws[[2]] <- list(tree_of("1 r 0 1 0 6 e0 1c \n"))
  expect_error(call_predict(draws, 1, 1, Zk = seven_levels),
               "K = 6, but other rules on this modifier have K = 7")
})

test_that("every tree a fit writes is read back and predicts the fit's own draws", {
  # Many categorical rules at every depth: two categorical modifiers, one with non-contiguous
  # level codes and one along a path graph, and random combinations.
  set.seed(34)
  n_obs <- 300
  d <- simulate_vc(n_obs)
  Zk <- cbind(c(0L, 2L, 3L, 5L)[d$Zk[, 1] + 1], sample(0:8, n_obs, replace = TRUE))
  Y <- d$Y + ifelse(Zk[, 2] %% 3 == 0, 1.5, -1) * d$X[, 2] + (Zk[, 1] == 3)
  args <- fit_args(Y, d$X, d$Zc, Zk, cat_levels = list(c(0L, 2L, 3L, 5L), 0:8),
                   edge_mat_list = list(matrix(0, 0, 3), cbind(0:7, 1:8)),
                   graph_split = c(FALSE, TRUE), rc_split = TRUE, prob_rc = 0.1, M = 15L,
                   nd = 40L, burn = 60L)
  for (errors in c("independent", "compound_symmetry")) {
    set.seed(35)
    fit <- if (errors == "independent") call_ind_fit(args) else call_cs_fit(args, 0.3)
    lines <- unlist(strsplit(unlist(fit$trees), "\n", fixed = TRUE))
    deep_categorical <- grepl("^([4-9]|[1-9][0-9]+) r 0 1 ", lines)
    expect_gt(sum(deep_categorical), 20, label = errors)
    beta <- call_predict(fit$trees, 3, 15, d$Zc, Zk)
    expect_equal(beta, fit$beta_train, tolerance = 1e-12, label = errors)
  }
})

# ------------------------------------------------------------------------------ long level graphs

test_that("a path over 20,000 levels fits in its own R process without overflowing the stack", {
  # A recursive search over the level graph nests one call per level and overflows the C
  # stack, which kills R itself; the fit runs in a child process so that such a regression
  # fails this test instead of taking the test run down.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressPackageStartupMessages(library(QUORLE))",
    "K <- 20000; lev <- sprintf('L%07d', 1:K); set.seed(1)",
    "g <- factor(sample(lev, 2000, TRUE), levels = lev)",
    "y <- (as.integer(g) > K / 2) + rnorm(2000, sd = 0.3)",
    "fit <- quorle(y ~ 1 | g, data = data.frame(y, g),",
    "              graphs = list(g = data.frame(from = lev[-K], to = lev[-1])),",
    "              control = quorle_control(n_trees = 2, n_draws = 2, n_burn = 2,",
    "                                       convergence_warning = FALSE))",
    "stopifnot(all(is.finite(fitted(fit))), sum(fit$split_counts) > 0)",
    "cat('fit done\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- suppressWarnings(system2(rscript, c("--vanilla", script), stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_identical(attr(out, "status"), NULL, info = paste(out, collapse = "\n"))
  expect_true("fit done" %in% out, info = paste(out, collapse = "\n"))
})

test_that("weak edges on a path cost no time, and weak cuts of cycles are refused", {
  # Five levels a - e. On the path, the weak edge is a bridge that every spanning tree holds,
  # so no walk has to cross it, at any weight. On the cycle, the two weak edges b - c and d - e
  # cut it in two: the walks would slow down in proportion to the weight ratio, which is
  # accepted up to 1000 and refused beyond with the range that works.
  set.seed(51)
  lv <- letters[1:5]
  df <- data.frame(x = rnorm(100), g = factor(sample(lv, 100, TRUE), levels = lv))
  df$y <- df$x * (df$g %in% c("a", "b")) + rnorm(100, sd = 0.3)
  path <- function(w) data.frame(from = lv[1:4], to = lv[2:5], w = c(1, w, 1, 1))
  cycle <- function(w) data.frame(from = lv, to = lv[c(2:5, 1)], w = c(1, w, 1, w, 1))
  fit_with <- function(graph) {
    quorle(y ~ x | g, data = df, graphs = list(g = graph), control = tiny_control())
  }
  for (w in c(1e-5, 1e-12)) {
    fit <- fit_with(path(w))
    expect_gt(sum(fit$split_counts), 0, label = paste("path, weak weight", w))
  }
  expect_s3_class(fit_with(cycle(1e-3)), "quorle")
  expect_error(fit_with(cycle(1e-4)),
               paste("the level graph of categorical modifier 1 joins the levels coded 1 and 2",
                     "(0-based) with weight 0.0001"),
               fixed = TRUE)
  expect_error(fit_with(cycle(1e-4)), "must have weights within a factor of 1000 of each other",
               fixed = TRUE)
})

# ------------------------------------------------------------------------------ size products

test_that("result sizes whose products overflow or exceed R's vector limit are refused", {
  # A table of 16,384 one-leaf coefficients predicted at 2^30 observations without modifiers:
  # with 2^20 draws the element count is 2^64, which wraps to 0 in 64-bit arithmetic (and the
  # writes would run past an empty vector); with 2^10 draws it is 2^54, above R's limit.
  p <- 2^14
  table <- list(p = as.integer(p), M = 1L, n_draws = 1L, n_cont = 0L, n_levels = integer(0),
                tree_nodes = rep(1L, p), kind = rep(0L, p), var = rep(-1L, p),
                value = rep(0, p), n_side = rep(0L, p), n_left = rep(0L, p),
                levels = integer(0), rc_var = integer(0), rc_weight = numeric(0))
  none_cont <- matrix(0, 0, 2^30)
  none_cat <- matrix(0L, 0, 2^30)
  for (n_draws in c(2^20, 2^10)) {
    expect_error(.Call("_QUORLE_predict_tree_table", table, none_cont, none_cat,
                       rep(1L, n_draws), PACKAGE = "QUORLE"),
                 sprintf(paste0("the predicted coefficients (draws x observations x ",
                                "coefficients) would need %d x 1073741824 x 16384 elements, ",
                                "more than an R vector can hold"), n_draws), fixed = TRUE)
  }
  # The registered prediction routine sizes its result the same way: 2^12 draws x 2^21
  # observations x (2^31 - 1) coefficients.
  trees <- rep(list(list()), 2^12)
  expect_error(call_predict(trees, .Machine$integer.max, 1, Zc = matrix(0, 2^21, 1)),
               "would need 4096 x 2097152 x 2147483647 elements, more than an R vector can hold",
               fixed = TRUE)
  # R carries on, and small sizes still work.
  expect_identical(dim(.Call("_QUORLE_predict_tree_table", table, matrix(0, 0, 3),
                             matrix(0L, 0, 3), 1L, PACKAGE = "QUORLE")), c(1L, 3L, 16384L))
})

test_that("a tampered level count in a saved fit's trees is refused at once", {
  set.seed(52)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control())
  expect_gt(sum(fit$trees$kind == 2L), 0)
  # A count within the same number of 32-level words is caught by the widest rule; a count that
  # needs more words than the level sets hold, by the words.
  expected <- c(sprintf("the level counts of \"n_levels\" take %.0f",
                        length(fit$trees$set_bits) +
                          2 * sum(fit$trees$set_var == 0L) * (2^26 - 1)),
                "\"n_levels\" gives categorical modifier 1 4 levels, but its rules split 3")
  for (k in 1:2) {
    tampered <- fit
    tampered$trees$n_levels[1] <- c(.Machine$integer.max, 4L)[k]
    expect_error(predict(tampered, df[1:3, ]), expected[k], fixed = TRUE)
  }
  expect_identical(predict(fit, df[1:3, ]), predict(fit, df[1:3, ]))
})

# ------------------------------------------------------------------------------ native entries

test_that("the registered prediction routine refuses NA and unknown level codes", {
  # Seven levels 0..6 split at the root of a one-tree ensemble.
  tree <- list(list("1 r 0 1 0 7 e0 1e \n2 m 1 \n3 m 2 \n"))
  cases <- list(
    list(c(0L, NA), "observation 2 has level code NA for categorical modifier 1"),
    list(c(-1L, 2L), "observation 1 has level code -1 for categorical modifier 1"),
    list(c(3L, 7L), paste("observation 2 has level code 7 for categorical modifier 1, which is",
                          "not one of the 7 levels that the stored trees split")))
  for (case in cases) {
    expect_error(call_predict(tree, 1, 1, Zk = matrix(case[[1]], ncol = 1)), case[[2]],
                 fixed = TRUE)
  }
  expect_identical(as.vector(call_predict(tree, 1, 1, Zk = matrix(c(0L, 6L), ncol = 1))), c(1, 2))
})

test_that("the settings-list fit refuses what the R interface screens out", {
  set.seed(53)
  n_obs <- 40
  Zc <- matrix(runif(n_obs, -1, 1), n_obs, 1)
  Zk <- matrix(sample(0:3, n_obs, replace = TRUE), n_obs, 1)
  X <- cbind(1, rnorm(n_obs))
  base <- function(...) {
    fit_args(rnorm(n_obs), X, Zc, Zk, cat_levels = list(0:3), graph_split = TRUE,
             edge_mat_list = list(cbind(0:2, 1:3)), M = 3L, nd = 5L, burn = 5L, ...)
  }
  cases <- list(
    list(base(edge_mat_list = list(cbind(c(0, 1, 2), c(1, 2, 9)))),
         "edge 3 of the level graph of categorical modifier 1 names level 9, which is not one of"),
    list(base(unif_cuts = FALSE, cutpoints_list = list(c(-0.5, NaN, 0.5))),
         "cutpoints_list[[1]] holds cutpoint 2, which is not a finite number"),
    list(base(Z_cont_train = t(replace(Zc, 7, -Inf))),
         "Z_cont: observation 7 has the value -inf for continuous modifier 1"),
    list(base(X_test = t(X[1:3, ]), Z_cont_test = t(replace(Zc[1:3, , drop = FALSE], 2, NaN)),
              Z_cat_test = t(Zk[1:3, , drop = FALSE])),
         "Z_cont_test: observation 2 has the value nan for continuous modifier 1"))
  for (case in cases) {
    expect_error(call_fit_entry(case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(call_fit_entry(base(), extra = list(graph_walk = "fast")),
               "settings$trees$graph_walk must be one of \"whole_graph\", \"between_bridges\"", fixed = TRUE)
})

test_that("fit weights far apart are refused with the reason, and accepted ones fit quietly", {
  set.seed(54)
  df <- api_data(60)
  heavy <- function(w) replace(rep(1, 60), 7, w)
  expect_error(quorle(y ~ x1 + x2 | z, data = df, weights = heavy(1e30), control = tiny_control()),
               paste("The largest weight (1e+30, row 7) is 1e+30 times the smallest (1, row 1);",
                     "weights must lie within a factor of 1e+10 of each other"), fixed = TRUE)
  # At the limit the linear algebra keeps its precision: no "system is singular" warnings.
  printed <- capture.output(
    fit <- quorle(y ~ x1 + x2 | z, data = df, weights = heavy(1e10), control = tiny_control()),
    type = "message")
  expect_false(any(grepl("singular", printed)))
  expect_true(all(is.finite(fitted(fit))))
})
