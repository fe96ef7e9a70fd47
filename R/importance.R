#' How much each modifier changes each coefficient function
#'
#' For every coefficient and modifier, the posterior of a total-effect (Sobol-type) index: how
#' much the coefficient function changes when that modifier alone is scrambled over the data,
#' computed draw by draw from the kept trees. Unlike the share of splitting rules or the
#' probability that a modifier is used at all (which noise modifiers reach through a few splits
#' that barely move the function), it measures the change itself, in the coefficient's units.
#'
#' @section Definition:
#' Let \eqn{\beta_j^{(s)}} be coefficient j's function in posterior draw s, \eqn{z_1, \dots,
#' z_n} the modifiers of the training rows used (a subsample of `max_rows` of them), and
#' \eqn{\pi_v} a random permutation of those rows, one per modifier v. With \eqn{z_i^{(v)}} the
#' row \eqn{z_i} whose modifier v is replaced by \eqn{z_{\pi_v(i), v}},
#' \deqn{T_{jv}^{(s)} = \frac{1}{2n} \sum_{i=1}^n \left(\beta_j^{(s)}(z_i) -
#'       \beta_j^{(s)}(z_i^{(v)})\right)^2.}
#' As n grows this is Jansen's estimator of the total-effect variance
#' \eqn{E[\mathrm{Var}(\beta_j(z) \mid z_{-v})]} with the modifiers treated as independent:
#' the part of the coefficient's variation over the data that involves modifier v, alone or
#' with others. It is zero exactly when no kept tree of the coefficient separates rows by v
#' (and small when such splits move the function little). Reported are
#' * `estimate`, `lower`, `upper`: the posterior mean and equal-tailed interval of
#'   \eqn{\sqrt{T_{jv}}}, in the coefficient's units (for a binary outcome, the probit scale);
#' * `share`, `share_lower`, `share_upper`: the same for \eqn{T_{jv} / V_j}, with \eqn{V_j}
#'   the draw's variance of the coefficient over the same rows (0 when the coefficient is
#'   constant in that draw). Shares of one coefficient sum to 1 when its function is additive in
#'   the modifiers and to more when modifiers interact;
#' * `split_share` and `use_probability`: the posterior mean share of the coefficient's
#'   splitting rules on the modifier, and the posterior probability that any of its trees
#'   splits on it, as [summary.quorle()] reported them before (over all kept draws).
#'
#' Scrambling breaks the dependence between modifier v and the others, so with strongly
#' dependent modifiers the index also reflects the coefficient at combinations the data do not
#' have (as permutation importance does in random forests).
#'
#' @section Reading the intervals:
#' Trees split on a noise modifier now and then, so its index is small but rarely exactly 0,
#' and its lower limit stays above 0: what separates signal from noise is the size of the
#' index, not whether its interval excludes 0.
#'
#' @section Subsampling and reproducibility:
#' Each kept draw's trees are evaluated at `max_rows` training rows for every modifier
#' (`max_rows` x (number of modifiers + 1) points per draw), over `max_draws` kept draws
#' spread evenly over the chains, as [plot.quorle()] does. The rows and permutations come
#' from R's random number generator started at `seed`; the generator's state of the session is
#' left as it was, so the result does not change from call to call. With `seed = NULL` the
#' session's generator is used (and advanced): call [set.seed()] first to reproduce. The draws
#' are dealt into 20 interleaved groups, each with its own permutation of the rows for every
#' modifier: one permutation's own error (of order \eqn{1/\sqrt{n}} relative to the index, 6%
#' for a jump with 300 rows) then enters the intervals instead of shifting every draw alike,
#' and the posterior mean averages it over 20 permutations.
#'
#' @param fit A fit from [quorle()] that kept its trees (the default).
#' @param level Probability of the intervals.
#' @param coef Coefficients to report (names or positions; default all).
#' @param max_rows,max_draws Upper bounds on the training rows and the kept draws used.
#' @param seed Seed of the row subsample and the permutations, or `NULL` to use the session's
#'   random number generator.
#' @param ... Not used: any argument given here is an error that names it.
#' @return A data frame with one row per coefficient and modifier, coefficients in the fit's
#'   order and, within each, modifiers by decreasing `estimate`: columns `coefficient`,
#'   `modifier`, `estimate`, `lower`, `upper`, `share`, `share_lower`, `share_upper`,
#'   `split_share` and `use_probability`. The call's settings are in its attributes `level`,
#'   `rows` and `draws` (the numbers used).
#' @seealso [summary.quorle()], which shows the index per coefficient, and
#'   `plot(fit, which = "importance")`.
#' @examples
#' set.seed(5)
#' df <- data.frame(x = rnorm(300), z = runif(300), w = runif(300))
#' df$y <- (1 + 2 * (df$z > 0.5)) * df$x + rnorm(300, sd = 0.3)
#' fit <- quorle(y ~ x | z + w, data = df,
#'               control = quorle_control(n_trees = 20, n_draws = 200, n_burn = 200))
#' modifier_importance(fit)
#' modifier_importance(fit, coef = "x", level = 0.9)
#' @export
modifier_importance <- function(fit, level = 0.95, coef = NULL, max_rows = 300,
                                max_draws = 200, seed = 1, ...) {
  check_unused_arguments(..., .method = "modifier_importance")
  if (!inherits(fit, "quorle")) stop("`fit` must be a fit from quorle().", call. = FALSE)
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  coefs <- if (is.null(coef)) fit$coef_names else {
    vapply(seq_along(coef), function(i) pick_name(coef[[i]], fit$coef_names, "coef"), "")
  }
  max_rows <- validate_count(max_rows, "max_rows", min = 2)
  max_draws <- validate_count(max_draws, "max_draws", min = 1)
  if (!is.null(seed)) validate_number(seed, "seed")
  if (is.null(fit$trees)) {
    stop(paste0("Modifier importance is computed from the kept trees, and this fit did not ",
                "keep them (keep_trees = FALSE in quorle_control()): refit with keep_trees = ",
                "TRUE."), call. = FALSE)
  }
  index <- with_seed(seed, importance_draws(fit, coefs, max_rows, max_draws))
  table <- importance_table(fit, index, level)
  structure(table, level = level, rows = index$n_rows, draws = index$n_draws)
}

