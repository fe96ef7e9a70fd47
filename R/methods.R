#' Printing, summarising and extracting from a QUORLE fit
#'
#' `coef()` returns the posterior mean of every coefficient at every training observation (an
#' n x p matrix, since the coefficients vary with the modifiers); `fitted()` and `residuals()`
#' the posterior mean fit and its residuals; all three carry the row names of the data and, for
#' a fit with `na.action = na.exclude`, `NA` at the excluded rows. For a binary outcome
#' (`family = binomial(link = "probit")`) `fitted()` gives the posterior mean of the
#' probability of a 1, `coef()` the coefficients on the probit scale, and `residuals()` the
#' response residuals y - p (`type = "pearson"`: divided by sqrt(p (1 - p)), as for [glm()]).
#' `sigma()` is the posterior mean of the error standard deviation sigma (for a weighted fit,
#' that of an observation of weight 1; 1 for a probit fit, whose latent errors have sd 1 by
#' definition, and for the logit and negative-binomial families, which have no error scale).
#' `family()` gives the family object. `nobs()`, `formula()` (with the `|`), `terms()` (of the combined formula
#' `response ~ covariates + modifiers`, with the fitted transforms in its `predvars`),
#' `model.frame()`, `weights()` and `update()` work as for [lm()]; `update()` refits with
#' changed arguments, and its `formula.` may change both sides of the bar
#' (`. ~ . + x3 | . - z2`) or, without a bar, the covariates only.
#'
#' @section Coefficients per row and per level:
#' `coef()` keeps the meaning it has for [lm()]-like fits whose coefficients vary: one row per
#' observation, each coefficient function's posterior mean there. lme4's `coef()` of a mixed
#' model instead gives one row per level of a grouping factor, the fixed effects plus the
#' level's random effects. `coef(fit, by = "Subject")` gives that: per level of `Subject`,
#' each coefficient function averaged over the level's rows plus the level's random effect on
#' the column of the same name (a data frame, levels as row names). The population-level
#' counterpart, the coefficients' averages over all rows, is [fixef.quorle()].
#'
#' @section Reading the summary:
#' *Coefficient functions.* Each coefficient \eqn{\beta_k(z)} is a function, so the summary
#' gives two views. The first is its average over the training observations,
#' \eqn{n^{-1}\sum_i \beta_k(z_i)}: posterior mean, posterior standard deviation and credible
#' interval, the counterpart of an `lm()` coefficient with its standard error. The second
#' describes how the posterior mean \eqn{\hat\beta_k(z_i)} varies over the observations: its
#' standard deviation, minimum, median and maximum across them (a spread, not an
#' uncertainty).
#'
#' *Modifier importance.* The headline answer to "which modifiers change which coefficient":
#' for each coefficient, the posterior of how much its function changes when one modifier alone
#' is scrambled over the data (a total-effect index in the coefficient's units, with its share
#' of the coefficient's variation over the data and credible intervals of probability `level`;
#' see [modifier_importance()], which the summary calls with its default subsample of rows and
#' draws and gives every row). A noise modifier gets a small index whose interval still lies
#' above 0 (trees split on it now and then); the size of the index separates it from modifiers
#' that matter. The summary prints the modifiers with the largest indices per coefficient; all
#' are in `$importance`. Fits that kept no trees have no importance table.
#'
#' *Within-subject correlation.* Under compound-symmetry errors the default prior keeps rho
#' at or above 0, and a negative correlation in the data shows only as a posterior piled
#' against that bound. The rule that says so: the residuals' correlation over all pairs of rows
#' of one subject, r, lies more than 2.5 standard errors below 0 (\eqn{r \sqrt{P} < -2.5}
#' for P pairs; a correlation of 0 gives that in under 1% of fits). The summary then says so under the
#' error parameters, and the fit warns, naming `prior = quorle_prior(negative_rho = TRUE)`,
#' which lets the data say.
#'
#' *Modifier use.* Two further tables describe which modifiers each coefficient's trees split
#' on. The posterior probability of use is the share of kept draws in which at least one rule of the
#' coefficient's ensemble splits on the modifier. A coefficient that clearly varies with a
#' modifier has a probability near 1 for it. The converse needs care: an ensemble keeps some
#' rules even when its coefficient is flat, and they land on some modifier (with
#' `sparse = TRUE` often all on one), so a high probability for a coefficient whose spread over
#' the data is small is no evidence of dependence; low probabilities, on the other hand, say
#' that the data did not ask for the modifier. The share of splitting rules is, among all rules
#' of the ensemble (averaged over kept draws), the fraction on each modifier; it sums to 1 over
#' modifiers and says how the ensemble divides its rules, not whether the coefficient depends
#' on a modifier, so a noise modifier can hold a sizeable share. Read the probability first,
#' together with the coefficient's spread over the data (or its [plot.quorle()] curve), and the
#' share second.
#'
#' @param object,x A fit from [quorle()].
#' @param formula For `model.frame()`, a fit from [quorle()] (the generic's argument name).
#' @param level Probability of the credible intervals.
#' @param digits Significant digits to print.
#' @param formula. Changes to the formula, as in [stats::update()].
#' @param evaluate Refit (`TRUE`) or return the updated call (`FALSE`).
#' @param type For `residuals()`: `"response"` (y minus the fitted mean) or `"pearson"`.
#' @param ... For `update()`, arguments of [quorle()] to change; for `print()`, unused; for the
#'   others, not used (an argument given here is an error that names it).
#' @return `coef()`: a matrix; `fitted()`, `residuals()`: vectors; `sigma()`: a number;
#'   `summary()`: an object of class `summary.quorle`.
#' @examples
#' set.seed(2)
#' df <- data.frame(x = rnorm(150), z = runif(150))
#' df$y <- df$z * df$x + rnorm(150, sd = 0.2)
#' # Short chains keep the example quick; they do not converge, and the fit warns so.
#' fit <- quorle(y ~ x | z, data = df,
#'               control = quorle_control(n_trees = 10, n_draws = 100, n_burn = 100))
#' summary(fit)
#' head(coef(fit))
#' head(residuals(fit))
#' sigma(fit)
#' nobs(fit)
#' formula(fit)
#' @name quorle-methods
NULL

