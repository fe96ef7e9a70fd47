# Argument checks. Each names the argument and says what was expected.

validate_count <- function(x, name, min = 1) {
  if (!is.numeric(x) || length(x) != 1 || !is.finite(x) || x != round(x) || x < min) {
    stop(sprintf("`%s` must be a single whole number of at least %d.", name, min), call. = FALSE)
  }
  if (x > .Machine$integer.max) {
    stop(sprintf("`%s` = %g is larger than the largest count R can hold (%d).", name, x,
                 .Machine$integer.max), call. = FALSE)
  }
  as.integer(x)
}

validate_number <- function(x, name, lower = -Inf, upper = Inf, lower_open = FALSE,
                            upper_open = FALSE) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    (if (lower_open) x > lower else x >= lower) && (if (upper_open) x < upper else x <= upper)
  if (!ok) {
    # Infinite values are never accepted, so an infinite bound is never part of the range.
    range <- if (is.finite(lower) && is.finite(upper)) {
      sprintf(" in %s%s, %s%s", if (lower_open) "(" else "[", format(lower), format(upper),
              if (upper_open) ")" else "]")
    } else if (is.finite(lower)) {
      sprintf(" %s %s", if (lower_open) "above" else "of at least", format(lower))
    } else if (is.finite(upper)) {
      sprintf(" %s %s", if (upper_open) "below" else "of at most", format(upper))
    } else {
      ""
    }
    stop(sprintf("`%s` must be a single %snumber%s.", name,
                 if (is.finite(lower) && is.finite(upper)) "" else "finite ", range),
         call. = FALSE)
  }
  as.numeric(x)
}

validate_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop(sprintf("`%s` must be TRUE or FALSE.", name), call. = FALSE)
  }
  x
}

# One of `choices`, matched partially like match.arg(); the whole default vector means the first.
validate_choice <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1])
  i <- if (is.character(x) && length(x) == 1 && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(i)) {
    stop(sprintf("`%s` must be one of %s.", name, paste0('"', choices, '"', collapse = ", ")),
         call. = FALSE)
  }
  choices[i]
}

validate_class <- function(x, class, name, maker) {
  if (!inherits(x, class)) {
    stop(sprintf("`%s` must be made with %s().", name, maker), call. = FALSE)
  }
  x
}

# A per-coefficient setting: one value for all coefficients, or one per coefficient (by position
# or by name).
expand_per_coefficient <- function(x, coef_names, name) {
  p <- length(coef_names)
  if (length(x) == 1) return(rep(x, p))
  if (!is.null(names(x))) {
    unknown <- setdiff(names(x), coef_names)
    if (length(unknown)) {
      stop(sprintf("`%s` names unknown coefficients: %s. The coefficients are: %s.", name,
                   paste(unknown, collapse = ", "), paste(coef_names, collapse = ", ")),
           call. = FALSE)
    }
    if (!setequal(names(x), coef_names)) {
      stop(sprintf("`%s` must give a value for every coefficient: %s.", name,
                   paste(coef_names, collapse = ", ")), call. = FALSE)
    }
    return(unname(x[coef_names]))
  }
  if (length(x) != p) {
    stop(sprintf("`%s` must have length 1 or one value per coefficient (%d).", name, p),
         call. = FALSE)
  }
  x
}

# Arguments that reached `...` of a method that uses none: an error naming each, with the place
# a misspelt or misplaced setting belongs.
check_unused_arguments <- function(..., .method) {
  args <- as.list(substitute(list(...)))[-1]
  if (!length(args)) return(invisible())
  given <- names(args)
  if (is.null(given)) given <- rep("", length(args))
  hints <- vapply(given, argument_hint, "", method = .method)
  shown <- ifelse(given == "", sprintf("an unnamed argument (%s)",
                                       vapply(args, function(a) deparse(a)[1], "")),
                  sprintf("`%s`", given))
  stop(sprintf("%s() does not use %s.%s", .method, paste(shown, collapse = ", "),
               paste(hints[hints != ""], collapse = "")), call. = FALSE)
}

