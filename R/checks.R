# Designs the model accepts but cannot fully separate: each gets a warning that says what the
# data cannot tell apart, so that the user reads the affected summaries accordingly.

warn_unidentified <- function(data, design, parts, scaling) {
  warn_shared_variables(data, design, parts)
  warn_aliased_covariates(data$X, scaling)
  warn_equivalent_modifiers(design$modifier_data, design$modifiers)
  warn_empty_levels(design$modifier_data, design$modifiers)
}

# A grouping factor of `random` made of modifiers only: the coefficient functions can differ
# between its levels just as its random effects do, so the data tell only their sum, and how the
# fit divides it (the variance component, ranef()) rests on the priors and on mixing. A nested
# factor such as g:h with only h a modifier is fine: the trees take h's levels, the random
# effects the g:h cells within them, as a fixed effect of h with a random g:h would.
warn_random_modifiers <- function(random_terms, parts) {
  if (is.null(random_terms)) return(invisible())
  modifiers <- all.vars(parts$modifiers)
  for (t in random_terms) {
    group <- unique(unlist(lapply(t$group, all.vars)))
    if (!length(group) || !all(group %in% modifiers)) next
    shared <- group
    warning(sprintf(paste0(
      "The grouping factor %s of `random` is made of effect modifiers (%s): the ",
      "coefficient functions can then differ between its levels as its random effects do, so ",
      "the two are not separately identified (only their sum is), and its variance component ",
      "and ranef() are not to be trusted. Use %s either as a modifier or in `random`."),
      t$label, paste(shared, collapse = ", "), if (length(shared) == 1) "it" else "them"),
      call. = FALSE)
  }
  invisible()
}

# Under compound symmetry, a categorical modifier each of whose levels belongs to one subject
# (the subject itself, or a finer grouping): the trees can give every subject its own shift, as
# the shared part of its errors does, so rho and sigma are not separately identified from the
# coefficient functions.
warn_subject_modifiers <- function(subject, columns, info) {
  if (length(unique(subject)) < 2) return(invisible())
  for (m in names(info)) {
    if (info[[m]]$type != "categorical") next
    x <- as.character(columns[[m]])
    subjects_per_level <- tapply(subject, x, function(s) length(unique(s)))
    if (any(subjects_per_level > 1)) next
    warning(sprintf(paste0(
      "Every level of the modifier `%s` belongs to a single subject, so the coefficient ",
      "functions can differ between subjects as the errors they share do: rho and sigma are ",
      "then not separately identified from them and are not to be trusted. Drop `%s` from the ",
      "modifiers, or use errors = \"independent\"."), m, m), call. = FALSE)
  }
  invisible()
}

# x * beta_x(z) with x among the modifiers: the intercept beta_0(z) can take any shape in x too,
# so only the sum beta_0 + x beta_x is pinned down by the data at each point.
warn_shared_variables <- function(data, design, parts) {
  shared <- intersect(all.vars(parts$covariates[[3]]), all.vars(parts$modifiers))
  covariates <- setdiff(colnames(data$X), "(Intercept)")
  for (m in names(design$modifier_data)) {
    z <- design$modifier_data[[m]]
    if (!is.numeric(z)) next
    same <- covariates[vapply(covariates, function(k) isTRUE(all(data$X[, k] == z)), logical(1))]
    shared <- c(shared, same)
  }
  shared <- unique(shared)
  if (!length(shared)) return(invisible())
  one <- length(shared) == 1
  warning(sprintf(paste0(
    "%s %s: the intercept, a function of the modifiers, can then vary with %s as well, so the ",
    "intercept and %s are not separately identified (only their combined effect is). Read ",
    "them together, for example through predict(), or use each variable on one side of `|` ",
    "only."), paste(shared, collapse = ", "),
    if (one) "is both a covariate and an effect modifier" else
      "are both covariates and effect modifiers",
    if (one) "it" else "them", if (one) "its coefficient" else "their coefficients"),
    call. = FALSE)
}

# Covariate columns that are linear combinations of others (a duplicated column, dummies that
# add up to another column): lm() gives them NA; here their coefficient functions trade off.
warn_aliased_covariates <- function(X, scaling) {
  if (ncol(X) < 2) return(invisible())
  qx <- qr(scale_covariates(X, scaling), tol = 1e-7)
  if (qx$rank == ncol(X)) return(invisible())
  aliased <- colnames(X)[qx$pivot[(qx$rank + 1):ncol(X)]]
  warning(sprintf(paste0(
    "The covariate columns %s are linear combinations of the other columns (lm() would give ",
    "them NA coefficients): their coefficient functions are not separately identified. Drop ",
    "the redundant columns."), paste(aliased, collapse = ", ")), call. = FALSE)
}