#' @rdname quorle-methods
#' @param by For `coef()` of a fit with random effects, the name of a grouping factor of
#'   `random` (as `names(ranef(fit))` gives it): lme4's per-level coefficients instead of the
#'   per-row ones (see the section Coefficients per row and per level).
#' @export
coef.quorle <- function(object, by = NULL, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "coef")
  if (!is.null(by)) return(level_coefficients(object, by))
  stats::naresid(object$na.action, with_constant_columns(object))
}

# Per level of grouping factor `by`: each coefficient function's posterior mean averaged over
# the level's rows, plus the level's random effect on the column of the same name (a random
# column without a covariate of its name is added with its effect alone).
level_coefficients <- function(object, by) {
  if (!is.character(by) || length(by) != 1 || is.na(by)) {
    stop("`by` must be the name of a grouping factor of `random`, as a string.", call. = FALSE)
  }
  if (is.null(object$random)) {
    stop(sprintf(paste0("coef(by = \"%s\") needs a fit with random effects (`random =`); this ",
                        "one has none, and coef() without `by` gives its coefficients per row."),
                 by), call. = FALSE)
  }
  if (!by %in% names(object$random)) {
    stop(sprintf("`by` must name a grouping factor of the fit's random effects (%s), not \"%s\".",
                 paste(sprintf("\"%s\"", names(object$random)), collapse = ", "), by),
         call. = FALSE)
  }
  r <- object$random[[by]]
  fixed <- rowsum(with_constant_columns(object), r$code, reorder = TRUE) /
    as.vector(table(factor(r$code, levels = seq_along(r$levels))))
  out <- as.data.frame(fixed, optional = TRUE)
  rownames(out) <- r$levels
  effects <- ranef.quorle(object)[[by]]
  for (column in names(effects)) {
    out[[column]] <- if (column %in% names(out)) out[[column]] + effects[[column]] else
      effects[[column]]
  }
  out
}

