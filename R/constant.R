# Constant coefficients: covariates whose coefficients do not vary with the modifiers, given by
# quorle(constant = ~ x2 + x3). Their design is made like the varying covariates' (factors to
# contrasts, the transforms kept for new data), scaled column by column for the chain, and
# drawn there in one Gibbs block; their draws come back on the user's scale by the exact
# inverse of that scaling.

# The one-sided formula `constant`, checked, as terms without intercept; NULL when not given.
parse_constant <- function(constant) {
  if (is.null(constant)) return(NULL)
  if (is.character(constant)) {
    stop(sprintf(paste0("`constant` must be a one-sided formula such as `constant = ~ %s`, ",
                        "not a character vector."), paste(constant, collapse = " + ")),
         call. = FALSE)
  }
  if (!inherits(constant, "formula") || length(constant) != 2) {
    stop(paste0("`constant` must be a one-sided formula of covariates, such as ",
                "`constant = ~ x2 + x3`."), call. = FALSE)
  }
  if ("|" %in% all.names(constant[[2]])) {
    stop(paste0("`constant` lists covariates only, without `|`: their coefficients are the ",
                "same at every value of the modifiers, which the main formula names after ",
                "its `|`."), call. = FALSE)
  }
  tt <- stats::terms(constant)
  if (length(attr(tt, "offset"))) {
    stop("offset() terms belong to the main formula, before the `|`.", call. = FALSE)
  }
  if (attr(tt, "intercept") == 1 && !length(attr(tt, "term.labels"))) {
    stop(paste0("`constant = ~ 1` would make the intercept constant, but the intercept varies ",
                "with the modifiers in every model with a `|`. List covariates, such as ",
                "`constant = ~ x2 + x3` (a constant covariate's formula has no intercept of ",
                "its own)."), call. = FALSE)
  }
  # The main formula decides the intercept's role: the constant part has none of its own. Its
  # factors are coded as beside an intercept (contrasts, not a column per level), and the
  # intercept's column is dropped from the design.
  out <- constant
  if (attr(tt, "intercept") == 0) out <- stats::update(constant, ~ . + 1)
  out
}

# A model formula without `|`: every coefficient constant, the intercept included.
all_constant_formula <- function(formula) {
  inherits(formula, "formula") && length(formula) == 3 &&
    !(is.call(formula[[3]]) && identical(formula[[3]][[1]], as.name("|")))
}

# The parts of a formula without `|`: no varying covariate, no modifier, and every covariate
# (with the intercept) constant.
constant_parts <- function(formula, constant) {
  if (!is.null(constant)) {
    stop(paste0("Without `|` every coefficient is already constant: put the covariates of ",
                "`constant` in the main formula (y ~ x1 + x2), or give the modifiers after a ",
                "`|` (y ~ x1 | z, constant = ~ x2)."), call. = FALSE)
  }
  if ("." %in% all.names(formula[[3]])) {
    stop("`.` needs a `|` in the formula (y ~ . | z or y ~ x | .); name the covariates.",
         call. = FALSE)
  }
  env <- environment(formula)
  tt <- stats::terms(formula)
  if (attr(tt, "intercept") == 0) {
    stop("The intercept cannot be removed: the response is modelled around it.", call. = FALSE)
  }
  modifiers <- stats::as.formula(~ 0, env = env)
  attr(modifiers, "no_modifiers") <- TRUE
  list(covariates = stats::as.formula(call("~", formula[[2]], 0), env = env),
       modifiers = modifiers, all = formula,
       constant = stats::as.formula(call("~", formula[[3]]), env = env), all_constant = TRUE)
}

