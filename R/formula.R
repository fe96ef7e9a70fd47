# The model formula `response ~ covariates | modifiers`: `.` expanded, the two sides split, and
# the terms of each side carrying the transforms fitted on the training data (predvars), so that
# poly(), ns(), scale() and the like give the same basis on new data as in the fit.

# y ~ x1 + x2 | z1 + z2  ->  list(covariates = y ~ x1 + x2, modifiers = ~ z1 + z2)
# With constant covariates (a one-sided formula from parse_constant()), `all` holds them too, so
# that the model frame has their variables.
split_formula <- function(formula, constant = NULL) {
  rhs <- formula_bar(formula)
  env <- environment(formula)
  covariates <- stats::as.formula(call("~", formula[[2]], rhs[[2]]), env = env)
  modifiers <- stats::as.formula(call("~", rhs[[3]]), env = env)
  if (length(attr(stats::terms(modifiers), "offset"))) {
    stop("offset() terms belong to the covariates, before the `|`.", call. = FALSE)
  }
  right <- call("+", rhs[[2]], rhs[[3]])
  if (!is.null(constant)) right <- call("+", right, constant[[2]])
  all_vars <- stats::as.formula(call("~", formula[[2]], right), env = env)
  list(covariates = covariates, modifiers = modifiers, all = all_vars)
}

# The names among `vars` that neither `data` nor `env` holds.
absent_variables <- function(vars, data, env) {
  Filter(function(v) !(v %in% names(data)) && !exists(v, envir = env), vars)
}

# Variables of the formula that neither `data` nor the formula's environment holds: model.frame()
# would stop with R's bare "object 'zzz' not found", which does not say where the name is used.
check_formula_variables <- function(parts, data) {
  env <- environment(parts$all)
  sides <- list(response = all.vars(parts$covariates[[2]]),
                covariate = all.vars(parts$covariates[[3]]),
                modifier = all.vars(parts$modifiers[[2]]),
                `constant covariate` = if (!is.null(parts$constant)) all.vars(parts$constant))
  absent <- unlist(lapply(names(sides), function(side) {
    gone <- absent_variables(sides[[side]], data, env)
    if (length(gone)) sprintf("`%s` (%s)", gone, side)
  }))
  if (length(absent)) {
    stop(sprintf(paste0("The formula uses %s, found neither among the columns of `data` nor in ",
                        "the formula's environment."), paste(absent, collapse = ", ")),
         call. = FALSE)
  }
  invisible()
}

# The right-hand side `covariates | modifiers` of a model formula, or a message saying what is
# expected.
formula_bar <- function(formula) {
  if (!inherits(formula, "formula") || length(formula) != 3) {
    stop("`formula` must be a two-sided formula of the form response ~ covariates | modifiers.",
         call. = FALSE)
  }
  rhs <- formula[[3]]
  if (!is.call(rhs) || !identical(rhs[[1]], as.name("|"))) {
    stop("`formula` must name the effect modifiers after a `|`, as in y ~ x | z1 + z2.",
         call. = FALSE)
  }
  rhs
}

dot_meaning <- paste0(
  "In y ~ . | z1 + z2, `.` stands for every column of `data` not used as the response, a ",
  "modifier or the subject (or weights, offset); in y ~ x1 + x2 | ., for every column not used ",
  "as the response, a covariate or the subject (or weights, offset).")

# Replaces `.` on one side of the bar by the columns of `data` that the rest of the formula and
# the other arguments (`exclude`) do not use.
expand_dots <- function(formula, data, exclude = character()) {
  rhs <- formula_bar(formula)
  dot_cov <- "." %in% all.names(rhs[[2]])
  dot_mod <- "." %in% all.names(rhs[[3]])
  if (!dot_cov && !dot_mod) return(formula)
  if (dot_cov && dot_mod) {
    stop("`.` may stand on one side of `|` only. ", dot_meaning, call. = FALSE)
  }
  if (is.null(data)) stop("`.` in the formula needs `data`. ", dot_meaning, call. = FALSE)
  other <- if (dot_cov) rhs[[3]] else rhs[[2]]
  columns <- setdiff(names(data), c(all.vars(formula[[2]]), all.vars(other), exclude))
  if (!length(columns)) {
    stop("`.` in the formula stands for no column of `data`. ", dot_meaning, call. = FALSE)
  }
  sum_of <- Reduce(function(a, b) call("+", a, b), lapply(columns, as.name))
  side <- if (dot_cov) 2 else 3
  rhs[[side]] <- if (identical(rhs[[side]], as.name("."))) sum_of else
    replace_symbol(rhs[[side]], ".", call("(", sum_of))
  out <- formula
  out[[3]] <- rhs
  out
}

replace_symbol <- function(expr, name, value) {
  if (is.name(expr) && identical(as.character(expr), name)) return(value)
  if (is.call(expr)) {
    for (i in seq_along(expr)[-1]) expr[[i]] <- replace_symbol(expr[[i]], name, value)
  }
  expr
}

modifier_labels <- function(modifiers) {
  tt <- stats::terms(modifiers)
  labels <- attr(tt, "term.labels")
  if (isTRUE(attr(modifiers, "no_modifiers"))) return(character())
  if (!length(labels)) stop("The formula names no effect modifiers after `|`.", call. = FALSE)
  if (any(attr(tt, "order") > 1)) {
    stop("Effect modifiers must be single variables, not interactions: ",
         paste(labels[attr(tt, "order") > 1], collapse = ", "), call. = FALSE)
  }
  # Term labels quote non-syntactic names with backticks; model frames name columns without.
  gsub("^`(.*)`$", "\\1", labels)
}