#' Fixed effects of a QUORLE fit, in lme4's vocabulary
#'
#' `fixef()` gives each coefficient's population-level value: a constant coefficient's
#' (`constant =` in [quorle()], or every coefficient of a formula without `|`) posterior
#' mean, after the varying ones. A varying coefficient
#' \eqn{\beta_k(z)} has none of its own, and its average over the training observations,
#' \eqn{n^{-1}\sum_i \beta_k(z_i)}, takes that place: where the modifiers carry no signal it
#' estimates what lme4's and nlme's `fixef()` do for the same covariates, and it is the
#' Estimate of [summary.quorle()]'s first table.
#'
#' @param object A fit from [quorle()].
#' @param intervals `FALSE` for lme4's named vector of posterior means; `TRUE` for a data
#'   frame with the posterior mean, posterior sd and credible limits of each average.
#' @param level Probability of the credible intervals.
#' @param ... Not used.
#' @return A named numeric vector, or with `intervals = TRUE` a data frame with columns `mean`,
#'   `post_sd`, `lower`, `upper`.
#' @examples
#' if (requireNamespace("nlme", quietly = TRUE)) {
#'   orth <- as.data.frame(nlme::Orthodont)
#'   fit <- quorle(distance ~ age | Sex, data = orth, random = ~ 1 + age | Subject,
#'                 control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#'   fixef(fit)
#'   fixef(fit, intervals = TRUE)
#'   head(coef(fit, by = "Subject"))
#' }
#' @name fixef.quorle
NULL

#' @importFrom nlme fixef
#' @export
nlme::fixef

#' @rdname fixef.quorle
#' @export
fixef.quorle <- function(object, intervals = FALSE, level = 0.95, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "fixef")
  validate_flag(intervals, "intervals")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  table <- fixed_effect_table(object, level)
  if (!intervals) return(stats::setNames(table$mean, rownames(table)))
  table
}

#' @rdname quorle-methods
#' @export
fitted.quorle <- function(object, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "fitted")
  stats::napredict(object$na.action, object$fitted.values)
}

#' @rdname quorle-methods
#' @export
residuals.quorle <- function(object, type = c("response", "pearson", "deviance"), ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "residuals")
  type <- validate_choice(type, c("response", "pearson", "deviance"), "type")
  r <- object$residuals
  if (type == "pearson") {
    # As for glm(): divided by the square root of the variance function (p (1 - p) for a binary
    # outcome, 1 for a Gaussian response) and multiplied by the square root of the weights.
    r <- fit_family_record(object)$pearson(object, r)
  } else if (type == "deviance") {
    record <- fit_family_record(object)
    if (is.null(record$deviance)) {
      stop(sprintf("Deviance residuals are given for the binomial (logit) family, not for %s.",
                   record$name), call. = FALSE)
    }
    r <- record$deviance(object, object$y, object$fitted.values)
    names(r) <- names(object$residuals)
  }
  stats::naresid(object$na.action, r)
}

#' @rdname quorle-methods
#' @importFrom stats sigma
#' @export
sigma.quorle <- function(object, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "sigma")
  # No error scale: a probit latent error has sd 1 by definition; the logistic families have none.
  if (is.null(object$sigma)) return(1)
  mean(object$sigma[object$kept, ])
}

#' @rdname quorle-methods
#' @importFrom stats nobs
#' @export
nobs.quorle <- function(object, ...) object$n

#' @rdname quorle-methods
#' @export
formula.quorle <- function(x, ...) x$formula

#' @rdname quorle-methods
#' @export
terms.quorle <- function(x, ...) x$terms

#' @rdname quorle-methods
#' @export
model.frame.quorle <- function(formula, ...) formula$model

#' @rdname quorle-methods
#' @export
update.quorle <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (!missing(formula.)) {
    if (!identical(object$design$interface, "formula")) {
      stop("`formula.` applies to fits made with a formula.", call. = FALSE)
    }
    call[[2]] <- update_bar_formula(object$formula, formula.)
  }
  extras <- match.call(expand.dots = FALSE)$...
  for (name in names(extras)) call[[name]] <- extras[[name]]
  if (evaluate) eval(call, parent.frame()) else call
}

