# Random effects of grouping factors: `random = ~ 1 + age | Subject` (nlme's notation), or a list
# of such formulas. Each term gives a design W (its columns: an intercept and slopes) and a
# grouping factor; level l's effects b_l ~ N(0, Sigma) add w_i' b_l to observation i's mean.

# The random-effect terms of `random`: for each grouping factor its label, the expression of
# its columns and the expressions of the variables whose interaction it is (nested grouping
# `a/b` gives `a` and `a:b`).
parse_random <- function(random) {
  if (is.null(random)) return(NULL)
  if (inherits(random, "formula")) random <- list(random)
  terms <- nlme_random_terms(random)
  if (!is.null(terms)) return(check_random_labels(terms))
  if (!is.list(random) || !length(random) ||
      !all(vapply(random, inherits, logical(1), "formula"))) {
    stop("`random` must be a formula such as ~ 1 + x | g, or a list of such formulas.",
         call. = FALSE)
  }
  terms <- list()
  for (f in random) {
    rhs <- f[[length(f)]]
    if (length(f) != 2 || !is.call(rhs) || !identical(rhs[[1]], as.name("|"))) {
      stop(sprintf("`random` terms must be one-sided formulas `~ columns | group`, not %s.",
                   deparse(f)), call. = FALSE)
    }
    groups <- nested_groups(rhs[[3]])
    for (g in groups) {
      terms[[length(terms) + 1]] <- list(label = paste(vapply(g, deparse, ""), collapse = ":"),
                                         columns = rhs[[2]], group = g,
                                         env = environment(f))
    }
  }
  check_random_labels(terms)
}

check_random_labels <- function(terms) {
  labels <- vapply(terms, `[[`, "", "label")
  if (anyDuplicated(labels)) {
    stop(sprintf("`random` names the grouping factor %s twice.",
                 labels[anyDuplicated(labels)]), call. = FALSE)
  }
  terms
}

# nlme's list form, `list(Subject = ~ 1 + age)`: each element names its grouping factor and
# gives the columns without a bar; several names are nested from the outside in, as in lme()
# (`list(School = ~ 1, Class = ~ 1)` is a School intercept and one per Class within School).
# Returns the terms, or NULL when `random` is not in that form (lists of formulas with bars,
# crossed factors, are read by parse_random).
nlme_random_terms <- function(random) {
  if (!is.list(random) || !length(random) || is.null(names(random)) ||
      !all(vapply(random, inherits, logical(1), "formula"))) {
    return(NULL)
  }
  given <- names(random)
  if (any(given == "")) {
    stop(paste0("`random` mixes named and unnamed elements: give nlme's list form ",
                "list(Subject = ~ 1 + age), every element named by its grouping factor, or a ",
                "list of formulas ~ 1 + age | Subject without names."), call. = FALSE)
  }
  lapply(seq_along(random), function(k) {
    f <- random[[k]]
    rhs <- f[[length(f)]]
    if (length(f) != 2 || (is.call(rhs) && identical(rhs[[1]], as.name("|")))) {
      stop(sprintf(paste0("In nlme's list form of `random` each element is a one-sided formula ",
                          "of the columns, without `|`, named by its grouping factor ",
                          "(list(%s = ~ 1 + x)); %s = %s is not."),
                   given[k], given[k], paste(deparse(f), collapse = " ")), call. = FALSE)
    }
    list(label = paste(given[seq_len(k)], collapse = ":"), columns = rhs,
         group = lapply(given[seq_len(k)], as.name), env = environment(f))
  })
}

# `a/b/c` as the factors a, a:b, a:b:c, each a list of variable expressions.
nested_groups <- function(expr) {
  if (is.call(expr) && identical(expr[[1]], as.name("/"))) {
    outer <- nested_groups(expr[[2]])
    inner <- c(outer[[length(outer)]], list(expr[[3]]))
    return(c(outer, list(inner)))
  }
  list(list(expr))
}

