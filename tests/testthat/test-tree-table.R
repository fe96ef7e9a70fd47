# The compact table of kept trees that the R interface's fits return, and its prediction
# routine: exact agreement with the chain and with the registered prediction routine on the
# chain's text trees, and refusal of damaged tables and bad inputs.

# The characterization fit's data (every kind of rule: axis-aligned, categorical with and without
# a graph, random combinations) through the R interface's entry, with the compact results on.
table_fit <- function(errors, extra = list()) {
  args <- characterization_args()
  compact <- list(tree_table = TRUE, draw_summaries = TRUE)
  fit <- call_fit_entry(args, errors = errors, rho_init = 0.3, extra = c(compact, extra))
  list(args = args, fit = fit)
}

predict_table <- function(table, Zc, Zk, draws = seq_len(table$n_draws)) {
  .Call("_QUORLE_predict_tree_table", table, Zc, Zk, draws, PACKAGE = "QUORLE")
}

test_that("the table predicts bit for bit as the chain and as the registered routine", {
  for (errors in c("independent", "compound_symmetry")) {
    run <- table_fit(errors)
    args <- run$args
    fit <- run$fit
    table <- fit$tree_table
    expect_true(all(0:3 %in% table$kind), label = errors)
    Zc <- args$Z_cont_train
    Zk <- args$Z_cat_train
    # The same chain writes both forms; the table evaluates exactly as the text trees do, and
    # as the chain's own coefficient draws at the training data.
    from_table <- predict_table(table, Zc, Zk)
    expect_identical(from_table, call_predict(fit$trees, 2, 6, t(Zc), t(Zk)), label = errors)
    expect_identical(from_table, fit$beta_train, label = errors)
    expect_identical(predict_table(table, args$Z_cont_test, args$Z_cat_test), fit$beta_test,
                     label = errors)
    # Chosen draws, in any order and repeated; a single observation; no observation.
    expect_identical(predict_table(table, Zc, Zk, c(25L, 3L, 3L)),
                     from_table[c(25, 3, 3), , , drop = FALSE], label = errors)
    expect_identical(predict_table(table, Zc[, 7, drop = FALSE], Zk[, 7, drop = FALSE]),
                     from_table[, 7, , drop = FALSE], label = errors)
    expect_identical(dim(predict_table(table, Zc[, 0, drop = FALSE], Zk[, 0, drop = FALSE])),
                     c(25L, 0L, 2L))
    # The table written back as text is, character for character, what the chain wrote.
    expect_identical(QUORLE:::tree_table_text(table), fit$trees, label = errors)
  }
})

test_that("the compact results leave the chain unchanged", {
  for (errors in c("independent", "compound_symmetry")) {
    plain <- table_fit(errors, extra = list(tree_table = FALSE, draw_summaries = FALSE))$fit
    run <- table_fit(errors, extra = list(monitor_rows = c(0L, 47L)))
    compact <- run$fit
    expect_identical(compact[names(plain)], plain, label = errors)
    expect_identical(setdiff(names(compact), names(plain)),
                     c("tree_table", "coef_average", "coef_spread", "monitor_fit",
                       "beta_train_ssd", "fit_train_ssd", "beta_test_ssd", "fit_test_ssd"))
    # Per draw: each coefficient's average over the training rows and its sd over them, and
    # the monitored fits.
    expect_equal(compact$coef_average, apply(plain$beta_train, c(1, 3), mean),
                 tolerance = 1e-14)
    expect_equal(compact$coef_spread, apply(plain$beta_train, c(1, 3), sd), tolerance = 1e-12)
    expect_identical(compact$monitor_fit, plain$fit_train[, c(1, 48)])
    # Per observation: the sum of squared deviations from the mean over the draws.
    ssd <- function(draws) apply(draws, c(2, 3), function(x) sum((x - mean(x))^2))
    expect_equal(compact$beta_train_ssd, ssd(plain$beta_train), tolerance = 1e-10)
    expect_equal(compact$fit_test_ssd[, 1],
                 apply(plain$fit_test, 2, function(x) sum((x - mean(x))^2)), tolerance = 1e-10)
  }
  # A moment transform A gives the moments of A beta: here the difference of the coefficients.
  A <- matrix(c(1, 0, -1, 1), 2, 2)
  run <- table_fit("independent", extra = list(moment_transform = A))
  plain <- table_fit("independent")$fit
  diff_draws <- plain$beta_train[, , 1] - plain$beta_train[, , 2]
  expect_equal(run$fit$beta_train_ssd[, 1],
               apply(diff_draws, 2, function(x) sum((x - mean(x))^2)), tolerance = 1e-10)
  expect_identical(run$fit$beta_train_ssd[, 2], plain$beta_train_ssd[, 2])
})