# update() of `response ~ covariates | modifiers`: each side updated on its own; a change
# without a bar concerns the covariates.
update_bar_formula <- function(old, new) {
  parts <- split_formula(old)
  new_rhs <- if (length(new) == 3) new[[3]] else new[[2]]
  has_bar <- is.call(new_rhs) && identical(new_rhs[[1]], as.name("|"))
  lhs <- if (length(new) == 3) new[[2]] else as.name(".")
  new_cov <- call("~", lhs, if (has_bar) new_rhs[[2]] else new_rhs)
  new_mod <- if (has_bar) call("~", new_rhs[[3]]) else quote(~ .)
  cov <- stats::update.formula(parts$covariates, stats::as.formula(new_cov))
  mod <- stats::update.formula(parts$modifiers, stats::as.formula(new_mod))
  stats::as.formula(call("~", cov[[2]], call("|", cov[[3]], mod[[2]])),
                    env = environment(old))
}

# The traces of the error parameters: sigma (Gaussian responses) and rho (compound symmetry).
error_parameters <- function(x) {
  params <- list()
  if (!is.null(x$sigma)) params$sigma <- x$sigma
  if (!is.null(x$rho)) params$rho <- x$rho
  params
}

describe_errors <- function(x) {
  if (x$errors == "compound_symmetry") {
    sprintf("compound symmetry within %d subjects", length(unique(x$subject)))
  } else {
    "independent"
  }
}

# Equal-tailed credible limits at `level`: c(lower, upper) of all the draws (of every chain,
# when they come as a matrix), and per column of a matrix of draws (two rows: lower, upper).
interval_limits <- function(draws, level) {
  a <- (1 - level) / 2
  stats::quantile(draws, c(a, 1 - a), names = FALSE)
}

column_limits <- function(draws, level) {
  a <- (1 - level) / 2
  apply(draws, 2, stats::quantile, c(a, 1 - a), names = FALSE)
}

print_call <- function(call) {
  cat("\nCall:\n", paste(deparse(call, width.cutoff = 80), collapse = "\n"), "\n\n", sep = "")
}

#' @rdname quorle-methods
#' @export
print.quorle <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  check_fit_object(x)
  cat("Bayesian varying-coefficient model with tree ensembles\n")
  print_call(x$call)
  mods <- vapply(x$design$modifiers, function(m) m$type, "")
  if (x$p > 0) {
    cat(sprintf("%d observations; coefficients: %s\n", x$n, paste(x$coef_names, collapse = ", ")))
    cat(sprintf("Modifiers: %s\n", paste(sprintf("%s (%s)", names(mods), mods), collapse = ", ")))
  } else {
    cat(sprintf("%d observations; every coefficient constant (no modifiers)\n", x$n))
  }
  print_constant_line(x, digits)
  described <- fit_family_record(x)$describe(x$errors)
  if (!is.null(described)) cat(described, "\n", sep = "")
  cat(sprintf("Errors: %s%s\n", describe_errors(x), if (!is.null(x$weights)) ", weighted" else ""))
  if (!is.null(x$random)) {
    cat(sprintf("Random effects: %s\n", paste(vapply(x$random, function(r) {
      sprintf("%s (%s; %d levels)", r$group, paste(r$columns, collapse = ", "), length(r$levels))
    }, ""), collapse = ", ")))
  }
  cat(sprintf("%d chain(s) x %d draws%s\n", x$chains, x$control$n_draws,
              if (x$p > 0) sprintf(", %d trees per coefficient", x$control$n_trees) else ""))
  params <- error_parameters(x)
  for (name in names(params)) {
    d <- params[[name]][x$kept, ]
    ci <- interval_limits(d, 0.95)
    cat(sprintf("%-6s %s (95%% interval %s to %s)\n", paste0(name, ":"),
                format(mean(d), digits = digits), format(ci[1], digits = digits),
                format(ci[2], digits = digits)))
  }
  invisible(x)
}