# Variables of the random terms that neither `data` nor their formula's environment holds: their
# evaluation would stop with R's bare "object 'g' not found".
check_random_variables <- function(terms, data) {
  absent <- unique(unlist(lapply(terms, function(t) {
    vars <- c(all.vars(t$columns), unlist(lapply(t$group, all.vars)))
    env <- if (is.null(t$env)) globalenv() else t$env
    absent_variables(vars, data, env)
  })))
  if (length(absent)) {
    stop(sprintf(paste0("`random` uses %s, found neither among the columns of `data` nor in ",
                        "the environment of its formula."),
                 paste(sprintf("`%s`", absent), collapse = ", ")), call. = FALSE)
  }
  invisible()
}

random_variables <- function(terms) {
  unique(unlist(lapply(terms, function(t) {
    c(all.vars(t$columns), unlist(lapply(t$group, all.vars)))
  })))
}

# Per term, the grouping factor and the columns evaluated in `data` (all rows), to be carried
# through model.frame() (and so through `subset` and `na.action`), with the levels and contrasts
# of factors among the columns. New data reuse the training ones (`xlevels` and `contrasts` of
# the term), so that a factor's dummy columns mean the same levels as in the fit whatever the
# order or the subset of levels new data have.
# With `group = FALSE` (population-level predictions) the grouping factor is not evaluated, and
# new data need not have it.
random_columns <- function(terms, data, group = TRUE) {
  lapply(terms, function(t) {
    env <- if (is.null(t$env)) parent.frame() else t$env
    group_values <- if (group) lapply(t$group, function(e) eval(e, data, env))
    group <- if (length(group_values) <= 1) {
      group_values[[1]]
    } else {
      interaction(group_values, sep = ":", drop = TRUE, lex.order = TRUE)
    }
    cols <- stats::model.frame(stats::as.formula(call("~", t$columns)), data = data,
                               na.action = stats::na.pass, xlev = t$xlevels)
    W <- stats::model.matrix(stats::as.formula(call("~", t$columns)), cols,
                             contrasts.arg = t$contrasts)
    list(group = group, W = W, xlevels = stats::.getXlevels(attr(cols, "terms"), cols),
         contrasts = attr(W, "contrasts"))
  })
}

# The random-effect inputs of the chain from the model frame: level codes, the columns the chain
# works with, times sqrt(w) for a weighted fit, and the prior.
# The prior sits on centred and scaled columns: W~ = W A with w~_k = (w_k - m_k) / s_k for every
# column but the intercept (m_k its mean, s_k its sd), so that the intercept's variance is that of
# the effect at the columns' means, and the fit is the same model whatever the origin and units
# of a slope's covariate (as lme4's is). Effects and covariances drawn on W~ are carried back to
# the user's columns exactly by b = A b~ and Sigma = A Sigma~ A' (see assemble_random). Without
# an intercept the columns are scaled only: centring them would add a column the term lacks.
random_design <- function(terms, frame, root, prior = quorle_prior()) {
  if (is.null(terms)) return(NULL)
  lapply(seq_along(terms), function(k) {
    group <- frame[[sprintf("(random_group%d)", k)]]
    W <- frame[[sprintf("(random_columns%d)", k)]]
    levels <- if (is.factor(group)) levels(droplevels(group)) else sort(unique(as.character(group)))
    code <- match(as.character(group), levels)
    label <- terms[[k]]$label
    check_random_columns(W, code, label)
    intercept <- apply(W, 2, function(w) all(w == 1))
    scale <- ifelse(intercept, 1, apply(W, 2, stats::sd))
    origin <- if (any(intercept)) ifelse(intercept, 0, colMeans(W)) else rep(0, ncol(W))
    Ws <- sweep(sweep(W, 2, origin, "-"), 2, scale, "/")
    if (!is.null(root)) Ws <- Ws * root
    q <- ncol(W)
    list(label = label, levels = levels, code = code, W = W, columns = colnames(W),
         scale = unname(scale), origin = unname(origin),
         intercept = if (any(intercept)) which(intercept)[1],
         native = list(level = as.integer(code - 1L), n_levels = length(levels),
                       W = t(unname(Ws)), nu0 = q + 1,
                       S0 = diag(random_prior_scale(prior), q)))
  })
}

# The chain reports column k's effects times y_sd / s_k, which are the user's for every slope;
# the intercept's is b~_0 y_sd, the effect at the columns' means, and the user's intercept (the
# effect where every column is 0) is that less sum_k m_k b_k. As a matrix on the reported
# effects: b = C b_reported with C the identity but for row `intercept`, which holds -m.
random_origin_map <- function(d) {
  q <- length(d$columns)
  C <- diag(q)
  if (!is.null(d$intercept) && any(d$origin != 0)) C[d$intercept, ] <- C[d$intercept, ] - d$origin
  C
}