test_that("the compact settings are checked", {
  cases <- list(
    list(list(tree_table = NA), "settings$tree_table must be TRUE or FALSE"),
    list(list(draw_summaries = 1:2), "settings$draw_summaries must be TRUE or FALSE"),
    list(list(draw_summaries = TRUE, monitor_rows = 48L),
         "monitor_rows must be 0-based training rows below 48, but holds 48"),
    list(list(monitor_rows = 1.5), "settings$monitor_rows must be an integer vector"),
    list(list(draw_summaries = TRUE, moment_transform = diag(3)),
         "moment_transform must be a 2 x 2 matrix"),
    list(list(draw_summaries = TRUE, moment_transform = matrix(c(1, 0, NaN, 1), 2)),
         "moment_transform must hold finite numbers"))
  args <- characterization_args()
  for (case in cases) {
    expect_error(call_fit_entry(args, extra = case[[1]]), case[[2]], fixed = TRUE,
                 label = names(case[[1]])[length(case[[1]])])
  }
})

test_that("a damaged table or bad input stops with a message, never a crash or garbage", {
  run <- table_fit("independent")
  table <- run$fit$tree_table
  Zc <- run$args$Z_cont_train
  Zk <- run$args$Z_cat_train
  first <- function(kind) match(kind, table$kind)
  cat_node <- first(2L)
  rc_node <- which(table$kind == 3L & table$n_side >= 2)[1]
  rc_entry <- sum(table$n_side[seq_len(rc_node - 1)][table$kind[seq_len(rc_node - 1)] == 3])
  lvl_entry <- sum(table$n_side[seq_len(cat_node - 1)][table$kind[seq_len(cat_node - 1)] == 2])
  node <- function(k, what) sprintf("node %d %s", k, what)
  tree_of <- function(k) which(cumsum(table$tree_nodes) >= k)[1]
  damage <- list(
    list(function(t) { t$kind[1] <- 7L; t }, node(1, "has an unknown kind")),
    list(function(t) { t$var[first(1L)] <- 3L; t },
         node(first(1L), "splits on a continuous modifier the fit does not have")),
    list(function(t) { t$var[cat_node] <- 2L; t },
         node(cat_node, "splits on a categorical modifier the fit does not have")),
    list(function(t) { t$value[5] <- NaN; t }, node(5, "has a value that is not finite")),
    list(function(t) { t$kind <- t$kind[-1]; t }, "the node arrays differ in length"),
    list(function(t) { t$kind[first(1L)] <- 0L; t },
         sprintf("the node kinds of tree %d do not form one tree", tree_of(first(1L)))),
    list(function(t) { t$tree_nodes[2] <- 1e6L; t },
         "\"tree_nodes\" does not match the node arrays"),
    list(function(t) { t$levels[lvl_entry + 1] <- 4L; t },
         node(cat_node, "holds a level code out of range")),
    list(function(t) { t$levels[lvl_entry + 2] <- t$levels[lvl_entry + 1]; t },
         node(cat_node, "holds a level twice")),
    list(function(t) { t$n_left[cat_node] <- t$n_side[cat_node] + 1L; t },
         node(cat_node, "has more left levels than levels")),
    list(function(t) { t$levels <- t$levels[-length(t$levels)]; t },
         "the level sets are shorter than the nodes need"),
    list(function(t) { t$rc_var[rc_entry + 1:2] <- t$rc_var[rc_entry + 2:1]; t },
         node(rc_node, "has weights out of modifier order")),
    list(function(t) { t$rc_weight[rc_entry + 1] <- Inf; t },
         node(rc_node, "has a weight that is not finite")),
    list(function(t) { t$kind <- as.numeric(t$kind); t },
         "element \"kind\" must be an integer vector"),
    list(function(t) { t$p <- NULL; t }, "element \"p\" is missing"),
    list(function(t) { t$n_draws <- 26L; t },
         "\"tree_nodes\" must have one entry per draw, coefficient and tree"),
    list(function(t) { t$n_levels[1] <- 0L; t }, "\"n_levels\" must hold positive counts"))
  for (case in damage) {
    expect_error(predict_table(case[[1]](table), Zc, Zk),
                 paste("the fit's tree table is damaged:", case[[2]]), fixed = TRUE,
                 label = case[[2]])
  }
  bad_input <- list(
    list(quote(predict_table(table, Zc[1:2, ], Zk)),
         "Z_cont must have 3 rows and Z_cat 2 (one per modifier of the fit)"),
    list(quote(predict_table(table, Zc, Zk[, 1:5])),
         "must have one column per observation each, but have 48 and 5"),
    list(quote(predict_table(table, replace(Zc, 7, NaN), Zk)),
         "Z_cont has a value that is missing or not finite (observation 3)"),
    list(quote(predict_table(table, Zc, replace(Zk, 4, 5L))),
         "Z_cat has a level code outside 0..4 (observation 2, categorical modifier 2)"),
    list(quote(predict_table(table, Zc, Zk, 26L)), "draws must be draw numbers between 1 and 25"),
    list(quote(predict_table(table, Zc, Zk, NA_integer_)), "draws must be draw numbers"),
    list(quote(predict_table(table, Zc, Zk, 0L)), "draws must be draw numbers"))
  for (case in bad_input) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
  }
  # R carries on, and the intact table still predicts.
  expect_identical(predict_table(table, Zc, Zk), run$fit$beta_train)
})

test_that("a fit's damaged trees are refused by predict() with the reason", {
  set.seed(711)
  df <- api_data(60)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control())
  fit$trees$value[3] <- NA
  expect_error(predict(fit, df[1:3, ]),
               "tree table is damaged: node 3 has a value that is not finite (was the fit object",
               fixed = TRUE)
})