argument_hint <- function(name, method) {
  if (name == "") return("")
  places <- list(
    list(names = names(formals(quorle_control)), where = "control = quorle_control(%s = )"),
    list(names = names(formals(quorle_prior)), where = "prior = quorle_prior(%s = )"))
  if (method == "quorle") {
    own <- unique(c(names(formals(quorle.formula)), names(formals(quorle.default))))
    places <- c(list(list(names = setdiff(own, c("x", "...")), where = "`%s =`")), places)
  } else if (method == "plot") {
    places <- list(list(names = setdiff(names(formals(plot.quorle)), c("x", "...")),
                        where = "`%s =`"))
  } else if (method == "predict") {
    places <- c(list(list(names = setdiff(names(formals(predict.quorle)), c("object", "...")),
                          where = "`%s =`")), places)
  }
  for (place in places) {
    if (name %in% place$names) return(sprintf(" Did you mean %s?", sprintf(place$where, name)))
  }
  for (place in places) {
    distance <- utils::adist(name, place$names)[1, ]
    close <- place$names[distance <= 2 & distance < nchar(name) / 2]
    if (length(close)) return(sprintf(" Did you mean %s?", sprintf(place$where, close[1])))
  }
  ""
}

# Prior settings whose ranges quorle_prior() cannot judge alone. A prior mean of the coefficient
# functions far beyond the standardised response's spread (or, for a binary outcome, beyond any
# probit that is not 0 or 1) swamps the data in the leaf updates: at 1e10 their linear algebra
# turned singular, at 1e300 the latent means became NaN.
validate_fit_prior <- function(prior) {
  validate_class(prior, "quorle_prior", "prior", "quorle_prior")
  big <- abs(prior$coef_mean) > max_coef_mean
  if (any(big)) {
    stop(sprintf(paste0(
      "`coef_mean` = %s is outside [-%g, %g]: it is on the standardised scale (the response ",
      "and covariates with standard deviation 1; for a binary outcome the probit scale), ",
      "where coefficient functions of that size cannot arise from the data. Give a value in ",
      "that range (usually 0)."), format(prior$coef_mean[big][1], digits = 3), max_coef_mean,
      max_coef_mean), call. = FALSE)
  }
  invisible(prior)
}

max_coef_mean <- 1e6

# A fit read back from a file, or changed by hand, is checked before any method uses it: every
# field that the methods read must have the type, the dimensions and (where a number enters a
# result) the finiteness the fit gave it, so that a damaged fit stops with one message instead of
# an R-internal error deep inside a method or results that are silently NaN. Fields that fits of
# earlier layouts lack may be NULL (those without a layout number lack the chain of each draw
# and the split counts too).
check_fit_object <- function(object) {
  refuse <- function(fault) {
    stop(sprintf(paste0("This fit cannot be used: %s (was the fit object changed after it was ",
                        "made?). Refit the model."), fault), call. = FALSE)
  }
  whole <- function(x, min = 0) {
    is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) && x == round(x) && x >= min
  }
  if (!is.list(object)) refuse("it is not a list")
  # A model whose coefficients are all constant has no varying ones (p = 0).
  counts <- c(n = whole(object$n, 1), p = whole(object$p, if (is.null(object$constant)) 1 else 0),
              chains = whole(object$chains, 1))
  if (!all(counts)) refuse(sprintf("its %s is not a positive whole number", names(which(!counts))[1]))
  # The layout (a later version's, or trees in no known form) has its own messages.
  check_fit_layout(object)
  # A check that itself fails on a field of the wrong kind has found a damaged field too.
  fault <- tryCatch(fit_object_fault(object, whole),
                    error = function(e) "its fields are not of the kinds a fit gives them")
  if (!is.null(fault)) refuse(fault)
  invisible(object)
}

