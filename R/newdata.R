# New data coded the way the fit coded its training data: the variables checked, the fit's
# transforms (predvars) and factor levels applied, and incomplete rows set aside.

# Returns the number of rows `n`, their names, `ok` (rows complete in everything used), and for
# the complete rows the covariate design `X`, the encoded modifiers `codes`, the modifier
# columns and the offset.
new_model_data <- function(design, newdata, covariates, new_levels = "error") {
  check_newdata_variables(design, newdata, covariates)
  vars <- unique(c(design$needs$modifiers,
                   if (covariates) {
                     c(design$needs$covariates, design$needs$offset, design$needs$constant)
                   }))
  n <- nrow(newdata)
  ok <- if (length(vars)) stats::complete.cases(newdata[vars]) else rep(TRUE, n)
  out <- list(n = n, row_names = rownames(newdata), ok = ok)
  if (!any(ok)) return(out)
  sub <- newdata[ok, , drop = FALSE]
  mod_frame <- new_frame(design$mod_terms, sub, NULL, "modifiers")
  columns <- modifier_columns(mod_frame, design$labels)
  # Transforms can make values missing (log of a negative number): those rows are set aside too.
  good <- if (length(columns)) {
    stats::complete.cases(as.data.frame(columns, optional = TRUE))
  } else rep(TRUE, nrow(sub))  # no modifiers: every coefficient constant
  if (covariates) {
    cov_frame <- new_frame(design$cov_terms, sub, design$xlevels, "covariates")
    X <- stats::model.matrix(design$cov_terms, cov_frame, contrasts.arg = design$contrasts)
    offset <- new_offset(design, cov_frame, sub)
    good <- good & stats::complete.cases(X) & is.finite(offset)
    Xc <- new_constant_columns(design, sub)
    if (!is.null(Xc)) good <- good & stats::complete.cases(Xc)
  }
  out$ok[ok] <- good
  columns <- lapply(columns, function(x) x[good])
  out$columns <- columns
  if (any(good) && length(columns)) {
    out$codes <- encode_modifiers(design$modifiers, columns, new_levels)
  }
  if (covariates) {
    out$X <- X[good, , drop = FALSE]
    out$offset <- offset[good]
    if (!is.null(Xc)) out$X_const <- Xc[good, , drop = FALSE]
  }
  out
}

check_newdata_variables <- function(design, newdata, covariates) {
  needs <- design$needs
  kinds <- list(modifier = needs$modifiers)
  if (covariates) {
    kinds <- c(kinds, list(covariate = needs$covariates, offset = needs$offset,
                           `constant covariate` = needs$constant))
  }
  lacking <- unlist(lapply(names(kinds), function(kind) {
    absent <- setdiff(kinds[[kind]], names(newdata))
    if (length(absent)) {
      # The matrix interface carries its offset as an element of the newdata list.
      ifelse(absent == ".offset", "the offset (newdata$offset)", sprintf("%s (%s)", absent, kind))
    }
  }))
  if (length(lacking)) {
    stop(sprintf("`newdata` must hold every variable the model uses; it lacks %s.",
                 paste(unique(lacking), collapse = ", ")), call. = FALSE)
  }
}

# model.frame() of new data with the fit's stored transforms; its failures (a factor level the
# fit never saw) name the side of the formula they come from.
new_frame <- function(terms, data, xlev, side) {
  tryCatch(stats::model.frame(terms, data, xlev = xlev, na.action = stats::na.pass),
           error = function(e) {
             stop(sprintf("The %s of `newdata` cannot be built as in the fit: %s", side,
                          conditionMessage(e)), call. = FALSE)
           })
}

# offset() terms of the covariates, plus the fit's `offset` argument evaluated in the new data
# (as predict.lm() does).
new_offset <- function(design, cov_frame, data) {
  offset <- stats::model.offset(cov_frame)
  if (is.null(offset)) offset <- rep(0, nrow(data))
  if (!is.null(design$offset_call)) {
    extra <- eval(design$offset_call, data, design$env)
    if (!is.numeric(extra) || length(extra) != nrow(data)) {
      stop(sprintf(paste0("The fit's `offset` (%s) is evaluated in `newdata`, as predict.lm() ",
                          "does, and gives %d values for its %d rows. Give the offset as an ",
                          "expression of columns of `data` (such as offset = log(t)) and hold ",
                          "those columns in `newdata`."),
                   paste(deparse(design$offset_call, width.cutoff = 60L)[1]), length(extra),
                   nrow(data)), call. = FALSE)
    }
    offset <- offset + extra
  }
  as.numeric(offset)
}

# For a fit made with the matrix interface, newdata = list(x = , modifiers = , offset = ).
as_new_frame <- function(object, newdata) {
  if (is.data.frame(newdata)) return(newdata)
  if (is.list(newdata) && !is.null(newdata$modifiers)) {
    n <- NROW(newdata$modifiers)
    mods <- matrix_part(newdata$modifiers, "newdata$modifiers", n, numeric_only = FALSE,
                        prefix = "z")
    x <- matrix_part(newdata$x, "newdata$x", n, numeric_only = TRUE)
    out <- if (ncol(x)) cbind(x, mods) else mods
    if (!is.null(newdata$offset)) {
      if (length(newdata$offset) != n) {
        stop("`newdata$offset` must give one value per new row.", call. = FALSE)
      }
      out$.offset <- newdata$offset
    }
    return(out)
  }
  as.data.frame(newdata)
}