# The constant part's columns at the training data (the intercept left out), with the refusals
# that the design allows: a covariate both constant and varying, a constant function of the
# modifiers beside the varying intercept, and columns that the other columns determine.
constant_design <- function(constant, frame, data, labels, intercept = FALSE) {
  tt <- side_terms(constant, attr(frame, "terms"))
  Xc <- stats::model.matrix(tt, frame)
  xlevels <- stats::.getXlevels(tt, frame)
  contrasts <- attr(Xc, "contrasts")
  if (!intercept) Xc <- Xc[, colnames(Xc) != "(Intercept)", drop = FALSE]
  if (!ncol(Xc)) stop("`constant` names no covariate columns.", call. = FALSE)
  rownames(Xc) <- NULL
  if (any(!is.finite(Xc))) stop("The constant covariates have infinite values.", call. = FALSE)
  both <- intersect(colnames(Xc), colnames(data$X))
  if (length(both)) {
    stop(sprintf(paste0("%s both varying (left of `|`) and constant (`constant =`); a ",
                        "covariate's coefficient is one or the other. Drop it from one of them."),
                 paste(sprintf("`%s` is", both), collapse = " and ")), call. = FALSE)
  }
  modifier_vars <- all.vars(stats::reformulate(c("0", labels)))
  only_modifiers <- vapply(attr(tt, "term.labels"), function(label) {
    vars <- all.vars(stats::reformulate(label))
    length(vars) > 0 && all(vars %in% modifier_vars)
  }, logical(1))
  if (any(only_modifiers)) {
    stop(sprintf(paste0("%s in `constant` depends on the modifiers alone, and the intercept ",
                        "varies with the modifiers, so its constant coefficient is not ",
                        "identified (the intercept's trees represent any function of them). ",
                        "Drop it from `constant`."),
                 paste(sprintf("`%s`", names(only_modifiers)[only_modifiers]), collapse = ", ")),
         call. = FALSE)
  }
  scale <- apply(Xc, 2, stats::sd)
  is_intercept <- colnames(Xc) == "(Intercept)"
  scale[is_intercept] <- 1
  flat <- !(scale > 0)
  if (any(flat)) {
    stop(sprintf(paste0("The constant covariate %s takes one value in every row: its ",
                        "coefficient is part of the intercept. Drop it from `constant`."),
                 paste(sprintf("`%s`", colnames(Xc)[flat]), collapse = ", ")), call. = FALSE)
  }
  all_columns <- cbind(data$X, sweep(Xc, 2, scale, "/"))
  qx <- qr(scale(all_columns, center = FALSE,
                 scale = pmax(sqrt(colSums(all_columns^2)), .Machine$double.xmin)), tol = 1e-7)
  if (qx$rank < ncol(all_columns)) {
    aliased <- colnames(all_columns)[qx$pivot[(qx$rank + 1):ncol(all_columns)]]
    stop(sprintf(paste0("The covariate columns %s are linear combinations of the other ",
                        "covariates (varying or constant), so their coefficients are not ",
                        "identified. Drop the redundant columns."),
                 paste(sprintf("`%s`", aliased), collapse = ", ")), call. = FALSE)
  }
  centre <- colMeans(Xc)
  centre[is_intercept] <- 0
  list(X = Xc, centre = unname(centre), scale = unname(scale), names = colnames(Xc),
       intercept = any(is_intercept), terms = tt, xlevels = xlevels, contrasts = contrasts)
}

# The constant part of new data: the columns built as in the fit, NULL for a fit without one.
new_constant_columns <- function(design, data) {
  const <- design$constant
  if (is.null(const)) return(NULL)
  frame <- new_frame(const$terms, data, const$xlevels, "constant covariates")
  Xc <- stats::model.matrix(const$terms, frame, contrasts.arg = const$contrasts)
  Xc[, const$names, drop = FALSE]
}

# The chain's constant covariates: each column centred and divided by its sd (and rows by
# sqrt(w), as the varying covariates are). Centred, a constant coefficient is nearly
# independent of the intercept a posteriori (uncentred, a covariate far from 0, such as a
# calendar year, would make the two trade slowly); the intercept absorbs the means: the chain's
# intercept trees hold beta_0(z) + sum_k gamma_k m_k / s_k, which the chain's recorded
# intercept and constant_intercept_shift() give back.
constant_chain_columns <- function(const, root, X = const$X) {
  Xs <- sweep(sweep(X, 2, const$centre, "-"), 2, const$scale, "/")
  if (!is.null(root)) Xs <- Xs * root
  Xs
}

# Per kept draw (the chosen ones), the amount by which the intercept evaluated from the trees
# exceeds the user's intercept: sum_k gamma_k m_k on the data's scale.
constant_intercept_shift <- function(object, which_draws = NULL) {
  if (is.null(object$constant)) return(0)
  draws <- if (is.null(which_draws)) object$constant else object$constant[which_draws, , drop = FALSE]
  as.vector(draws %*% object$design$constant$centre)
}

