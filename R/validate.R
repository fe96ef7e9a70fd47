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
