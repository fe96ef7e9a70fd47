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

# Stops, with the one message for it, when a fit did not keep its trees; `needs` says what is
# computed from them (the start of a sentence), `otherwise` what the user may do instead.
require_trees <- function(object, needs, otherwise = NULL) {
  # A model whose coefficients are all constant has no trees to need.
  if (!is.null(object$trees) || identical(object$p, 0L)) return(invisible())
  stop(sprintf(paste0("%s computed from the kept trees, and this fit did not keep them ",
                      "(keep_trees = FALSE in quorle_control()): refit with keep_trees = TRUE%s."),
               needs, if (!is.null(otherwise)) paste0(", or ", otherwise) else ""),
       call. = FALSE)
}

#' @export
print.quorle_trees <- function(x, ...) {
  cat(sprintf("Kept trees of a QUORLE fit: %d draws x %d coefficients x %d trees, %d nodes\n",
              x$n_draws, x$p, x$M, length(x$kind)))
  invisible(x)
}