# Runs `code` with R's generator started at `seed`, restoring the session's generator state
# afterwards (or from the session's state when `seed` is NULL).
with_seed <- function(seed, code) {
  if (is.null(seed)) return(code)
  had <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (had) {
    assign(".Random.seed", old, envir = globalenv())
  } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    rm(".Random.seed", envir = globalenv())
  })
  set.seed(seed)
  code
}

# Per coefficient, draws x modifiers matrices of the index T (coefficient's units squared) and
# the draws' variances of the coefficients over the rows used. The draws are dealt into
# `n_groups` interleaved groups, each with its own permutations: the posterior mean then
# averages over that many permutations, and the intervals carry the permutation's noise. Each
# group's points are evaluated in one call per block of modifiers, sized so that the draws held
# at once stay near 4 million numbers.
importance_draws <- function(fit, coefs, max_rows, max_draws, n_groups = 20) {
  subsets <- plot_subsets(fit, max_draws, max_rows)
  info <- fit$design$modifiers
  codes <- encode_modifiers(info, fit$design$modifier_data[subsets$rows, , drop = FALSE])
  n <- length(subsets$rows)
  S <- length(subsets$draws)
  at_rows <- coefficient_draws(fit, codes, subsets$draws)[, , coefs, drop = FALSE]
  # Population variance over the rows, the quantity that T estimates for a function of one
  # modifier.
  spread <- matrix(apply(at_rows, c(1, 3), function(b) mean((b - mean(b))^2)), S, length(coefs))
  R <- length(info)
  index <- array(0, c(S, R, length(coefs)), dimnames = list(NULL, names(info), coefs))
  groups <- split(seq_len(S), (seq_len(S) - 1) %% min(n_groups, S))
  for (group in groups) {
    permutations <- lapply(info, function(m) sample.int(n))
    per_block <- max(1, floor(4e6 / (length(group) * n * fit$p)))
    for (block in split(seq_len(R), ceiling(seq_len(R) / per_block))) {
      scrambled <- scrambled_codes(codes, info, block, permutations)
      beta <- coefficient_draws(fit, scrambled, subsets$draws[group])[, , coefs, drop = FALSE]
      for (b in seq_along(block)) {
        change <- beta[, (b - 1) * n + seq_len(n), , drop = FALSE] -
          at_rows[group, , , drop = FALSE]
        index[group, block[b], ] <- apply(change^2, c(1, 3), mean) / 2
      }
    }
  }
  list(index = index, spread = spread, n_rows = n, n_draws = S)
}

