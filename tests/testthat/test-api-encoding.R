# What the native routines receive: modifiers coded to [-1, 1] and 0-based level codes, level
# graphs as edge matrices, user cutpoints, the standardised design and subject indices.

encode <- function(columns, ...) {
  info <- QUORLE:::describe_modifiers(columns, ...)
  list(info = info, codes = QUORLE:::encode_modifiers(info, columns))
}

test_that("categorical modifiers get 0-based codes in level order, keeping unused levels", {
  cases <- list(
    factor = list(x = factor(c("lo", "hi", "mid", "hi"), levels = c("lo", "mid", "hi", "none")),
                  levels = c("lo", "mid", "hi", "none"), codes = c(0L, 2L, 1L, 2L)),
    character = list(x = c("b", "c", "a", "b"), levels = c("a", "b", "c"),
                     codes = c(1L, 2L, 0L, 1L)),
    logical = list(x = c(TRUE, FALSE, TRUE, TRUE), levels = c("FALSE", "TRUE"),
                   codes = c(1L, 0L, 1L, 1L)),
    # A logical modifier always has both levels, even when the data show only one.
    logical_one_value = list(x = c(TRUE, TRUE, TRUE, TRUE), levels = c("FALSE", "TRUE"),
                             codes = c(1L, 1L, 1L, 1L)))
  for (name in names(cases)) {
    case <- cases[[name]]
    e <- encode(list(m = case$x))
    expect_identical(e$info$m$type, "categorical", label = name)
    expect_identical(e$info$m$levels, case$levels, label = name)
    expect_identical(unname(e$codes$Z_cat), matrix(case$codes, nrow = 1), label = name)
    sets <- QUORLE:::split_sets(e$info)
    expect_identical(sets$cat_levels_list, list(seq_along(case$levels) - 1L), label = name)
    expect_identical(sets$graph_split, FALSE, label = name)
  }
})

test_that("continuous modifiers map min to -1 and max to 1, and new data reuse the transform", {
  x <- c(2, 10, 6, 4)
  e <- encode(list(z = x))
  expect_identical(unname(e$codes$Z_cont), matrix(c(-1, 1, 0, -0.5), nrow = 1))
  expect_identical(e$codes$Z_cat, matrix(0L, 1, 1))
  expect_identical(unlist(e$info$z[c("min", "max")]), c(min = 2, max = 10))
  # New values are placed with the training range, not their own: outside it they leave
  # [-1, 1], and one new value alone is coded as it would be among the training data.
  new <- QUORLE:::encode_modifiers(e$info, list(z = c(0, 12, 6)))
  expect_identical(unname(new$Z_cont), matrix(c(-1.5, 1.5, 0), nrow = 1))
  expect_identical(unname(QUORLE:::encode_modifiers(e$info, list(z = 4))$Z_cont),
                   matrix(-0.5, 1, 1))
})

test_that("the native layout puts continuous modifiers first, one row per modifier", {
  columns <- list(g = factor(c("a", "b", "a")), z1 = c(0, 1, 0.5), h = c("u", "v", "v"),
                  z2 = c(5, 3, 1))
  e <- encode(columns)
  expect_identical(unname(e$codes$Z_cont), rbind(c(-1, 1, 0), c(1, 0, -1)))
  expect_identical(unname(e$codes$Z_cat), rbind(c(0L, 1L, 0L), c(0L, 1L, 1L)))
  one_row <- QUORLE:::encode_modifiers(e$info, lapply(columns, `[`, 2))
  expect_identical(unname(one_row$Z_cont), matrix(c(1, 0), 2, 1))
  expect_identical(unname(one_row$Z_cat), matrix(c(1L, 1L), 2, 1))
})

test_that("new data with a level the fit does not know stop with the modifier named", {
  e <- encode(list(g = factor(c("a", "b", "a")), h = c("u", "v", "v")))
  expect_error(QUORLE:::encode_modifiers(e$info, list(g = c("a", "c"), h = c("u", "w"))),
               "The modifier `g` has levels the fit does not know: c.", fixed = TRUE)
  expect_error(QUORLE:::encode_modifiers(e$info, list(g = c("a", "b"), h = c("w", "u"))),
               "`h` has levels the fit does not know: w.", fixed = TRUE)
  # A categorical value given with another class or level order is coded by its label.
  same <- QUORLE:::encode_modifiers(e$info, list(g = factor(c("b", "a"), levels = c("b", "a")),
                                                 h = factor(c("v", "u"))))
  expect_identical(unname(same$Z_cat), rbind(c(1L, 0L), c(1L, 0L)))
  set.seed(201)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control())
  new <- df[1:2, ]
  new$g <- c("lo", "other")
  expect_error(predict(fit, new, new_levels = "error"),
               "`g` has levels the fit does not know: other", fixed = TRUE)
})

