# The kept trees of a fit in the text form of the registered fits, which the tests compare with
# the chain's own tree texts and feed to the registered prediction routine; the package itself
# reads only the tree table.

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