# The encoded rows repeated once per modifier of `block`, that modifier's codes permuted in its
# copy. Continuous and categorical modifiers are coded in separate matrices, one row each.
scrambled_codes <- function(codes, info, block, permutations) {
  types <- vapply(info, function(m) m$type, "")
  n <- ncol(if (any(types == "continuous")) codes$Z_cont else codes$Z_cat)
  copies <- rep(seq_len(n), times = length(block))
  out <- codes
  if (any(types == "continuous")) out$Z_cont <- codes$Z_cont[, copies, drop = FALSE]
  if (any(types == "categorical")) out$Z_cat <- codes$Z_cat[, copies, drop = FALSE]
  for (b in seq_along(block)) {
    v <- block[b]
    kind <- types[v]
    position <- sum(types[seq_len(v)] == kind)
    columns <- (b - 1) * n + seq_len(n)
    if (kind == "continuous") {
      out$Z_cont[position, columns] <- codes$Z_cont[position, permutations[[v]]]
    } else {
      out$Z_cat[position, columns] <- codes$Z_cat[position, permutations[[v]]]
    }
  }
  out
}

importance_table <- function(fit, draws, level) {
  a <- (1 - level) / 2
  usage <- split_usage_by_modifier(fit)
  coefs <- dimnames(draws$index)[[3]]
  pieces <- lapply(seq_along(coefs), function(k) {
    T <- matrix(draws$index[, , k], ncol = dim(draws$index)[2])
    root <- sqrt(T)
    # A coefficient constant over the rows in a draw has no variation to share out.
    share <- T / ifelse(draws$spread[, k] > 0, draws$spread[, k], 1)
    share[draws$spread[, k] <= 0, ] <- 0
    modifiers <- dimnames(draws$index)[[2]]
    piece <- data.frame(
      coefficient = coefs[k], modifier = modifiers,
      estimate = colMeans(root),
      lower = apply(root, 2, stats::quantile, a, names = FALSE),
      upper = apply(root, 2, stats::quantile, 1 - a, names = FALSE),
      share = colMeans(share),
      share_lower = apply(share, 2, stats::quantile, a, names = FALSE),
      share_upper = apply(share, 2, stats::quantile, 1 - a, names = FALSE),
      split_share = usage$share[modifiers, coefs[k]],
      use_probability = usage$use[modifiers, coefs[k]],
      stringsAsFactors = FALSE)
    piece[order(-piece$estimate), ]
  })
  out <- do.call(rbind, pieces)
  rownames(out) <- paste(out$coefficient, out$modifier, sep = ":")
  out
}

# Modifiers x coefficients: the posterior mean share of splitting rules on each modifier and
# the posterior probability that a coefficient's trees split on it at all.
split_usage_by_modifier <- function(fit) {
  counts <- fit$split_counts[fit$kept, , , , drop = FALSE]
  usage <- apply(counts, c(2, 3), mean)
  list(share = sweep(usage, 2, pmax(colSums(usage), .Machine$double.eps), "/"),
       use = apply(counts > 0, c(2, 3), mean))
}