# Two modifiers that order (or group) the observations the same way divide them the same ways:
# the partitions their splits can make are the same (at cutpoints placed differently unless
# cutpoints = "quantile", where only the order counts), and they share their use between them.
#
# A modifier's pattern (its ranks, or its levels numbered in order of first appearance) is a few
# vectors as long as the data to make: made for every modifier at once, they were the largest
# allocation of a fit at 10^5 observations of 10 modifiers. Two modifiers with the same pattern
# also have the same pattern on the first rows alone (the order, or the grouping, of a subset of
# the observations is what it was among them all; for a continuous and a categorical modifier
# whose patterns agree, every level but the last is a single observation that comes before the
# next level's first one, so ranks and codes on the first rows agree too). The full patterns
# are therefore made only for the modifiers whose patterns on the first rows agree with
# another's, usually none.
warn_equivalent_modifiers <- function(columns, info, head_rows = 1000) {
  if (length(columns) < 2) return(invisible())
  pattern_of <- function(m, rows) {
    x <- if (is.null(rows)) columns[[m]] else columns[[m]][rows]
    if (info[[m]]$type == "continuous") rank(x, ties.method = "min") else {
      x <- as.character(x)
      match(x, unique(x))
    }
  }
  first <- seq_len(min(length(columns[[1]]), head_rows))
  heads <- lapply(names(columns), pattern_of, rows = first)
  pattern <- vector("list", length(columns))
  for (a in which(duplicated(heads) | duplicated(heads, fromLast = TRUE))) {
    pattern[[a]] <- pattern_of(names(columns)[a], NULL)
  }
  pairs <- character()
  for (a in seq_along(pattern)[-length(pattern)]) {
    for (b in (a + 1):length(pattern)) {
      if (!is.null(pattern[[a]]) && identical(pattern[[a]], pattern[[b]])) {
        pairs <- c(pairs, sprintf("`%s` and `%s`", names(columns)[a], names(columns)[b]))
      }
    }
  }
  if (!length(pairs)) return(invisible())
  warning(sprintf(paste0(
    "The modifiers %s order the observations identically, so a split on either divides them ",
    "the same ways (with cutpoints = \"quantile\" the two offer exactly the same splits): ",
    "their use probabilities, shares of splits and importances are divided between them. ",
    "Keep one of each pair."), paste(pairs, collapse = ", ")), call. = FALSE)
}

# A level no observation has is sent left or right at random by every split (unless a graph
# places it next to its neighbours), so predictions there reflect the prior, not the data.
warn_empty_levels <- function(columns, info) {
  for (m in names(info)) {
    item <- info[[m]]
    if (item$type != "categorical" || !is.null(item$edges)) next
    empty <- setdiff(item$levels, as.character(columns[[m]]))
    if (!length(empty)) next
    warning(sprintf(paste0(
      "The modifier `%s` has levels that no observation has: %s. Splits place them at random, ",
      "so predictions at them reflect the prior rather than the data; drop them with ",
      "droplevels(), or give `graphs` that place them next to observed levels."),
      m, paste(empty, collapse = ", ")), call. = FALSE)
  }
  invisible()
}

# A numeric variable read as text (a number column with a stray "NA" string, a file read with
# the wrong decimal mark) becomes a categorical modifier with a level per value, or a dummy
# covariate per value: the fit runs, slowly, and answers a question nobody asked. Text whose
# values all read as numbers, and text or a factor with more distinct values than half the
# rows, is warned about. Factors whose values all read as numbers are left alone: coding levels
# by numbers and making a factor of them is a deliberate choice.
warn_text_numbers <- function(frame, variables) {
  n <- nrow(frame)
  for (v in intersect(variables, names(frame))) {
    x <- frame[[v]]
    if (!is.character(x) && !is.factor(x)) next
    values <- unique(as.character(x[!is.na(x)]))
    if (length(values) < 2) next
    numbers <- is.character(x) && !anyNA(suppressWarnings(as.numeric(values)))
    many <- length(values) > max(n / 2, 10)
    if (!numbers && !many) next
    warning(sprintf(paste0(
      "The column `%s` is %s with %d distinct values%s, so it enters the model as a ",
      "categorical variable with a level (or a dummy covariate) per value. If it holds ",
      "numbers, convert it first: %s."),
      v, if (is.factor(x)) "a factor" else "text", length(values),
      if (numbers) ", all of which read as numbers" else sprintf(" among %d rows", n),
      if (is.factor(x)) sprintf("data$%s <- as.numeric(as.character(data$%s))", v, v) else
        sprintf("data$%s <- as.numeric(data$%s)", v, v)), call. = FALSE)
  }
  invisible()
}