# Which random-effect columns the covariates represent exactly (as the chain sees both, after
# scaling and weighting): column k of the result holds the coefficients a with W_k = X a, or NaN
# when there are none. The chain moves such a column's mean over the levels into the coefficient
# functions and back, which leaves every observation's mean unchanged and speeds up the mixing
# of the random intercepts against the intercept function (and of random slopes against their
# covariate's coefficient).
random_centre <- function(Wt, Xs) {
  W <- t(Wt)
  out <- matrix(NaN, ncol(Xs), ncol(W))
  for (k in seq_len(ncol(W))) {
    ls <- stats::lm.fit(Xs, W[, k])
    a <- ls$coefficients
    if (anyNA(a)) next
    if (max(abs(ls$residuals)) <= 1e-9 * max(1, max(abs(W[, k])))) {
      a[abs(a) < 1e-12 * max(abs(a))] <- 0
      out[, k] <- a
    }
  }
  out
}

# The diagonal of the inverse-Wishart prior's scale matrix (fits saved before it existed used
# the default).
random_prior_scale <- function(prior) {
  if (is.null(prior$random_scale)) 0.1 else prior$random_scale
}

check_random_columns <- function(W, code, label) {
  if (!ncol(W)) stop(sprintf("The random term for %s has no columns.", label), call. = FALSE)
  if (any(!is.finite(W))) {
    stop(sprintf("The random-effect columns for %s have infinite values.", label), call. = FALSE)
  }
  check_random_magnitude(W, label)
  check_random_rank(W, label)
  for (k in seq_len(ncol(W))) {
    if (all(W[, k] == 1)) next
    spread <- tapply(W[, k], code, function(w) diff(range(w)))
    if (all(spread == 0)) {
      stop(sprintf(paste0("The random slope of %s for %s is constant within every level, so ",
                          "it cannot be told apart from the random intercept; drop it from ",
                          "`random`."), colnames(W)[k], label), call. = FALSE)
    }
  }
  n_levels <- length(unique(code))
  if (n_levels == 1) {
    warning(sprintf(paste0("The grouping factor %s has a single level: its effects shift every ",
                           "observation alike, as the coefficient functions can, and one level ",
                           "says nothing about the spread between levels, so the variance ",
                           "component follows its prior. Drop the term from `random`, or check ",
                           "the grouping factor."), label), call. = FALSE)
    return(invisible())
  }
  if (n_levels == length(code)) {
    # Slopes are constant within a level of one observation (refused above): an intercept.
    warning(sprintf(paste0("Every level of %s has a single observation, so its random ",
                           "intercept cannot be told apart from the observation's own error: ",
                           "the variance component is not identified by the data and follows ",
                           "its prior. Drop the term from `random`, or check the grouping ",
                           "factor."), label), call. = FALSE)
    return(invisible())
  }
  per_level <- length(code) / n_levels
  if (ncol(W) > 1 && ncol(W) > per_level) {
    warning(sprintf(paste0("%s has %d random-effect columns but %.1f observations per level ",
                           "on average: its variance components are weakly identified."),
                    label, ncol(W), per_level), call. = FALSE)
  }
  invisible()
}

# Columns the data cannot tell apart (a second intercept, a slope on 2 t beside one on t) give
# effects and variance components that only their sum identifies: the chain would report each
# of them, moved by the prior alone. Each column is put on a common scale first, so that the
# rank does not depend on the columns' units.
check_random_rank <- function(W, label) {
  if (ncol(W) < 2) return(invisible())
  size <- apply(abs(W), 2, max)
  qw <- qr(sweep(W, 2, ifelse(size > 0, size, 1), "/"), tol = 1e-7)
  if (qw$rank == ncol(W)) return(invisible())
  dependent <- colnames(W)[qw$pivot[(qw$rank + 1):ncol(W)]]
  one <- length(dependent) == 1
  stop(sprintf(paste0(
    "The random-effect columns for %s (%s) are not linearly independent in the data: %s %s ",
    "a linear combination of the others, so the data cannot tell %s effects and variances ",
    "apart (lme4 reports such a design as rank deficient). Drop %s from `random`."),
    label, paste(colnames(W), collapse = ", "), paste(sprintf("`%s`", dependent),
                                                      collapse = ", "),
    if (one) "is" else "are", if (one) "its" else "their",
    if (one) "it" else "them"), call. = FALSE)
}

