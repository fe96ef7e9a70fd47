#' Printing, summarising and extracting from a QUORLE fit
#'
#' `coef()` returns the posterior mean of every coefficient at every training observation (an
#' n x p matrix, since the coefficients vary with the modifiers); `fitted()` and `residuals()`
#' the posterior mean fit and its residuals. `summary()` summarises each coefficient function
#' over the data, the error parameters with convergence diagnostics, acceptance rates and how
#' often each modifier is used for splitting.
#'
#' @param object,x A fit from [quorle()].
#' @param level Probability of the credible intervals.
#' @param digits Significant digits to print.
#' @param ... Unused.
#' @return `coef()`: a matrix; `fitted()`, `residuals()`: vectors; `summary()`: an object of
#'   class `summary.quorle`.
#' @examples
#' set.seed(2)
#' df <- data.frame(x = rnorm(150), z = runif(150))
#' df$y <- df$z * df$x + rnorm(150, sd = 0.2)
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' summary(fit)
#' head(coef(fit))
#' head(residuals(fit))
#' @name quorle-methods
NULL

#' @rdname quorle-methods
#' @export
coef.quorle <- function(object, ...) object$coefficients

#' @rdname quorle-methods
#' @export
fitted.quorle <- function(object, ...) object$fitted.values

#' @rdname quorle-methods
#' @export
residuals.quorle <- function(object, ...) object$residuals

describe_errors <- function(x) {
  if (x$errors == "compound_symmetry") {
    sprintf("compound symmetry within %d subjects", length(unique(x$subject)))
  } else {
    "independent"
  }
}

interval <- function(draws, level) {
  a <- (1 - level) / 2
  stats::quantile(draws, c(a, 1 - a), names = FALSE)
}

#' @rdname quorle-methods
#' @export
print.quorle <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Bayesian varying-coefficient model with tree ensembles\n")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 80), collapse = "\n"), "\n", sep = "")
  mods <- vapply(x$design$modifiers, function(m) m$type, "")
  cat(sprintf("%d observations; coefficients: %s\n", x$n, paste(x$coef_names, collapse = ", ")))
  cat(sprintf("Modifiers: %s\n", paste(sprintf("%s (%s)", names(mods), mods), collapse = ", ")))
  cat(sprintf("Errors: %s\n", describe_errors(x)))
  cat(sprintf("%d chain(s) x %d draws, %d trees per coefficient\n", x$chains,
              x$control$n_draws, x$control$n_trees))
  s <- x$sigma[x$kept, ]
  cat(sprintf("sigma: %s (95%% interval %s to %s)\n", format(mean(s), digits = digits),
              format(interval(s, 0.95)[1], digits = digits),
              format(interval(s, 0.95)[2], digits = digits)))
  if (!is.null(x$rho)) {
    r <- x$rho[x$kept, ]
    cat(sprintf("rho:   %s (95%% interval %s to %s)\n", format(mean(r), digits = digits),
                format(interval(r, 0.95)[1], digits = digits),
                format(interval(r, 0.95)[2], digits = digits)))
  }
  invisible(x)
}

#' @rdname quorle-methods
#' @export
summary.quorle <- function(object, level = 0.95, ...) {
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  post <- object$coefficients
  coef_table <- data.frame(
    mean = colMeans(post), sd = apply(post, 2, stats::sd), min = apply(post, 2, min),
    median = apply(post, 2, stats::median), max = apply(post, 2, max),
    row.names = object$coef_names)
  if (!is.null(object$draws)) {
    a <- (1 - level) / 2
    lower <- apply(object$draws$coefficients, c(2, 3), stats::quantile, a)
    upper <- apply(object$draws$coefficients, c(2, 3), stats::quantile, 1 - a)
    coef_table$lower <- colMeans(lower)
    coef_table$upper <- colMeans(upper)
  }
  params <- list(sigma = object$sigma)
  if (!is.null(object$rho)) params$rho <- object$rho
  error_table <- do.call(rbind, lapply(names(params), function(name) {
    d <- params[[name]][object$kept, ]
    ci <- interval(d, level)
    data.frame(mean = mean(d), sd = stats::sd(d), lower = ci[1], upper = ci[2], row.names = name)
  }))
  error_table$rhat <- object$diagnostics$rhat
  error_table$ess <- object$diagnostics$ess
  counts <- object$split_counts[object$kept, , , , drop = FALSE]
  usage <- apply(counts, c(2, 3), mean)
  usage <- sweep(usage, 2, pmax(colSums(usage), .Machine$double.eps), "/")
  structure(list(call = object$call, n = object$n, errors = describe_errors(object),
                 chains = object$chains, n_draws = object$control$n_draws, level = level,
                 coefficients = coef_table, error = error_table,
                 acceptance = colMeans(apply(object$acceptance, c(1, 2), mean)),
                 split_usage = usage),
            class = "summary.quorle")
}

#' @rdname quorle-methods
#' @export
print.summary.quorle <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Bayesian varying-coefficient model with tree ensembles\n")
  cat("Call: ", paste(deparse(x$call, width.cutoff = 80), collapse = "\n"), "\n", sep = "")
  cat(sprintf("%d observations; errors: %s; %d chain(s) x %d draws\n\n", x$n, x$errors,
              x$chains, x$n_draws))
  cat("Coefficient functions over the data (posterior means at each observation)")
  if (!is.null(x$coefficients$lower)) {
    cat(sprintf(";\nlower/upper: average %g%% credible limits", 100 * x$level))
  }
  cat(":\n")
  print(x$coefficients, digits = digits)
  cat(sprintf("\nError parameters (%g%% credible intervals):\n", 100 * x$level))
  print(x$error, digits = digits)
  cat("\nAcceptance rate of tree moves:\n")
  print(x$acceptance, digits = digits)
  cat("\nShare of splitting rules on each modifier (columns: coefficients):\n")
  print(x$split_usage, digits = digits)
  invisible(x)
}