#' @rdname quorle-methods
#' @export
summary.quorle <- function(object, level = 0.95, ...) {
  check_fit_object(object)
  check_unused_arguments(..., .method = "summary")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  params <- error_parameters(object)
  error_table <- do.call(rbind, lapply(names(params), function(name) {
    d <- params[[name]][object$kept, ]
    ci <- interval_limits(d, level)
    data.frame(mean = mean(d), post_sd = stats::sd(d), lower = ci[1], upper = ci[2],
               row.names = name)
  }))
  convergence <- fit_convergence(object)
  if (!is.null(error_table)) {
    matched <- convergence[match(rownames(error_table), convergence$parameter), ]
    for (column in c("rhat", "ess_bulk", "ess_tail")) error_table[[column]] <- matched[[column]]
  }
  counts <- object$split_counts[object$kept, , , , drop = FALSE]
  usage <- apply(counts, c(2, 3), mean)
  if (length(usage)) usage <- sweep(usage, 2, pmax(colSums(usage), .Machine$double.eps), "/")
  structure(list(call = object$call, n = object$n, errors = describe_errors(object),
                 family = fit_family(object),
                 weighted = !is.null(object$weights), chains = object$chains,
                 n_draws = object$control$n_draws, n_burn = object$control$n_burn,
                 n_trees = object$control$n_trees, level = level,
                 coefficients = if (object$p > 0) coefficient_table(object, level),
                 constant = constant_table(object, level, convergence), error = error_table,
                 variation = variation_table(object, level),
                 random = random_table(object, level),
                 rho_note = rho_bound_message(object),
                 convergence = convergence,
                 acceptance = if (object$p > 0) {
                   colMeans(apply(object$acceptance, c(1, 2), mean))
                 },
                 importance = if (!is.null(object$trees)) modifier_importance(object, level),
                 use_probability = apply(counts > 0, c(2, 3), mean), split_usage = usage),
            class = "summary.quorle")
}

# Per coefficient, how much the coefficient function varies: the posterior of its standard
# deviation over the training observations (original scale) and, with learnt scales, of its
# prior scale (standardised scale). NULL for fits that kept neither.
variation_table <- function(object, level) {
  if (is.null(object$coef_spread) || object$p == 0) return(NULL)
  spread <- object$coef_spread
  limits <- column_limits(spread, level)
  table <- data.frame(spread = colMeans(spread), spread_lower = limits[1, ],
                      spread_upper = limits[2, ], row.names = object$coef_names)
  if (!is.null(object$coef_scale)) {
    # kept iterations x coefficients x chains to (iterations of every chain) x coefficients
    scale <- matrix(aperm(object$coef_scale[object$kept, , , drop = FALSE], c(1, 3, 2)),
                    ncol = dim(object$coef_scale)[2])
    limits <- column_limits(scale, level)
    table$scale <- colMeans(scale)
    table$scale_lower <- limits[1, ]
    table$scale_upper <- limits[2, ]
  }
  table
}

# Per coefficient: the posterior of its average over the training observations (mean, sd,
# credible limits), and the spread of its posterior mean across the observations.
coefficient_table <- function(object, level) {
  post <- object$coefficients
  table <- data.frame(mean = colMeans(post), post_sd = NA_real_, lower = NA_real_,
                      upper = NA_real_, sd_over_data = apply(post, 2, stats::sd),
                      min = apply(post, 2, min), median = apply(post, 2, stats::median),
                      max = apply(post, 2, max), row.names = object$coef_names)
  average <- if (!is.null(object$coef_average) || !is.null(object$draws) ||
                 !is.null(object$trees)) {
    coefficient_averages(object)
  }
  if (!is.null(average)) {
    limits <- column_limits(average, level)
    table$post_sd <- apply(average, 2, stats::sd)
    table$lower <- limits[1, ]
    table$upper <- limits[2, ]
  }
  table
}