# The chain works with each column divided by its standard deviation: values so large that
# their squares overflow, or so small that they sit among the subnormal numbers, leave no finite
# positive scale (and no usable starting fit), whatever the column means.
check_random_magnitude <- function(W, label) {
  for (k in seq_len(ncol(W))) {
    w <- W[, k]
    big <- max(abs(w))
    if (big == 0) next
    if (big > 1e150 || big < 1e-150) {
      stop(sprintf(paste0(
        "The random-effect column `%s` for %s has values of magnitude up to %s, outside the ",
        "range the fit can scale (1e-150 to 1e150): rescale the variable (for example to ",
        "other units) before fitting."), colnames(W)[k], label, format(big, digits = 3)),
        call. = FALSE)
    }
  }
  invisible()
}

# Per grouping factor, on the original scale: Sigma per iteration, coefficient and chain
# (iterations x q x q x chains) and every level's effects per kept draw (draws x levels x q),
# both on the user's columns (see random_design and random_origin_map).
assemble_random <- function(runs, design, scaling) {
  if (is.null(design)) return(NULL)
  chains <- length(runs)
  out <- lapply(seq_along(design), function(g) {
    d <- design[[g]]
    q <- length(d$columns)
    D <- scaling$y_sd / d$scale  # chain -> original scale of each column's effect
    C <- random_origin_map(d)
    # vec(C S C') = (C x C) vec(S), each iteration's S a row of q^2 entries in column order.
    CC <- t(kronecker(C, C))
    iters <- nrow(runs[[1]]$random[[g]]$Sigma)
    Sigma <- array(0, c(iters, q, q, chains),
                   dimnames = list(NULL, d$columns, d$columns, paste0("chain", seq_len(chains))))
    for (c in seq_len(chains)) {
      s <- array(runs[[c]]$random[[g]]$Sigma, c(iters, q, q))
      s <- sweep(sweep(s, 2, D, "*"), 3, D, "*")
      Sigma[, , , c] <- array(matrix(s, iters) %*% CC, c(iters, q, q))
    }
    # The chain keeps draws x levels x columns scaled for the user's columns, named: with
    # thousands of levels every change here would copy them, and only the intercept's slice
    # needs one.
    b <- stack_draws(lapply(runs, function(r) r$random[[g]]$b))
    if (is.null(dimnames(b))) dimnames(b) <- list(NULL, d$levels, d$columns)
    if (!is.null(d$intercept) && any(d$origin != 0)) {
      i0 <- d$intercept
      for (k in which(d$origin != 0)) b[, , i0] <- b[, , i0] - d$origin[k] * b[, , k]
    }
    list(group = d$label, levels = d$levels, columns = d$columns, Sigma = Sigma, b = b,
         code = d$code, W = d$W)
  })
  names(out) <- vapply(design, `[[`, "", "label")
  out
}

