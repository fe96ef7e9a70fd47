#' How much each modifier changes each coefficient function
#'
#' For every coefficient and modifier, the posterior of how much the coefficient function changes
#' when that modifier alone is scrambled over the data (a Sobol-type total-effect index),
#' computed draw by draw from the kept trees, in the coefficient's units and as a share of its
#' variation. Unlike the share of splitting rules or the probability that a modifier is used at
#' all (which noise modifiers reach through splits that fit noise), it measures the change
#' itself.
#'
#' @section Definition:
#' Let \eqn{\beta^{(s)}} be a coefficient's function in posterior draw s, \eqn{z_1, \dots, z_n}
#' the modifiers of the training rows used (a subsample of `max_rows` of them), \eqn{\pi} a
#' random permutation of those rows and \eqn{z_i^{(v)}} the row \eqn{z_i} whose modifier v is
#' replaced by \eqn{z_{\pi(i), v}}. The change of draw s at row i is
#' \eqn{\Delta_i^{(s)} = \beta^{(s)}(z_i) - \beta^{(s)}(z_i^{(v)})}, and the total index of the
#' draw is
#' \deqn{T^{(s)} = \frac{1}{2n} \sum_{i=1}^n \left(\Delta_i^{(s)}\right)^2,}
#' Jansen's estimator of the total-effect variance \eqn{E[\mathrm{Var}(\beta(z) \mid z_{-v})]}
#' with the modifiers taken as independent: the part of the coefficient's variation that
#' involves v, alone or with other modifiers.
#'
#' Averaged over the posterior, \eqn{T} adds up two things: the index of the posterior mean
#' function, whose change is the mean change \eqn{\bar\Delta_i}, and the posterior variance of
#' the changes, \eqn{\frac{1}{2n}\sum_i \mathrm{Var}(\Delta_i)}. The second is what noise
#' modifiers live on: trees split on them now and then to fit noise, moving the function in a
#' different direction in every stretch of the chain, so that their changes cancel in the mean.
#' The headline index therefore takes from each draw's index the part of its change that departs
#' from the posterior mean change:
#' \deqn{U^{(s)} = T^{(s)} - \frac{1}{2n} \sum_{i=1}^n \left(\Delta_i^{(s)} -
#'       \bar\Delta_i\right)^2 = \frac{1}{2n} \sum_{i=1}^n \left(2 \Delta_i^{(s)}\bar\Delta_i -
#'       \bar\Delta_i^2\right).}
#' Its posterior mean is the index of the posterior mean function, and its spread over the
#' draws is, to first order, that of \eqn{T}: the posterior uncertainty of the index along the
#' change the draws agree on. It is computed as \eqn{U^{(s)} = 2C^{(s)} - \bar C} with
#' \eqn{C^{(s)} = \frac{1}{2n}\sum_i \Delta_i^{(s)} \bar\Delta_i^{(-s)}}, where
#' \eqn{\bar\Delta^{(-s)}} is the mean change of the other draws used, so that no draw's own
#' noise counts as agreement (\eqn{\bar C} then estimates the squared mean change without the
#' variance term). \eqn{U} is negative for a draw that moves the function against the posterior
#' mean change. Both indices are averaged over two permutations, each applied to every draw
#' (which the mean change needs). Reported are
#' * `estimate`, `lower`, `upper`: the posterior mean and equal-tailed interval of the signed
#'   root \eqn{\mathrm{sign}(U)\sqrt{|U|}}, in the coefficient's units (for a binary outcome,
#'   the probit scale);
#' * `share`, `share_lower`, `share_upper`: the same for \eqn{U / V}, with \eqn{V} the draw's
#'   variance of the coefficient over the same rows (0 when the coefficient is constant in that
#'   draw). Shares of one coefficient sum to about 1 when its function is additive in the
#'   modifiers and to more when modifiers interact. For a coefficient that barely varies they
#'   share out almost nothing: read the index first;
#' * `total`, `total_lower`, `total_upper`: the posterior mean and interval of
#'   \eqn{\sqrt{T}}, the change of each draw including its noise;
#' * `split_share` and `use_probability`: the posterior mean share of the coefficient's
#'   splitting rules on the modifier, and the posterior probability that any of its trees
#'   splits on it (over all kept draws), as in [summary.quorle()].
#'
#' Scrambling breaks the dependence between modifier v and the others, so with strongly
#' dependent modifiers the index also reflects the coefficient at combinations the data do not
#' have (as permutation importance does in random forests), and how the fit divides a change
#' between correlated modifiers is uncertain: read their indices together.
#'
#' @section Reading the intervals:
#' A modifier that no tree of the coefficient uses in a draw has \eqn{T = 0} in that draw and
#' \eqn{U = -\bar C}, minus the squared mean change (the draw departs from it by all of it);
#' one the trees use now and then for noise gets a small index whose interval reaches 0 or a
#' little below. The posterior mean of an index that is 0 in most draws can lie outside its
#' interval. A modifier that a stretch of the chain uses throughout can still get a sizeable
#' index: the posterior of a single chain does not always average such stretches out, and more
#' draws or chains help. What separates signal from noise is the size of the index with its
#' interval; `total` shows how much more the single draws move.
#'
#' @section Subsampling and reproducibility:
#' Each kept draw's trees are evaluated at `max_rows` training rows and, for each of two
#' permutations, at those rows with each modifier scrambled (`max_rows` x (2 x number of
#' modifiers + 1) points per draw), over `max_draws` kept draws spread evenly over the chains,
#' as [plot.quorle()] does. The rows and permutations come from R's random number generator
#' started at `seed`; the generator's state of the session is left as it was, so the result does
#' not change from call to call. With `seed = NULL` the session's generator is used (and
#' advanced): call [set.seed()] first to reproduce. The permutations' own error (of order
#' \eqn{1/\sqrt{2n}} relative to the index) is shared by all draws and not in the intervals.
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
#'   `modifier`, `estimate`, `lower`, `upper`, `share`, `share_lower`, `share_upper`, `total`,
#'   `total_lower`, `total_upper`, `split_share` and `use_probability`. The call's settings
#'   are in its attributes `level`, `rows` and `draws` (the numbers used).
#' @seealso [summary.quorle()], which shows the index per coefficient, and
#'   `plot(fit, which = "importance")`.
#' @examples
#' set.seed(5)
#' df <- data.frame(x = rnorm(300), z = runif(300), w = runif(300))
#' df$y <- (1 + 2 * (df$z > 0.5)) * df$x + rnorm(300, sd = 0.3)
#' # Short chains keep the example quick; they do not converge, and the fit warns so.
#' fit <- quorle(y ~ x | z + w, data = df,
#'               control = quorle_control(n_trees = 20, n_draws = 200, n_burn = 200))
#' modifier_importance(fit)
#' modifier_importance(fit, coef = "x", level = 0.9)
#' @export
modifier_importance <- function(fit, level = 0.95, coef = NULL, max_rows = 300,
                                max_draws = 200, seed = 1, ...) {
  check_unused_arguments(..., .method = "modifier_importance")
  if (!inherits(fit, "quorle")) stop("`fit` must be a fit from quorle().", call. = FALSE)
  check_fit_object(fit)
  require_varying(fit, "modifier_importance()")
  validate_number(level, "level", 0, 1, lower_open = TRUE, upper_open = TRUE)
  coefs <- if (is.null(coef)) fit$coef_names else {
    vapply(seq_along(coef), function(i) pick_name(coef[[i]], fit$coef_names, "coef"), "")
  }
  max_rows <- validate_count(max_rows, "max_rows", min = 2)
  max_draws <- validate_count(max_draws, "max_draws", min = 1)
  if (!is.null(seed)) validate_number(seed, "seed")
  require_trees(fit, "Modifier importance is")
  index <- with_seed(seed, importance_draws(fit, coefs, max_rows, max_draws))
  table <- importance_table(fit, index, level)
  structure(table, level = level, rows = index$n_rows, draws = index$n_draws)
}

