# The kept trees of a fit. Fits keep them as a table of flat arrays (class "quorle_trees"; see
# src/tree_table.h): per node its kind, modifier, value and side entries, trees in the order
# (draw, coefficient, tree) and each tree's nodes in pre-order; categorical rules refer to level
# sets stored as bit sets. Fits of layout 2 kept each categorical rule's levels as a list
# (`levels`, `n_left`), which prediction still reads; fits made before kept one text per tree,
# which the registered prediction routine still reads.

is_tree_table <- function(trees) inherits(trees, "quorle_trees")

# Refuses fits this version cannot read: a layout written by a later version, or trees in
# neither the table form nor the earlier text form (one list per draw of p character vectors).
check_fit_layout <- function(object) {
  version <- object$version
  if (!is.null(version) && !(is.numeric(version) && length(version) == 1 &&
                               !is.na(version) && version <= fit_object_version)) {
    stop(sprintf(paste0("This fit was saved in layout %s, which this version of QUORLE (%s) ",
                        "cannot read (it reads layouts up to %d): update QUORLE, or refit."),
                 format(version), utils::packageVersion("QUORLE"), fit_object_version),
         call. = FALSE)
  }
  trees <- object$trees
  if (is.null(trees) || is_tree_table(trees)) return(invisible(object))
  text_form <- is.list(trees) && all(vapply(trees, function(draw) {
    is.list(draw) && length(draw) == object$p && all(vapply(draw, is.character, logical(1)))
  }, logical(1)))
  if (!text_form) {
    stop(paste0("The trees of this fit are in neither the table form of this version nor the ",
                "text form of earlier ones (one list per draw of one character vector per ",
                "coefficient): the object was changed or damaged after the fit; refit."),
         call. = FALSE)
  }
  invisible(object)
}

# Tables of several chains joined draw after draw: the arrays are concatenated, and each
# chain's references to its level sets move past the sets of the chains before it.
join_tree_tables <- function(tables) {
  first <- tables[[1]]
  if (length(tables) > 1) {
    sets_before <- cumsum(c(0L, vapply(tables, function(t) length(t$set_var), integer(1))))
    for (k in seq_along(tables)) {
      tables[[k]]$level_set <- tables[[k]]$level_set + as.integer(sets_before[k])
    }
    for (name in c("tree_nodes", "kind", "var", "value", "n_side", "level_set", "set_var",
                   "set_bits", "rc_var", "rc_weight")) {
      first[[name]] <- unlist(lapply(tables, `[[`, name), use.names = FALSE)
    }
    first$n_draws <- sum(vapply(tables, function(t) t$n_draws, integer(1)))
  }
  class(first) <- "quorle_trees"
  first
}

# Number of kept draws of all chains, whatever form the trees or draws take.
n_kept_draws <- function(object) {
  if (!is.null(object$draw_chain)) return(length(object$draw_chain))
  if (is_tree_table(object$trees)) return(object$trees$n_draws)
  if (!is.null(object$trees)) return(length(object$trees))
  object$chains * object$control$n_draws
}

#' @export
print.quorle_trees <- function(x, ...) {
  cat(sprintf("Kept trees of a QUORLE fit: %d draws x %d coefficients x %d trees, %d nodes\n",
              x$n_draws, x$p, x$M, length(x$kind)))
  invisible(x)
}