# The normal prior of the constant coefficients on the chain's scale (standardised response and
# columns): mean 0 and sd constant_sd (default 10: weakly informative, its sd on the user's
# scale 10 sd(y) / sd(x_k)); Inf gives a flat prior (precision 0).
constant_prior <- function(prior, q) {
  sd <- if (is.null(prior$constant_sd)) 10 else prior$constant_sd
  if (length(sd) != 1 && length(sd) != q) {
    stop(sprintf("`constant_sd` must be one number or one per constant column (%d).", q),
         call. = FALSE)
  }
  sd <- rep_len(sd, q)
  list(prior_mean = rep(0, q), prior_precision = as.vector(diag(1 / sd^2, q)))
}

# Kept draws (all chains, D x q) on the user's scale: gamma_k sd(y) / sd(x_k).
assemble_constant <- function(runs, const, scaling) {
  if (is.null(const)) return(NULL)
  draws <- do.call(rbind, lapply(runs, function(r) r$constant))
  draws <- sweep(draws, 2, scaling$y_sd / const$scale, "*")
  if (const$intercept) {
    # The constant intercept absorbs the response's centre and the other columns' means.
    draws[, 1] <- draws[, 1] + scaling$y_mean - as.vector(draws %*% const$centre)
  }
  colnames(draws) <- const$names
  draws
}

# Draws x rows matrix of the constant part x_c' gamma at `rows` of Xc (zero without one).
constant_response <- function(object, Xc, rows) {
  if (is.null(object$constant)) return(0)
  object$constant %*% t(Xc[rows, , drop = FALSE])
}

# Per-row coefficients (coef()): the varying ones, then each constant one repeated on every row
# at its posterior mean.
with_constant_columns <- function(object) {
  if (is.null(object$constant)) return(object$coefficients)
  const <- matrix(colMeans(object$constant), object$n, ncol(object$constant), byrow = TRUE,
                  dimnames = list(rownames(object$coefficients), colnames(object$constant)))
  if (is.null(rownames(const))) rownames(const) <- names(object$fitted.values)
  cbind(object$coefficients, const)
}

# The constant coefficients' posterior: mean, sd, equal-tailed credible limits (every chain's
# draws pooled) and their convergence diagnostics; NULL without them.
constant_table <- function(object, level, convergence = NULL) {
  if (is.null(object$constant)) return(NULL)
  draws <- object$constant
  limits <- column_limits(draws, level)
  table <- data.frame(mean = colMeans(draws), post_sd = apply(draws, 2, stats::sd),
                      lower = limits[1, ], upper = limits[2, ], row.names = colnames(draws))
  if (is.null(convergence)) return(table)
  matched <- convergence[match(sprintf("constant[%s]", colnames(draws)),
                               convergence$parameter), ]
  for (column in c("rhat", "ess_bulk", "ess_tail")) table[[column]] <- matched[[column]]
  table
}

print_constant_line <- function(x, digits) {
  if (is.null(x$constant)) return(invisible())
  est <- colMeans(x$constant)
  cat(sprintf("Constant coefficients: %s\n",
              paste(sprintf("%s %s", names(est), format(est, digits = digits)), collapse = ", ")))
}

print_constant_table <- function(table, level, digits) {
  if (is.null(table)) return(invisible())
  pct <- function(p) paste0(format(100 * p, trim = TRUE), "%")
  a <- (1 - level) / 2
  shown <- table
  names(shown)[1:4] <- c("Estimate", "Post. SD", pct(a), pct(1 - a))
  cat(sprintf("Constant coefficients (%s credible intervals):\n", pct(level)))
  print(shown, digits = digits)
  cat("\n")
}

# Methods about coefficient functions and modifiers refuse a fit that has none.
require_varying <- function(object, what) {
  if (object$p > 0) return(invisible())
  stop(sprintf(paste0("%s is about coefficient functions of the modifiers, and this fit has ",
                      "none: every coefficient is constant (a formula without `|`). See ",
                      "summary(), coef() or fixef() for the coefficients."), what), call. = FALSE)
}

# fixef()'s table (R/methods.R): the varying coefficients' averages over the training rows,
# then the constant coefficients, each with its posterior mean, sd and credible limits.
fixed_effect_table <- function(object, level) {
  columns <- c("mean", "post_sd", "lower", "upper")
  rbind(if (object$p > 0) coefficient_table(object, level)[columns],
        if (!is.null(object$constant)) constant_table(object, level)[columns])
}