#' Random effects and variance components of a QUORLE fit
#'
#' For a fit with `random =`, `ranef()` gives the posterior means of every level's random
#' effects (a list with one data frame per grouping factor, levels as row names) and
#' `VarCorr()` the variance components, as for lme4: a list with one matrix per grouping factor
#' (the posterior mean of its covariance matrix), with attributes `"stddev"` and
#' `"correlation"`, and the residual standard deviation as attribute `"sc"`.
#' `as.data.frame()` of it has lme4's layout (columns `grp`, `var1`, `var2`, `vcov`, `sdcor`;
#' variances first, then covariances, then the residual), and `print()` prints it as lme4
#' does (Groups, Name, Std.Dev., Corr).
#'
#' @section Which summary of a standard deviation:
#' A standard deviation or correlation is summarised everywhere, here and in
#' [summary.quorle()], by its posterior mean: `"stddev"`, the printed Std.Dev. and `sdcor` are
#' the posterior means of the standard deviations (not the square roots of the mean
#' variances, which are larger when the posterior is wide), `"correlation"`, Corr and the
#' covariances' `sdcor` those of the correlations, and `"sc"` that of sigma ([sigma.quorle()]).
#' The matrices and `vcov` are the posterior means of the variances and covariances. Posterior
#' intervals are in [summary.quorle()], the draws in [as_draws_df.quorle()].
#'
#' @param object A fit from [quorle()] with random effects.
#' @param x For `VarCorr()`, a fit from [quorle()] with random effects; for `print()` and
#'   `as.data.frame()`, what `VarCorr()` returned.
#' @param sigma Part of nlme's generic; only the default 1 is accepted (the covariances are on
#'   the response's own scale).
#' @param digits Significant digits to print.
#' @param row.names,optional Not used (part of the generic).
#' @param order `"cov.last"` (variances first, then covariances, as lme4's default) or
#'   `"lower.tri"` (each factor's covariance matrix's lower triangle, column by column).
#' @param ... Not used.
#' @return `ranef()`: a named list of data frames; `VarCorr()`: a named list of matrices;
#'   `as.data.frame()`: a data frame.
#' @examples
#' if (requireNamespace("nlme", quietly = TRUE)) {
#'   orth <- as.data.frame(nlme::Orthodont)
#'   fit <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 + age | Subject,
#'                 control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#'   VarCorr(fit)
#'   as.data.frame(VarCorr(fit))
#'   head(ranef(fit)$Subject)
#' }
#' @name quorle-random
NULL

#' @importFrom nlme ranef
#' @export
nlme::ranef

#' @importFrom nlme VarCorr
#' @export
nlme::VarCorr

#' @rdname quorle-random
#' @export
ranef.quorle <- function(object, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "ranef")
  require_random(object)
  lapply(object$random, function(r) {
    m <- apply(r$b, c(2, 3), mean)
    as.data.frame(m, optional = TRUE)
  })
}

#' @rdname quorle-random
#' @export
VarCorr.quorle <- function(x, sigma = 1, ...) {
  check_fit_object(x)
  check_unused_arguments(..., .method = "VarCorr")
  if (!identical(sigma, 1)) stop("`sigma` is not used by VarCorr() of a quorle fit.", call. = FALSE)
  require_random(x)
  out <- lapply(x$random, function(r) {
    S <- stack_sigma(r$Sigma[x$kept, , , , drop = FALSE])
    q <- length(r$columns)
    mean_S <- matrix(colMeans(S), q, q, dimnames = list(r$columns, r$columns))
    sd <- sqrt(S[, diag(q) == 1, drop = FALSE])
    cor <- S / sd[, rep(seq_len(q), q), drop = FALSE] / sd[, rep(seq_len(q), each = q),
                                                         drop = FALSE]
    cor <- matrix(colMeans(cor), q, q, dimnames = list(r$columns, r$columns))
    diag(cor) <- 1
    structure(mean_S, stddev = stats::setNames(colMeans(sd), r$columns), correlation = cor)
  })
  attr(out, "sc") <- sigma.quorle(x)
  attr(out, "sc2") <- if (is.null(x$sigma)) 1 else mean(x$sigma[x$kept, ]^2)
  attr(out, "useSc") <- !is.null(x$sigma)
  class(out) <- "VarCorr.quorle"
  out
}

#' @rdname quorle-random
#' @export
print.VarCorr.quorle <- function(x, digits = max(3L, getOption("digits") - 2L), ...) {
  print(format_var_corr(x, digits), quote = FALSE, right = FALSE)
  invisible(x)
}

