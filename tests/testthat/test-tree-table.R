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

# A table in the layout that fits of layout 2 kept: each categorical node's levels listed in
# `levels`, its `n_left` first ones going left, instead of references to bit sets. Written from
# the bits here, independently of the native reader's conversion.
as_level_lists <- function(table) {
  cat_nodes <- which(table$kind == 2L)
  words_before <- cumsum(c(0, 2 * ((table$n_levels[table$set_var + 1] + 31) %/% 32)))
  bits_of <- function(words) {
    u <- as.numeric(words)
    u[is.na(u)] <- -2^31
    u <- ifelse(u < 0, u + 2^32, u)
    unlist(lapply(u, function(w) which(floor(w / 2^(0:31)) %% 2 == 1) - 1)) +
      rep(32 * (seq_along(u) - 1), vapply(u, function(w) sum(floor(w / 2^(0:31)) %% 2), 0))
  }
  sides <- lapply(seq_along(cat_nodes), function(e) {
    set <- table$level_set[e] + 1
    W <- (table$n_levels[table$set_var[set] + 1] + 31) %/% 32
    words <- table$set_bits[words_before[set] + seq_len(2 * W)]
    list(left = bits_of(words[seq_len(W)]), right = bits_of(words[W + seq_len(W)]))
  })
  old <- table[c("p", "M", "n_draws", "n_cont", "n_levels", "tree_nodes", "kind", "var",
                 "value", "n_side")]
  old$n_left <- integer(length(table$kind))
  old$n_side[cat_nodes] <- vapply(sides, function(s) length(s$left) + length(s$right), 0L)
  old$n_left[cat_nodes] <- vapply(sides, function(s) length(s$left), 0L)
  old$levels <- as.integer(unlist(lapply(sides, function(s) c(s$left, s$right))))
  old$rc_var <- table$rc_var
  old$rc_weight <- table$rc_weight
  class(old) <- class(table)
  old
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
    expect_identical(tree_table_text(table), fit$trees, label = errors)
    # A table of the earlier layout (level lists) predicts the same numbers and text.
    old <- as_level_lists(table)
    expect_identical(predict_table(old, Zc, Zk), from_table, label = errors)
    expect_identical(tree_table_text(old), fit$trees, label = errors)
  }
})