# The first fault found, as a phrase, or NULL.
fit_object_fault <- function(o, whole) {
  finite <- function(x) is.numeric(x) && !anyNA(x) && all(is.finite(x))
  # Standard deviations over a single draw are NA.
  spread <- function(x) is.numeric(x) && !any(is.infinite(x))
  shaped <- function(x, d) is.numeric(x) && identical(as.numeric(dim(x)), as.numeric(d))
  # The first name whose test fails, as "its <name> <problem>".
  first <- function(tests, problem) {
    bad <- names(tests)[!vapply(tests, isTRUE, logical(1))]
    if (length(bad)) sprintf("its %s %s", bad[1], problem)
  }
  n <- o$n
  p <- o$p
  if (!(is.character(o$errors) && length(o$errors) == 1 &&
          o$errors %in% c("independent", "compound_symmetry"))) {
    return("its error structure (`errors`) is not one the package knows")
  }
  if (!is.null(o$family) && !(is.character(o$family) && length(o$family) == 1 &&
                                o$family %in% names(family_records))) {
    return("its `family` is not one the package knows")
  }
  ctl <- o$control
  if (!is.list(ctl)) return("its `control` is not a list")
  fault <- first(list(`control$n_trees` = whole(ctl$n_trees, 1),
                      `control$n_draws` = whole(ctl$n_draws, 1),
                      `control$n_burn` = whole(ctl$n_burn, 0),
                      `control$thin` = whole(ctl$thin, 1)), "is not a whole number in range")
  if (!is.null(fault)) return(fault)
  sc <- o$scaling
  fault <- first(list(
    `coef_names` = is.character(o$coef_names) && length(o$coef_names) == p,
    y = finite(o$y) && length(o$y) == n,
    X = finite(o$X) && shaped(o$X, c(n, p)),
    offset = is.null(o$offset) || finite(o$offset) && length(o$offset) == n,
    weights = is.null(o$weights) || finite(o$weights) && length(o$weights) == n &&
      all(o$weights > 0),
    coefficients = finite(o$coefficients) && shaped(o$coefficients, c(n, p)),
    coefficient_sd = is.null(o$coefficient_sd) ||
      spread(o$coefficient_sd) && shaped(o$coefficient_sd, c(n, p)),
    fitted.values = finite(o$fitted.values) && length(o$fitted.values) == n,
    fitted_sd = is.null(o$fitted_sd) || spread(o$fitted_sd) && length(o$fitted_sd) == n,
    residuals = finite(o$residuals) && length(o$residuals) == n,
    scaling = is.list(sc) && finite(sc$y_mean) && length(sc$y_mean) == 1 &&
      finite(sc$y_sd) && length(sc$y_sd) == 1 && sc$y_sd > 0 &&
      finite(sc$x_mean) && length(sc$x_mean) == p && finite(sc$x_sd) &&
      length(sc$x_sd) == p && all(sc$x_sd > 0)),
    "does not have the type, length or finite values a fit gives it")
  if (!is.null(fault)) return(fault)
  fault <- draws_fault(o, finite, shaped, first)
  if (!is.null(fault)) return(fault)
  if (!is.null(o$constant)) {
    q <- ncol(o$constant)
    fault <- first(list(
      constant = finite(o$constant) && shaped(o$constant, c(o$control$n_draws * o$chains, q)),
      X_const = finite(o$X_const) && shaped(o$X_const, c(n, q)),
      `design$constant` = is.list(o$design$constant) &&
        identical(o$design$constant$names, colnames(o$constant)) &&
        finite(o$design$constant$centre) && length(o$design$constant$centre) == q),
      "does not have the type, dimensions or finite values a fit gives it")
    if (!is.null(fault)) return(fault)
  }
  design_fault(o, first)
}