# The trees of the given draws in the text form of the registered fits: a list with one element
# per draw, each a list of p character vectors of M strings. Written as the chain's writer
# writes them (32 significant digits, level sets as hexadecimal masks), so that the registered
# prediction routine reads them back exactly.
tree_table_text <- function(table, draws = seq_len(table$n_draws)) {
  per_draw <- table$p * table$M
  tree_start <- c(0, cumsum(table$tree_nodes))
  # Entries of the side arrays before each node; for level sets, the categorical nodes before
  # each node and the words before each set.
  offsets <- list(levels = c(0, cumsum(ifelse(table$kind == 2, table$n_side, 0))),
                  weights = c(0, cumsum(ifelse(table$kind == 3, table$n_side, 0))))
  if (is.null(table$levels)) {
    offsets$categorical <- c(0, cumsum(table$kind == 2))
    offsets$words <- c(0, cumsum(2 * level_words(table$n_levels[table$set_var + 1])))
  }
  lapply(draws, function(d) {
    lapply(seq_len(table$p), function(j) {
      vapply(seq_len(table$M), function(m) {
        tr <- (d - 1) * per_draw + (j - 1) * table$M + m
        tree_text(table, tree_start[tr] + seq_len(table$tree_nodes[tr]), offsets)
      }, "")
    })
  })
}

# One tree's text; `nodes` are its 1-based node positions, in pre-order.
tree_text <- function(table, nodes, offsets) {
  number <- function(x) sprintf("%.32g", x)
  pending <- 1  # node ids still to visit, next on top; children of n are 2n and 2n + 1
  lines <- character(length(nodes))
  for (a in seq_along(nodes)) {
    k <- nodes[a]
    id <- pending[1]
    pending <- pending[-1]
    kind <- table$kind[k]
    if (kind != 0) pending <- c(2 * id, 2 * id + 1, pending)
    side <- side_entries(table, k, offsets)
    lines[a] <- switch(
      as.character(kind),
      "0" = sprintf("%d m %s \n", id, number(table$value[k])),
      "1" = sprintf("%d r 1 0 %s %d\n", id, number(table$value[k]), table$var[k]),
      "2" = {
        K <- table$n_levels[table$var[k] + 1]
        sprintf("%d r 0 1 %d %d %s %s \n", id, table$var[k], K, level_mask(side$left, K),
                level_mask(side$right, K))
      },
      "3" = sprintf("%d r 0 0 %s %s\n", id, number(table$value[k]),
                    paste0(sprintf("%d %s ", side$var, number(side$weight)), collapse = "")))
  }
  paste(lines, collapse = "")
}

side_entries <- function(table, k, offsets) {
  if (table$kind[k] == 2 && is.null(table$levels)) {
    set <- table$level_set[offsets$categorical[k] + 1] + 1
    W <- level_words(table$n_levels[table$set_var[set] + 1])
    words <- table$set_bits[offsets$words[set] + seq_len(2 * W)]
    return(list(left = word_levels(words[seq_len(W)]), right = word_levels(words[W + seq_len(W)])))
  }
  if (table$kind[k] == 2) {
    levels <- table$levels[offsets$levels[k] + seq_len(table$n_side[k])]
    left <- seq_along(levels) <= table$n_left[k]
    return(list(left = levels[left], right = levels[!left]))
  }
  if (table$kind[k] == 3) {
    at <- offsets$weights[k] + seq_len(table$n_side[k])
    return(list(var = table$rc_var[at], weight = table$rc_weight[at]))
  }
  NULL
}

# Hexadecimal mask of a level set: digit i covers levels 4i .. 4i + 3, level 4i its most
# significant bit, with K %/% 4 + 1 digits.
level_mask <- function(levels, K) {
  digits <- K %/% 4 + 1
  bits <- vapply(seq_len(digits) - 1, function(i) {
    sum(((4 * i + 0:3) %in% levels) * c(8, 4, 2, 1))
  }, numeric(1))
  paste(c(0:9, letters[1:6])[bits + 1], collapse = "")
}

level_words <- function(K) (K + 31) %/% 32

# The 0-based levels whose bits are set in `words` (32 levels per word, level 32 w + b at bit b
# of word w; a word with bit 31 set is a negative integer, or NA when no other bit is set).
word_levels <- function(words) {
  u <- as.numeric(words)
  u[is.na(u)] <- -2^31
  u[u < 0] <- u[u < 0] + 2^32
  bits <- vapply(0:31, function(b) (u %/% 2^b) %% 2 == 1, logical(length(u)))
  bits <- matrix(bits, nrow = length(u))
  which(t(bits)) - 1L
}