# Runs `code` with R's generator started at `seed`, restoring the session's generator state
# afterwards (or from the session's state when `seed` is NULL).
with_seed <- function(seed, code) {
  if (is.null(seed)) return(code)
  restore <- saved_seed()
  on.exit(restore())
  set.seed(seed)
  code
}

# Draws x modifiers x coefficients arrays of the indices U (`along`) and T (`total`), in the
# coefficient's units squared, and the draws' variances of the coefficients over the rows used.
# Every permutation is applied to every draw, since U needs the mean change over the draws at
# the same scrambled points. The points are evaluated a block of modifiers at a time, sized so
# that the draws held at once stay near 4 million numbers.
importance_draws <- function(fit, coefs, max_rows, max_draws, n_permutations = 2) {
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
  along <- total <- array(0, c(S, R, length(coefs)), dimnames = list(NULL, names(info), coefs))
  per_block <- max(1, floor(4e6 / (S * n * fit$p)))
  for (k in seq_len(n_permutations)) {
    permutations <- lapply(info, function(m) sample.int(n))
    for (block in split(seq_len(R), ceiling(seq_len(R) / per_block))) {
      scrambled <- scrambled_codes(codes, info, block, permutations)
      beta <- coefficient_draws(fit, scrambled, subsets$draws)[, , coefs, drop = FALSE]
      for (b in seq_along(block)) {
        for (j in seq_along(coefs)) {
          change <- matrix(beta[, (b - 1) * n + seq_len(n), j] - at_rows[, , j], S, n)
          # The other draws' mean change; a single draw is its own reference.
          others <- if (S > 1) sweep(-change, 2, colSums(change), "+") / (S - 1) else change
          total[, block[b], j] <- total[, block[b], j] + rowMeans(change^2) / 2
          along[, block[b], j] <- along[, block[b], j] + rowMeans(change * others) / 2
        }
      }
    }
  }
  # U = 2 C - mean(C): each draw's index less its departure from the mean change.
  along <- along / n_permutations
  along <- 2 * along - rep(colMeans(matrix(along, S)), each = S)
  list(along = along, total = total / n_permutations, spread = spread, n_rows = n,
       n_draws = S)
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
  summarise <- function(x, name) {
    limits <- column_limits(x, level)
    out <- data.frame(colMeans(x), limits[1, ], limits[2, ])
    stats::setNames(out, paste0(name, c("", "_lower", "_upper")))
  }
  usage <- split_usage_by_modifier(fit)
  coefs <- dimnames(draws$along)[[3]]
  modifiers <- dimnames(draws$along)[[2]]
  pieces <- lapply(seq_along(coefs), function(k) {
    U <- matrix(draws$along[, , k], ncol = length(modifiers))
    # A coefficient constant over the rows in a draw has no variation to share out.
    variance <- draws$spread[, k]
    share <- U / ifelse(variance > 0, variance, 1)
    share[variance <= 0, ] <- 0
    index <- summarise(sign(U) * sqrt(abs(U)), "estimate")
    names(index) <- c("estimate", "lower", "upper")
    piece <- data.frame(coefficient = coefs[k], modifier = modifiers, index,
                        summarise(share, "share"),
                        summarise(sqrt(matrix(draws$total[, , k], ncol = length(modifiers))),
                                  "total"),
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