#' @rdname quorle-methods
#' @export
print.summary.quorle <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Bayesian varying-coefficient model with tree ensembles\n")
  print_call(x$call)
  described <- fit_family_record(x)$describe(x$errors, summary = TRUE)
  if (!is.null(described)) cat(described, "\n", sep = "")
  cat(sprintf("Errors: %s%s; %d observations\n", x$errors, if (x$weighted) ", weighted" else "",
              x$n))
  cat(sprintf("%d chain(s) x %d draws after %d warm-up iterations%s\n\n",
              x$chains, x$n_draws, x$n_burn,
              if (!is.null(x$coefficients)) sprintf("; %d trees per coefficient", x$n_trees) else ""))
  pct <- function(p) paste0(format(100 * p, trim = TRUE), "%")
  a <- (1 - x$level) / 2
  print_constant_table(x$constant, x$level, digits)
  if (is.null(x$coefficients)) return(print_summary_tail(x, digits))
  tab <- x$coefficients
  average <- tab[c("mean", "post_sd", "lower", "upper")]
  names(average) <- c("Estimate", "Post. SD", pct(a), pct(1 - a))
  cat(sprintf("Coefficient functions, averaged over the data (%s credible intervals):\n",
              pct(x$level)))
  print(average, digits = digits)
  spread <- tab[c("sd_over_data", "min", "median", "max")]
  names(spread) <- c("SD", "Min", "Median", "Max")
  cat("\nVariation over the observations of each coefficient's posterior mean:\n")
  print(spread, digits = digits)
  if (!is.null(x$variation)) {
    v <- x$variation
    shown <- v[c("spread", "spread_lower", "spread_upper")]
    names(shown) <- c("SD over data", pct(a), pct(1 - a))
    if (!is.null(v$scale)) {
      learnt <- v[c("scale", "scale_lower", "scale_upper")]
      names(learnt) <- c("Learnt scale", paste0(" ", pct(a)), paste0(" ", pct(1 - a)))
      shown <- cbind(shown, learnt)
    }
    cat(sprintf(paste0("\nHow much each coefficient function varies: posterior of its SD over ",
                       "the data%s (%s credible intervals):\n"),
                if (!is.null(v$scale)) " and of its learnt prior scale (standardised)" else "",
                pct(x$level)))
    print(shown, digits = digits)
  }
  print_importance(x$importance, x$level, digits)
  print_summary_tail(x, digits, trees = TRUE)
}

# The error parameters, random effects, tree statistics (with varying coefficients) and
# convergence of a summary.
print_summary_tail <- function(x, digits, trees = FALSE) {
  pct <- function(p) paste0(format(100 * p, trim = TRUE), "%")
  a <- (1 - x$level) / 2
  if (!is.null(x$error)) {
    cat(sprintf("\nError parameters (%s credible intervals):\n", pct(x$level)))
    error <- x$error
    names(error)[1:4] <- c("Estimate", "Post. SD", pct(a), pct(1 - a))
    print(error, digits = digits)
    if (!is.null(x$rho_note)) cat(strwrap(x$rho_note, initial = "Note: ", prefix = "  "),
                                  sep = "\n")
  }
  if (!is.null(x$random)) {
    cat(sprintf("\nRandom effects: standard deviations and correlations (%s credible intervals):\n",
                pct(x$level)))
    r <- x$random
    names(r)[1:4] <- c("Estimate", "Post. SD", pct(a), pct(1 - a))
    print(r, digits = digits)
  }
  if (trees) {
    cat(paste0("\nModifier use: posterior probability that the coefficient's trees split on ",
               "it (noise modifiers can score high):\n"))
    print(x$use_probability, digits = digits)
    cat("\nShare of splitting rules on each modifier (columns: coefficients):\n")
    print(x$split_usage, digits = digits)
    cat("\nAcceptance rate of tree moves:\n")
    print(x$acceptance, digits = digits)
  }
  print_convergence(x$convergence, x$chains, digits)
  invisible(x)
}

