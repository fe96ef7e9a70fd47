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