test_that("adjacency matrices and edge data frames give the same undirected edges", {
  levels <- c("a", "b", "c", "d")
  # The path a - b - c - d with weights 1, 2, 3.
  adjacency <- matrix(0, 4, 4, dimnames = list(levels, levels))
  adjacency["a", "b"] <- adjacency["b", "a"] <- 1
  adjacency["b", "c"] <- adjacency["c", "b"] <- 2
  adjacency["c", "d"] <- adjacency["d", "c"] <- 3
  reordered <- adjacency[c(3, 1, 4, 2), c(3, 1, 4, 2)]
  forms <- list(
    adjacency = adjacency, unnamed = unname(adjacency), reordered = reordered,
    edges = data.frame(from = c("b", "c", "d"), to = c("a", "b", "c"), w = c(1, 2, 3)),
    factor_edges = data.frame(from = factor(c("a", "b", "c")), to = factor(c("b", "c", "d")),
                              w = c(1, 2, 3)))
  as_set <- function(edges) {
    e <- cbind(pmin(edges[, 1], edges[, 2]), pmax(edges[, 1], edges[, 2]), edges[, 3])
    e[order(e[, 1], e[, 2]), , drop = FALSE]
  }
  expected <- rbind(c(0, 1, 1), c(1, 2, 2), c(2, 3, 3))
  for (name in names(forms)) {
    expect_identical(as_set(QUORLE:::graph_edges(forms[[name]], levels, "g")), expected,
                     label = name)
  }
  unweighted <- QUORLE:::graph_edges(data.frame(c("a", "b"), c("b", "c")), levels, "g")
  expect_identical(unweighted[, 3], c(1, 1))

  columns <- list(z = c(0.1, 0.5, 0.9, 0.3), g = factor(c("a", "b", "c", "d")))
  info <- QUORLE:::describe_modifiers(columns, graphs = list(g = adjacency))
  sets <- QUORLE:::split_sets(info)
  expect_identical(sets$graph_split, TRUE)
  expect_identical(as_set(sets$edge_mat_list[[1]]), expected)
})

test_that("a graph on one categorical modifier leaves the others with empty edge matrices", {
  columns <- list(g = factor(c("a", "b", "c")), h = c("x", "y", "x"))
  graph <- data.frame(from = c("a", "b"), to = c("b", "c"))
  info <- QUORLE:::describe_modifiers(columns, graphs = list(h = NULL, g = graph))
  sets <- QUORLE:::split_sets(info)
  expect_identical(sets$graph_split, c(TRUE, FALSE))
  expect_identical(dim(sets$edge_mat_list[[2]]), c(0L, 3L))
  expect_null(QUORLE:::split_sets(QUORLE:::describe_modifiers(columns))$edge_mat_list)
})

test_that("user cutpoints are sorted, deduplicated and mapped with the modifier's transform", {
  columns <- list(z1 = c(2, 10, 5), z2 = c(0, 1, 0.5), g = c("a", "b", "a"))
  info <- QUORLE:::describe_modifiers(columns, cutpoints = list(z1 = c(6, 4, 2, 4, 12)))
  expect_identical(info$z1$cutpoints, c(2, 4, 6, 12))
  sets <- QUORLE:::split_sets(info)
  expect_identical(sets$unif_cuts, c(FALSE, TRUE))
  expect_identical(sets$cutpoints_list[[1]], c(-1, -0.5, 0, 1.5))
  expect_null(sets$cutpoints_list[[2]])
  expect_length(sets$cutpoints_list, 2)
  expect_null(QUORLE:::split_sets(QUORLE:::describe_modifiers(columns))$cutpoints_list)
})

test_that("the response and covariates are standardised, the intercept column untouched", {
  set.seed(202)
  X <- cbind("(Intercept)" = 1, a = rnorm(30, 10, 5), b = runif(30))
  y <- rnorm(30, 100, 20)
  sc <- QUORLE:::standardise(y, X)
  expect_equal(sc$y_mean, mean(y))
  expect_equal(sc$y_sd, sd(y))
  expect_equal(sc$x_mean, c(0, mean(X[, 2]), mean(X[, 3])))
  expect_equal(sc$x_sd, c(1, sd(X[, 2]), sd(X[, 3])))
  Xs <- QUORLE:::scale_covariates(X, sc)
  expect_identical(Xs[, 1], rep(1, 30))
  expect_equal(colMeans(Xs[, -1]), c(0, 0), tolerance = 1e-12)
  expect_equal(apply(Xs[, -1], 2, sd), c(1, 1), tolerance = 1e-12)
})

test_that("subjects become 0-based indices in order of first appearance with their counts", {
  cases <- list(
    list(s = c("b", "a", "b", "c", "a", "b"), id = c(0L, 1L, 0L, 2L, 1L, 0L), ni = c(3L, 2L, 1L)),
    list(s = factor(c(7, 7, 3)), id = c(0L, 0L, 1L), ni = c(2L, 1L)),
    list(s = 1:4, id = 0:3, ni = rep(1L, 4)))
  for (case in cases) {
    expect_identical(QUORLE:::encode_subjects(case$s), list(subj_id = case$id, ni = case$ni))
  }
})

test_that("the formula splits into covariates and modifiers at the bar", {
  parts <- QUORLE:::split_formula(log(y) ~ x1 + poly(x2, 2) | z + g)
  expect_identical(format(parts$covariates), "log(y) ~ x1 + poly(x2, 2)")
  expect_identical(format(parts$modifiers), "~z + g")
  expect_identical(sort(all.vars(parts$all)), c("g", "x1", "x2", "y", "z"))
  expect_identical(format(QUORLE:::split_formula(y ~ 1 | z)$covariates), "y ~ 1")
})

test_that("a fitted model stores the transform it used and predict applies it", {
  set.seed(203)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control(keep_draws = TRUE))
  expect_identical(unlist(fit$design$modifiers$z[c("min", "max")]),
                   c(min = min(df$z), max = max(df$z)))
  expect_identical(fit$design$modifiers$g$levels, levels(df$g))
  # Rows 1-5 alone have another range of z and miss levels of g: coded by themselves they
  # would differ, coded with the stored transform they give the draws at those rows.
  coefs <- predict(fit, df[1:5, ], type = "coefficients", draws = TRUE)
  expect_equal(coefs, fit$draws$coefficients[, 1:5, , drop = FALSE], tolerance = 1e-10,
               ignore_attr = TRUE)
})