# Per coefficient, the modifiers with the largest importance indices (all of them when few).
print_importance <- function(importance, level, digits, shown = 8) {
  if (is.null(importance)) return(invisible())
  pct <- function(p) paste0(format(100 * p, trim = TRUE), "%")
  a <- (1 - level) / 2
  cat(sprintf(paste0("\nModifier importance: how much each coefficient changes when one ",
                     "modifier is scrambled\n(posterior mean of the index in the ",
                     "coefficient's units, %s credible intervals, share of its variation):\n"),
              pct(level)))
  for (coef in unique(importance$coefficient)) {
    rows <- importance[importance$coefficient == coef, , drop = FALSE]
    top <- utils::head(rows, shown)
    tab <- data.frame(top$estimate, top$lower, top$upper, top$share, row.names = top$modifier)
    names(tab) <- c("Index", pct(a), pct(1 - a), "Share")
    cat(sprintf("%s:\n", coef))
    print(tab, digits = digits)
    if (nrow(rows) > shown) {
      cat(sprintf("  ... %d more modifiers with index at most %s (modifier_importance())\n",
                  nrow(rows) - shown, format(rows$estimate[shown + 1], digits = digits)))
    }
  }
}

# The convergence table of a fit; fits of earlier versions get it computed here.
fit_convergence <- function(object) {
  check_fit_layout(object)
  if (isTRUE(object$version >= 2L)) return(object$diagnostics)
  chain_diagnostics(object)
}

print_convergence <- function(convergence, chains, digits) {
  scales <- convergence[grepl("^coef_sd\\[", convergence$parameter), , drop = FALSE]
  convergence <- checked_quantities(convergence)
  standing <- convergence_standing(convergence, chains)
  missing <- convergence$parameter[is.na(standing)]
  if (chains == 1) {
    cat(paste0("\nOne chain: agreement between chains was not checked, so convergence is not ",
               "established (run chains = 4). Within the chain, split R-hat (its two halves):\n"))
  }
  target <- sprintf(paste0("R-hat at most %.2f, bulk and tail effective sample size at least ",
                           "%d per chain"), rhat_limit, ess_per_chain)
  assessed <- sum(!is.na(standing))
  short <- !is.na(standing) & standing != "ok"
  if (!assessed) {
    cat(if (chains > 1) "\n", "Convergence: unknown, since no diagnosed quantity could be ",
        "assessed.\n", sep = "")
  } else if (!any(short)) {
    cat(sprintf("%sConvergence: all %d reported quantities%s meet the reporting level (%s).\n",
                if (chains > 1) "\n" else "", assessed,
                if (length(missing)) " that could be assessed" else "", target))
  } else {
    poor <- sum(standing == "poor", na.rm = TRUE)
    cat(sprintf(paste0("%sConvergence: %d of %d reported quantities fall short of the reporting ",
                       "level (%s); %d of them past the warning level (R-hat above %.2f or an ",
                       "effective sample size below %d):\n"),
                if (chains > 1) "\n" else "", sum(short), nrow(convergence), target, poor,
                rhat_warn, ess_warn))
    flagged <- convergence[short, , drop = FALSE]
    flagged$status <- standing[short]
    worst <- pmin(flagged$ess_bulk, flagged$ess_tail, na.rm = TRUE)
    flagged <- flagged[order(flagged$status != "poor", -flagged$rhat, worst), , drop = FALSE]
    shown <- utils::head(flagged[c("rhat", "ess_bulk", "ess_tail", "status")], 10)
    rownames(shown) <- utils::head(flagged$parameter, 10)
    print(shown, digits = digits)
    if (nrow(flagged) > 10) {
      cat(sprintf("  ... and %d more (summary(fit)$convergence)\n", nrow(flagged) - 10))
    }
  }
  slow <- scales[!is.na(scales$ess_bulk) & scales$ess_bulk < ess_per_chain * chains, ]
  if (nrow(slow)) {
    cat(sprintf(paste0("The learnt coefficient scales mix more slowly (bulk effective sample ",
                       "size %s); the coefficient functions above are what the check judges.\n"),
                paste(sprintf("%s %.0f", slow$parameter, slow$ess_bulk), collapse = ", ")))
  }
  if (length(missing)) {
    cat(sprintf(paste0("Not assessed (fewer than %d draws per chain, or draws that do not ",
                       "vary): %s.\n"), min_diagnosed_draws, paste(missing, collapse = ", ")))
  }
}