# The per-iteration traces and per-draw summaries: `kept` picks rows of the traces.
draws_fault <- function(o, finite, shaped, first) {
  n <- o$n
  p <- o$p
  chains <- o$chains
  kept <- o$kept
  if (!(is.numeric(kept) && length(kept) == o$control$n_draws && !anyNA(kept) &&
          all(kept == round(kept)) && all(kept >= 1))) {
    return("its `kept` does not list one iteration per kept draw")
  }
  D <- length(kept) * chains
  rows <- max(kept)
  trace <- function(x, lower = -Inf, upper = Inf) {
    is.matrix(x) && finite(x) && ncol(x) == chains && nrow(x) >= rows &&
      all(x[kept, ] > lower & x[kept, ] < upper)
  }
  gaussian <- is.null(o$family) || o$family == "gaussian"
  cs <- o$errors == "compound_symmetry"
  levels <- o$subject_levels
  fault <- first(list(
    draw_chain = is.null(o$draw_chain) && is.null(o$version) || is.numeric(o$draw_chain) &&
      length(o$draw_chain) == D && !anyNA(o$draw_chain) && all(o$draw_chain %in% seq_len(chains)),
    sigma = if (gaussian) trace(o$sigma, lower = 0) else is.null(o$sigma) || trace(o$sigma, 0),
    rho = if (cs) trace(o$rho, lower = -1, upper = 1) else TRUE,
    subject = if (cs) is.numeric(o$subject) && length(o$subject) == n && !anyNA(o$subject) &&
      is.character(levels) && length(levels) >= 1 &&
      all(o$subject %in% (seq_along(levels) - 1L)) else TRUE,
    latent_subject_sum = is.null(o$latent_subject_sum) ||
      finite(o$latent_subject_sum) && shaped(o$latent_subject_sum, c(D, length(levels))),
    coef_scale = is.null(o$coef_scale) || finite(o$coef_scale) &&
      length(dim(o$coef_scale)) == 3 && all(dim(o$coef_scale)[2:3] == c(p, chains)) &&
      dim(o$coef_scale)[1] >= rows,
    coef_spread = is.null(o$coef_spread) || finite(o$coef_spread) && shaped(o$coef_spread, c(D, p)),
    coef_average = is.null(o$coef_average) || finite(o$coef_average) &&
      shaped(o$coef_average, c(D, p)),
    split_counts = is.null(o$split_counts) && is.null(o$version) ||
      split_trace(o$split_counts, o, rows, finite),
    acceptance = is.null(o$acceptance) || is.numeric(o$acceptance) &&
      length(dim(o$acceptance)) == 3 && all(dim(o$acceptance)[2:3] == c(p, chains)) &&
      !any(is.nan(o$acceptance) | is.infinite(o$acceptance)),
    monitor = is.null(o$monitor) || is.list(o$monitor) && is.numeric(o$monitor$rows) &&
      all(o$monitor$rows %in% seq_len(n)) && finite(o$monitor$fitted) &&
      shaped(o$monitor$fitted, c(D, length(o$monitor$rows))),
    draws = is.null(o$draws) || is.list(o$draws) && finite(o$draws$coefficients) &&
      shaped(o$draws$coefficients, c(D, n, p)) && finite(o$draws$fitted) &&
      shaped(o$draws$fitted, c(D, n)),
    # Fits without a layout number get their table computed when asked for.
    diagnostics = is.null(o$version) || is.data.frame(o$diagnostics) &&
      is.character(o$diagnostics$parameter) &&
      all(c("rhat", "ess_bulk", "ess_tail") %in% names(o$diagnostics)) &&
      all(vapply(o$diagnostics[c("rhat", "ess_bulk", "ess_tail")], function(v) {
        is.numeric(v) && !any(is.nan(v) | is.infinite(v))
      }, logical(1)))),
    "does not have the dimensions or finite values a fit gives it")
  if (!is.null(fault)) return(fault)
  for (g in names(o$random)) {
    r <- o$random[[g]]
    q <- length(r$columns)
    ok <- is.list(r) && q >= 1 && is.character(r$levels) && length(r$levels) >= 1 &&
      finite(r$Sigma) && length(dim(r$Sigma)) == 4 &&
      all(dim(r$Sigma)[2:4] == c(q, q, chains)) && dim(r$Sigma)[1] >= rows &&
      finite(r$b) && shaped(r$b, c(D, length(r$levels), q)) &&
      is.numeric(r$code) && length(r$code) == n && !anyNA(r$code) &&
      all(r$code %in% seq_along(r$levels)) && finite(r$W) && shaped(r$W, c(n, q))
    if (!isTRUE(ok)) {
      return(sprintf("its random effects of %s do not have the dimensions or finite values a fit gives them", g))
    }
  }
  if (!is.null(o$random) && (!is.list(o$random) || is.null(names(o$random)))) {
    return("its `random` is not a named list")
  }
  NULL
}