deparse_key <- function(exprs) {
  vapply(exprs, function(e) paste(deparse(e, width.cutoff = 500L), collapse = " "), "")
}

# The terms of one side of the formula (without response), with the predvars that the model
# frame computed for the whole formula, so that model.frame() on new data reuses the fit's
# transforms.
side_terms <- function(formula, full) {
  tt <- stats::delete.response(stats::terms(formula))
  vars <- as.list(attr(tt, "variables"))[-1]
  idx <- match(deparse_key(vars), deparse_key(as.list(attr(full, "variables"))[-1]))
  predvars <- as.list(attr(full, "predvars"))[-1][idx]
  attr(tt, "predvars") <- as.call(c(as.name("list"), predvars))
  tt
}

# The columns of `data` (or per-observation objects of the formula's environment) that the terms
# read: new data must supply every one of them. Constants of the environment (length 1), such as
# a fixed exponent, are taken from there as in the fit.
needed_variables <- function(vars, data_names, env) {
  Filter(function(v) {
    if (v %in% data_names) return(TRUE)
    value <- get0(v, envir = env)
    is.null(value) || length(value) != 1
  }, unique(vars))
}

# The modifier columns of a model frame, by name. A matrix-valued term (poly(z, 2), a matrix
# column of the data) gives one modifier per column, named like model.matrix() names them.
modifier_columns <- function(frame, labels) {
  out <- list()
  for (label in labels) {
    value <- frame[[label]]
    if (is.null(dim(value))) {
      out[[label]] <- value
      next
    }
    k <- NCOL(value)
    if (k == 0) stop(sprintf("The modifier `%s` has no columns.", label), call. = FALSE)
    if (k == 1) {
      out[[label]] <- if (is.numeric(value)) as.numeric(value) else as.vector(value)
      next
    }
    suffix <- colnames(value)
    if (is.null(suffix)) suffix <- seq_len(k)
    for (c in seq_len(k)) out[[paste0(label, suffix[c])]] <- value[, c]
  }
  if (anyDuplicated(names(out))) {
    stop(sprintf("The modifiers have duplicated names: %s.",
                 paste(unique(names(out)[duplicated(names(out))]), collapse = ", ")),
         call. = FALSE)
  }
  out
}

# How a frame column is named in messages: the special columns by the argument that made them,
# the random terms' columns by the grouping factor (`random_labels`, in the order of the terms).
argument_name <- function(columns, random_labels = NULL) {
  specials <- c("(subject)" = "`subject`", "(weights)" = "`weights`", "(offset)" = "`offset`")
  k <- seq_along(random_labels)
  specials[sprintf("(random_group%d)", k)] <- sprintf("the grouping factor %s of `random`",
                                                      random_labels)
  specials[sprintf("(random_columns%d)", k)] <- sprintf("the columns of `random` for %s",
                                                        random_labels)
  ifelse(columns %in% names(specials), specials[columns], columns)
}

# Missing values: the default is a clear error that names the variables; na.omit and na.exclude
# drop incomplete rows, recorded for naresid(). The chain cannot take a missing value, so an
# na.action that leaves some (na.pass) is an error that names them too.
apply_na_action <- function(frame, na.action, random_labels = NULL) {
  na.action <- fit_na_action(na.action)
  complete <- stats::complete.cases(frame)
  if (all(complete)) return(frame)
  incomplete <- function(frame, complete) {
    has_na <- names(frame)[vapply(frame, anyNA, logical(1))]
    sprintf("%s (%d incomplete rows)", paste(argument_name(has_na, random_labels), collapse = ", "),
            sum(!complete))
  }
  if (identical(na.action, stats::na.fail)) {
    stop(sprintf(paste0("Missing values in %s. Remove them, or set `na.action = na.omit` (or ",
                        "na.exclude) to drop incomplete rows."), incomplete(frame, complete)),
         call. = FALSE)
  }
  out <- na.action(frame)
  kept <- if (is.data.frame(out)) stats::complete.cases(out)
  if (!is.data.frame(out) || !all(kept)) {
    stop(sprintf(paste0("`na.action` left missing values in %s, which the model cannot use. ",
                        "Set `na.action = na.omit` (or na.exclude) to drop incomplete rows."),
                 if (is.data.frame(out)) incomplete(out, kept) else incomplete(frame, complete)),
         call. = FALSE)
  }
  out
}

# The fit's na.action as a function: NULL means na.fail; a name is looked up as match.fun()
# would. Anything else is refused here, since match.fun() given a non-function would find
# stats::na.action() by the argument's own name and return garbage.
fit_na_action <- function(na.action) {
  if (is.null(na.action)) return(stats::na.fail)
  if (is.character(na.action) && length(na.action) == 1 && !is.na(na.action)) {
    na.action <- get0(na.action, mode = "function")
  }
  if (!is.function(na.action)) {
    stop(paste0("`na.action` must be a function such as na.fail (the default), na.omit or ",
                "na.exclude, or its name."), call. = FALSE)
  }
  na.action
}