# lme4's table: a row per column of each factor (its name under Groups on the first), the
# standard deviation, the lower triangle of the correlations to its right; the residual last.
format_var_corr <- function(x, digits) {
  q_max <- max(vapply(x, nrow, 1L))
  use_sc <- isTRUE(attr(x, "useSc"))
  # One format for every standard deviation, so that their digits line up.
  sds <- format(c(unlist(lapply(x, attr, "stddev")), if (use_sc) attr(x, "sc")), digits = digits)
  ends <- cumsum(vapply(x, nrow, 1L))
  rows <- lapply(seq_along(x), function(i) {
    g <- names(x)[i]
    m <- x[[i]]
    q <- nrow(m)
    sd <- sds[ends[i] - q + seq_len(q)]
    cor <- attr(m, "correlation")
    corr <- matrix("", q, max(q_max - 1, 0))
    for (k in seq_len(q)[-1]) for (j in seq_len(k - 1)) corr[k, j] <- sprintf("%.3f", cor[k, j])
    cbind(c(g, rep("", q - 1)), rownames(m), sd, corr)
  })
  tab <- do.call(rbind, rows)
  if (use_sc) tab <- rbind(tab, c("Residual", "", sds[length(sds)], rep("", max(q_max - 1, 0))))
  colnames(tab) <- c("Groups", "Name", "Std.Dev.", c("Corr", rep("", max(q_max - 2, 0)))
                     [seq_len(max(q_max - 1, 0))])
  rownames(tab) <- rep("", nrow(tab))
  tab
}