test_that("level sets are stored for categorical rules only, each kept rule once", {
  run <- table_fit("independent")
  table <- run$fit$tree_table
  cat_nodes <- which(table$kind == 2L)
  expect_length(table$level_set, length(cat_nodes))
  expect_true(all(table$level_set >= 0L & table$level_set < length(table$set_var)))
  expect_identical(table$set_var[table$level_set + 1], table$var[cat_nodes])
  # Every set is used, and rules kept from one draw to the next share their set, so there are
  # fewer sets than categorical nodes (25 kept draws of trees that mostly keep their rules).
  expect_setequal(unique(table$level_set), seq_along(table$set_var) - 1L)
  expect_lt(length(table$set_var), length(cat_nodes) / 2)
  words <- (table$n_levels[table$set_var + 1] + 31) %/% 32
  expect_identical(length(table$set_bits), as.integer(sum(2 * words)))
  expect_identical(table$n_side[table$kind != 3L], integer(sum(table$kind != 3L)))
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
    list(list(tree_table = NA), "settings$output$tree_table must be TRUE or FALSE"),
    list(list(draw_summaries = 1:2), "settings$output$draw_summaries must be TRUE or FALSE"),
    list(list(draw_summaries = TRUE, monitor_rows = 48L),
         "monitor_rows must be 0-based training rows below 48, but holds 48"),
    list(list(monitor_rows = 1.5), "settings$output$monitor_rows must be an integer vector"),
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
  table <- as_level_lists(run$fit$tree_table)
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

test_that("a damaged table of bit sets stops with a message naming the fault", {
  run <- table_fit("independent")
  table <- run$fit$tree_table
  Zc <- run$args$Z_cont_train
  Zk <- run$args$Z_cat_train
  # The characterization data's categorical modifiers have 4 and 5 levels: one word per side.
  expect_identical(table$n_levels, c(4L, 5L))
  cat_node <- match(2L, table$kind)
  set <- table$level_set[1] + 1  # the first categorical node's set
  left <- 2 * (set - 1) + 1      # its left word, with its right word after it
  other_modifier <- match(1L - table$set_var[set], table$set_var)
  node <- function(k, what) sprintf("node %d %s", k, what)
  damage <- list(
    list(function(t) {
      t$set_bits[left] <- bitwOr(t$set_bits[left], as.integer(2^t$n_levels[t$set_var[set] + 1]))
      t
    },
         sprintf("level set %d holds a level code out of range", set)),
    list(function(t) { t$set_bits[left] <- bitwOr(t$set_bits[left], t$set_bits[left + 1]); t },
         sprintf("level set %d holds a level on both sides", set)),
    list(function(t) { t$set_bits[left] <- 0L; t },
         sprintf("level set %d sends no level left", set)),
    list(function(t) { t$set_bits[left + 1] <- 0L; t },
         sprintf("level set %d sends no level right", set)),
    list(function(t) { t$set_var[set] <- 2L; t },
         sprintf("level set %d belongs to a categorical modifier the fit does not have", set)),
    list(function(t) { t$set_bits <- t$set_bits[-length(t$set_bits)]; t },
         sprintf(paste("\"set_bits\" holds %d words, but the level sets of \"set_var\" with the",
                       "level counts of \"n_levels\" take %d"),
                 length(table$set_bits) - 1L, length(table$set_bits))),
    list(function(t) { t$set_bits <- c(t$set_bits, 0L); t },
         sprintf("\"set_bits\" holds %d words, but the level sets", length(table$set_bits) + 1L)),
    list(function(t) { t$level_set[1] <- length(t$set_var); t },
         node(cat_node, "refers to a level set the table does not have")),
    list(function(t) { t$level_set[1] <- -1L; t },
         node(cat_node, "refers to a level set the table does not have")),
    list(function(t) { t$level_set[1] <- as.integer(other_modifier - 1); t },
         node(cat_node, "refers to a level set of another modifier")),
    list(function(t) { t$level_set <- t$level_set[-length(t$level_set)]; t },
         "\"level_set\" is shorter than the nodes need"),
    list(function(t) { t$level_set <- c(t$level_set, 0L); t },
         "\"level_set\" has entries no node uses"),
    list(function(t) { t$n_side[cat_node] <- 1L; t }, node(cat_node, "has side entries")),
    list(function(t) { t$set_bits <- as.numeric(t$set_bits); t },
         "element \"set_bits\" must be an integer vector"),
    list(function(t) { t$level_set <- NULL; t }, "element \"level_set\" is missing"),
    # A level count that would need 2^25 words per side stops before anything is allocated.
    list(function(t) { t$n_levels[2] <- 1073741824L; t },
         sprintf("\"set_bits\" holds %d words, but the level sets", length(table$set_bits))),
    list(function(t) { t$n_levels[2] <- 6L; t },
         "\"n_levels\" gives categorical modifier 2 6 levels, but its rules split 5"))
  for (case in damage) {
    expect_error(predict_table(case[[1]](table), Zc, Zk),
                 paste("the fit's tree table is damaged:", case[[2]]), fixed = TRUE,
                 label = case[[2]])
  }
  # An unused set: a node's reference moved to a copy appended at the end.
  copied <- table
  copied$set_var <- c(copied$set_var, copied$set_var[set])
  copied$set_bits <- c(copied$set_bits, copied$set_bits[left + 0:1])
  moved <- copied
  moved$level_set[1] <- length(moved$set_var) - 1L
  if (!any(moved$level_set == set - 1L)) {
    expect_identical(predict_table(moved, Zc, Zk), run$fit$beta_train)
  }
  expect_error(predict_table(copied, Zc, Zk),
               "the fit's tree table is damaged: \"set_var\" has level sets no node uses",
               fixed = TRUE)
  # R carries on, and the intact table still predicts.
  expect_identical(predict_table(table, Zc, Zk), run$fit$beta_train)
})

test_that("level sets of many levels: words with the top bit set, and sets that span words", {
  # 70 levels: three words per side, the last one partly used; level 31 alone in a word makes
  # it R's NA_integer_, which must read as that level and survive saving.
  set.seed(731)
  n <- 400
  g <- factor(sample(sprintf("L%02d", 0:69), n, replace = TRUE), levels = sprintf("L%02d", 0:69))
  df <- data.frame(x = rnorm(n), g = g)
  df$y <- ifelse(as.integer(g) %% 3 == 0, 1, -1) * df$x + rnorm(n, sd = 0.3)
  fit <- quorle(y ~ x | g, data = df, control = tiny_control())
  table <- fit$trees
  expect_identical(length(table$set_bits), as.integer(6 * length(table$set_var)))
  expect_true(any(table$set_bits < 0L | is.na(table$set_bits)))
  # Each level routed by the bits agrees with the level lists of the earlier layout, and a
  # saved and reloaded fit predicts the same numbers.
  old <- as_level_lists(table)
  levels_only <- matrix(0:69, 1, 70)
  none <- matrix(0, 0, 70)
  expect_identical(predict_table(table, none, levels_only), predict_table(old, none, levels_only))
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(fit, file)
  new <- data.frame(x = 1, g = factor(levels(g), levels = levels(g)))
  expect_identical(predict(readRDS(file), new, draws = TRUE), predict(fit, new, draws = TRUE))
  # Level 31 alone in a word is the integer NA, and a negative word has bit 31 set.
  expect_identical(word_levels(c(NA_integer_, -1L, 5L)), c(31L, 32:63, 64L, 66L))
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

test_that("fits saved in layout 2 (level lists) still predict, summarise and plot", {
  set.seed(733)
  df <- api_data(80)
  fit <- quorle(y ~ x1 | z + g, data = df, control = tiny_control())
  old <- fit
  old$trees <- as_level_lists(fit$trees)
  old$version <- 2L
  new <- api_data(6)
  expect_identical(predict(old, new, draws = TRUE), predict(fit, new, draws = TRUE))
  expect_identical(predict(old, type = "coefficients"), predict(fit, type = "coefficients"))
  # A level the fit never saw is averaged over the splits in either layout.
  unseen <- new
  unseen$g <- factor("new", levels = c(levels(df$g), "new"))
  expect_identical(suppressWarnings(predict(old, unseen)), suppressWarnings(predict(fit, unseen)))
  expect_identical(summary(old)$convergence, summary(fit)$convergence)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  set.seed(1)
  a <- plot(old, modifier = "g")
  set.seed(1)
  expect_identical(a, plot(fit, modifier = "g"))
})

test_that("categorical-only fits evaluate each level combination once, with the same numbers", {
  # One factor, and two factors whose combinations repeat among the rows; the text trees of the
  # registered prediction routine evaluate every row on its own and are the reference.
  set.seed(737)
  n <- 120
  df <- data.frame(x = rnorm(n), g = factor(sample(letters[1:12], n, replace = TRUE)),
                   h = factor(sample(c("u", "v", "w"), n, replace = TRUE)))
  df$y <- (as.integer(df$g) %% 2 + (df$h == "w")) * df$x + rnorm(n, sd = 0.3)
  for (formula in list(y ~ x | g, y ~ x | g + h)) {
    label <- deparse(formula)
    fit <- quorle(formula, data = df, control = tiny_control())
    as_text <- fit
    as_text$trees <- text_trees(fit)
    as_text$version <- NULL
    new <- df[c(1:40, 1:40), ]
    rownames(new) <- NULL
    expect_identical(predict(fit, new, type = "coefficients", draws = TRUE),
                     predict(as_text, new, type = "coefficients", draws = TRUE), label = label)
    # plot() over the levels of g: every draw and every row, against the average of the
    # per-row coefficient draws at each level (equal up to the order of summation).
    grDevices::pdf(NULL)
    curve <- plot(fit, coef = "x", modifier = "g", max_draws = 1000, max_rows = 1000)
    grDevices::dev.off()
    by_level <- vapply(levels(df$g), function(l) {
      at <- df
      at$g <- factor(l, levels = levels(df$g))
      rowMeans(predict(as_text, at, type = "coefficients", draws = TRUE)[, , "x"])
    }, numeric(QUORLE:::n_kept_draws(fit)))
    expect_equal(curve$mean, unname(colMeans(by_level)), tolerance = 1e-12, label = label)
    expect_equal(curve$lower, unname(apply(by_level, 2, quantile, 0.025)), tolerance = 1e-12,
                 label = label)
  }
})

test_that("randomly damaged level sets are refused or still route every level to a leaf", {
  # Single-entry changes to the categorical parts of the table: each is either refused with the
  # damaged-table message or leaves a table whose every rule sends each reaching level to one
  # side, so prediction gives finite numbers. A crash or an out-of-range read (under the
  # sanitizers of make sanitize) fails the test.
  run <- table_fit("independent")
  table <- run$fit$tree_table
  Zc <- run$args$Z_cont_train
  Zk <- run$args$Z_cat_train
  set.seed(739)
  fields <- c("set_bits", "level_set", "set_var", "n_levels")
  values <- c(-1L, 0L, 1L, 2L, 31L, 32L, NA_integer_, .Machine$integer.max, -.Machine$integer.max)
  outcomes <- character(0)
  for (trial in seq_len(300)) {
    damaged <- table
    field <- sample(fields, 1)
    at <- sample.int(length(damaged[[field]]), 1)
    damaged[[field]][at] <- if (runif(1) < 0.5) sample(values, 1) else
      bitwXor(damaged[[field]][at], as.integer(2^sample(0:30, 1)))
    result <- tryCatch(predict_table(damaged, Zc, Zk), error = function(e) conditionMessage(e))
    if (is.character(result)) {
      expect_match(result, "the fit's tree table is damaged|sends level code|level code outside",
                   label = paste(field, at))
      outcomes <- c(outcomes, "refused")
    } else {
      expect_true(all(is.finite(result)), label = paste(field, at))
      outcomes <- c(outcomes, "accepted")
    }
  }
  # Both outcomes occur: the changes are neither all caught by one check nor all harmless.
  expect_setequal(unique(outcomes), c("refused", "accepted"))
})