# Iterations x modifiers x coefficients x chains.
split_trace <- function(x, o, rows, finite) {
  d <- dim(x)
  finite(x) && length(d) == 4 && d[1] >= rows && d[2] == length(o$design$modifiers) &&
    d[3] == o$p && d[4] == o$chains
}

# The modifiers' descriptions and training values, and the kept trees that route them.
design_fault <- function(o, first) {
  des <- o$design
  if (!is.list(des)) return("its `design` is not a list")
  if (o$p == 0) return(NULL)  # every coefficient constant: no modifiers and no trees
  mods <- des$modifiers
  if (!is.list(mods) || !length(mods) || is.null(names(mods))) {
    return("its description of the modifiers (`design$modifiers`) is missing")
  }
  for (m in names(mods)) {
    item <- mods[[m]]
    ok <- is.list(item) && is.character(item$type) && length(item$type) == 1 &&
      (item$type == "continuous" && is.numeric(item$min) && is.numeric(item$max) &&
         length(item$min) == 1 && length(item$max) == 1 && is.finite(item$min) &&
         is.finite(item$max) && item$min < item$max ||
       item$type == "categorical" && is.character(item$levels) && length(item$levels) >= 1)
    if (!isTRUE(ok)) return(sprintf("its description of the modifier `%s` is damaged", m))
  }
  data <- des$modifier_data
  if (!is.data.frame(data) || nrow(data) != o$n || !all(names(mods) %in% names(data))) {
    return("its training modifiers (`design$modifier_data`) do not match the fit")
  }
  trees <- o$trees
  if (is.null(trees)) return(NULL)
  D <- length(o$kept) * o$chains
  if (inherits(trees, "quorle_trees")) {
    types <- vapply(mods, function(m) m$type, "")
    leaves <- trees$kind == 0
    ok <- list(
      `trees` = identical(as.numeric(trees$p), as.numeric(o$p)) &&
        identical(as.numeric(trees$M), as.numeric(o$control$n_trees)) &&
        identical(as.numeric(trees$n_draws), as.numeric(D)) &&
        identical(as.numeric(trees$n_cont), as.numeric(sum(types == "continuous"))) &&
        length(trees$n_levels) == sum(types == "categorical"),
      `trees' values` = is.numeric(trees$value) && length(trees$value) == length(trees$kind) &&
        all(abs(trees$value[leaves]) <= max_leaf_value, na.rm = TRUE))
    return(first(ok, "do not match the fit (their counts, or leaf values beyond any a chain gives)"))
  }
  if (!is.list(trees) || length(trees) != D) {
    return("its trees are neither the table of this version nor one text list per kept draw")
  }
  NULL
}

# Leaf values are on the standardised scale, where a chain's are of the order of the prior's
# scale; far beyond, summing trees and rescaling overflows. (Values that are not numbers at all
# are refused by the tree reader, naming the node.)
max_leaf_value <- 1e100