#' @rdname quorle-random
#' @export
as.data.frame.VarCorr.quorle <- function(x, row.names = NULL, optional = FALSE,
                                         order = c("cov.last", "lower.tri"), ...) {
  order <- validate_choice(order, c("cov.last", "lower.tri"), "order")
  parts <- lapply(names(x), function(g) {
    m <- x[[g]]
    q <- nrow(m)
    at <- which(lower.tri(m, diag = TRUE), arr.ind = TRUE)
    at <- at[base::order(at[, "col"], at[, "row"]), , drop = FALSE]
    if (order == "cov.last") at <- at[base::order(at[, "row"] != at[, "col"]), , drop = FALSE]
    variance <- at[, "row"] == at[, "col"]
    sd <- attr(m, "stddev")
    cor <- attr(m, "correlation")
    data.frame(grp = g, var1 = rownames(m)[at[, "col"]],
               var2 = ifelse(variance, NA_character_, rownames(m)[at[, "row"]]),
               vcov = m[at], sdcor = ifelse(variance, sd[at[, "row"]], cor[at]),
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  if (isTRUE(attr(x, "useSc"))) {
    sc <- attr(x, "sc")
    out <- rbind(out, data.frame(grp = "Residual", var1 = NA_character_, var2 = NA_character_,
                                 vcov = attr(x, "sc2"), sdcor = sc, stringsAsFactors = FALSE))
  }
  rownames(out) <- NULL
  out
}

require_random <- function(object) {
  if (is.null(object$random)) {
    stop("This fit has no random effects (give `random =` to quorle()).", call. = FALSE)
  }
  invisible()
}

# Kept draws of the variance components as iterations x chains matrices: the standard
# deviations `sd[group:column]` and correlations `cor[group:column1,column2]`.
random_component_draws <- function(object) {
  out <- list()
  for (g in names(object$random)) {
    S <- object$random[[g]]$Sigma[object$kept, , , , drop = FALSE]
    cols <- object$random[[g]]$columns
    q <- length(cols)
    for (a in seq_len(q)) {
      out[[sprintf("sd[%s:%s]", g, cols[a])]] <- matrix(sqrt(S[, a, a, ]), ncol = object$chains)
    }
    for (a in seq_len(q)) for (c in seq_len(q)) {
      if (c <= a) next
      r <- S[, a, c, ] / sqrt(S[, a, a, ] * S[, c, c, ])
      out[[sprintf("cor[%s:%s,%s]", g, cols[a], cols[c])]] <- matrix(r, ncol = object$chains)
    }
  }
  out
}

# The summary's table of variance components.
random_table <- function(object, level) {
  if (is.null(object$random)) return(NULL)
  draws <- random_component_draws(object)
  conv <- fit_convergence(object)
  limits <- vapply(draws, function(d) interval_limits(d, level), numeric(2))
  data.frame(mean = vapply(draws, mean, 0),
             post_sd = vapply(draws, function(d) stats::sd(as.vector(d)), 0),
             lower = limits[1, ], upper = limits[2, ],
             rhat = conv$rhat[match(names(draws), conv$parameter)],
             ess_bulk = conv$ess_bulk[match(names(draws), conv$parameter)],
             row.names = names(draws))
}

# Draws x rows of the random part w' b at prediction rows whose level of every factor was seen
# in training (others: 0), and of its variance w' Sigma w over the factors whose level was not
# seen (population-level rows), for `random = NA` all of them.
random_part <- function(object, W_list, codes, rows) {
  D <- n_kept_draws(object)
  shift <- matrix(0, D, length(rows))
  extra_var <- matrix(0, D, length(rows))
  for (g in names(object$random)) {
    r <- object$random[[g]]
    W <- W_list[[g]][rows, , drop = FALSE]
    code <- codes[[g]][rows]
    Sigma <- stack_sigma(r$Sigma[object$kept, , , , drop = FALSE])
    q <- ncol(W)
    for (i in seq_along(rows)) {
      w <- W[i, ]
      if (!is.na(code[i])) {
        shift[, i] <- shift[, i] + as.vector(matrix(r$b[, code[i], ], D) %*% w)
      } else {
        extra_var[, i] <- extra_var[, i] + as.vector(Sigma %*% as.vector(outer(w, w)))
      }
    }
  }
  list(shift = shift, extra_var = extra_var)
}

# Kept iterations x q x q x chains as draws (chains stacked, in chain order) x q^2.
stack_sigma <- function(S) {
  d <- dim(S)
  out <- aperm(S, c(1, 4, 2, 3))
  matrix(out, d[1] * d[4], d[2] * d[3])
}

# The random-effect columns and level codes of the complete prediction rows: the training rows'
# own, or those of `newdata` (levels not seen in training, and missing levels, give NA: the
# population level, with a warning naming unseen levels, or with `unseen_groups = "error"` an
# error). `random = NA` predicts every row at
# the population level, for which `newdata` needs the columns' variables but not the grouping
# factors.
random_points <- function(object, at, random, unseen_groups = "population") {
  if (!is.null(random) && !identical(random, NA)) {
    stop("`random` must be NULL (conditional on the levels seen in training) or NA (the ",
         "population level).", call. = FALSE)
  }
  population <- identical(random, NA)
  terms <- object$design$random_terms
  W <- list()
  codes <- list()
  for (k in seq_along(object$random)) {
    r <- object$random[[k]]
    g <- names(object$random)[k]
    if (at$training) {
      W[[g]] <- r$W
      codes[[g]] <- if (population) rep(NA_integer_, length(r$code)) else r$code
      next
    }
    # At the population level only the columns are needed, not the grouping factor.
    needed <- if (population) all.vars(terms[[k]]$columns) else random_variables(terms[k])
    cols <- tryCatch(random_columns(terms[k], at$newdata, group = !population)[[1]],
                     error = function(e) {
      stop(sprintf(paste0("`newdata` must hold the variables of the random term for %s ",
                          "(%s): %s"), g, paste(needed, collapse = ", "), conditionMessage(e)),
           call. = FALSE)
    })
    if (!identical(colnames(cols$W), r$columns)) {
      stop(sprintf(paste0("The random-effect columns of `newdata` for %s are %s, not those of ",
                          "the fit (%s): give its variables the values and types they had in ",
                          "training."), g, paste(colnames(cols$W), collapse = ", "),
                   paste(r$columns, collapse = ", ")), call. = FALSE)
    }
    W[[g]] <- cols$W[at$ok, , drop = FALSE]
    code <- match(as.character(cols$group[at$ok]), r$levels)
    unseen <- unique(as.character(cols$group[at$ok][is.na(code)]))
    absent <- sum(is.na(unseen))
    unseen <- unseen[!is.na(unseen)]
    if (!population && length(unseen) && unseen_groups == "error") {
      stop(sprintf(paste0("Levels of %s not seen in training (allow.new.levels = FALSE): %s. ",
                          "Drop allow.new.levels to predict them at the population level."),
                   g, show_values(unseen)), call. = FALSE)
    }
    if (!population && length(unseen)) {
      warning(sprintf(paste0("Levels of %s not seen in training are predicted at the ",
                             "population level: %s."), g, show_values(unseen)), call. = FALSE)
    }
    if (!population && absent) {
      missing_rows <- sum(is.na(cols$group[at$ok]))
      warning(sprintf(paste0("%d rows of `newdata` have no level of %s (NA) and are predicted ",
                             "at the population level; give their levels, or random = NA to ",
                             "predict every row there."), missing_rows, g), call. = FALSE)
    }
    codes[[g]] <- if (population) rep(NA_integer_, nrow(W[[g]])) else code
  }
  list(W = W, codes = codes)
}
