# From the native results of one or more chains to a `quorle` object on the original scales.

stack_draws <- function(arrays) {
  if (length(arrays) == 1) return(arrays[[1]])
  d <- dim(arrays[[1]])
  out <- array(0, c(d[1] * length(arrays), d[-1]))
  for (c in seq_along(arrays)) {
    rows <- (c - 1) * d[1] + seq_len(d[1])
    if (length(d) == 2) out[rows, ] <- arrays[[c]] else out[rows, , ] <- arrays[[c]]
  }
  out
}

# Fits of the chain (weight-scaled and standardised) back on the response's scale: divided by
# sqrt(w), unstandardised, offset added. `by` is 1 for a vector of observations and 2 for a
# draws x observations matrix. Unweighted fits without offset skip the steps that would be
# exact no-ops, so their numbers are those of the plain rescaling.
response_scale <- function(f, scaling, root = NULL, offset = NULL, by = 1) {
  apply_rows <- function(x, v, op) if (by == 1) op(x, v) else sweep(x, 2, v, op)
  if (!is.null(root)) f <- apply_rows(f, root, `/`)
  f <- f * scaling$y_sd + scaling$y_mean
  if (!is.null(offset) && any(offset != 0)) f <- apply_rows(f, offset, `+`)
  f
}

assemble_fit <- function(runs, call, errors, data, subjects, design, scaling, test, prior,
                         control, resolved, frame) {
  chains <- length(runs)
  sc <- scaling
  coef_names <- colnames(data$X)
  root <- if (!is.null(data$weights)) sqrt(data$weights)
  rescale_mean <- function(m) native_rescale_mean(m, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
  rescale_draws <- function(a) native_rescale_draws(a, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
  average <- function(f) Reduce(`+`, lapply(runs, f)) / chains
  name_coefs <- function(a, rows = NULL) {
    if (is.null(a)) return(NULL)
    dn <- vector("list", length(dim(a)))
    dn[[length(dn)]] <- coef_names
    if (!is.null(rows)) dn[[1]] <- rows
    dimnames(a) <- dn
    a
  }

  coefficients <- name_coefs(average(function(r) rescale_mean(r$beta_train_mean)),
                             data$row_names)
  fitted <- response_scale(average(function(r) r$fit_train_mean[, 1]), sc, root, data$offset)
  names(fitted) <- data$row_names
  draws <- NULL
  if (control$keep_draws) {
    draws <- list(
      coefficients = name_coefs(stack_draws(lapply(runs, function(r) rescale_draws(r$beta_train)))),
      fitted = stack_draws(lapply(runs, function(r) {
        response_scale(r$fit_train, sc, root, data$offset, by = 2)
      })))
  }
  y <- stats::setNames(data$y, data$row_names)
  object <- list(
    call = call, formula = design$formula, terms = design$terms, model = frame,
    na.action = attr(frame, "na.action"), errors = errors, n = data$n, p = ncol(data$X),
    chains = chains, coef_names = coef_names, coefficients = coefficients,
    fitted.values = fitted, residuals = y - fitted, y = data$y, X = data$X,
    offset = data$offset, weights = data$weights,
    subject = subjects$subj_id, subject_levels = subjects$levels, draws = draws,
    sigma = chain_trace(runs, "sigma", sc$y_sd),
    rho = if (errors == "compound_symmetry") chain_trace(runs, "rho"),
    rho_tuning = rho_tuning(runs),
    trees = if (control$keep_trees) do.call(c, lapply(runs, function(r) r$trees)),
    test = if (!is.null(test)) assemble_test(runs, test, sc, rescale_mean, rescale_draws,
                                             name_coefs, control),
    design = design, scaling = scaling, prior = prior, control = control,
    prior_resolved = resolved)
  object <- c(object, chain_counts(runs, design, coef_names, control))
  object$kept <- control$n_burn + (seq_len(control$n_draws) - 1) * control$thin + 1
  object$diagnostics <- chain_diagnostics(object)
  class(object) <- "quorle"
  object
}

# The rho walk's final step and acceptance rate over the kept draws, per chain (fits whose
# error update tunes the walk).
rho_tuning <- function(runs) {
  if (is.null(runs[[1]]$rho_step)) return(NULL)
  out <- rbind(step = vapply(runs, function(r) r$rho_step, numeric(1)),
               acceptance = vapply(runs, function(r) r$rho_accept, numeric(1)))
  colnames(out) <- paste0("chain", seq_along(runs))
  out
}

assemble_test <- function(runs, test, sc, rescale_mean, rescale_draws, name_coefs, control) {
  chains <- length(runs)
  average <- function(f) Reduce(`+`, lapply(runs, f)) / chains
  # A single test row was passed twice (see duplicate_single()).
  rows <- seq_len(test$n)
  test_mean <- average(function(r) rescale_mean(r$beta_test_mean))
  fitted <- response_scale(average(function(r) r$fit_test_mean[, 1])[rows], sc, NULL,
                           test$offset)
  out <- list(coefficients = name_coefs(test_mean[rows, , drop = FALSE], test$row_names),
              fitted = stats::setNames(fitted, test$row_names))
  if (control$keep_draws) {
    out$draws <- list(
      coefficients = name_coefs(stack_draws(lapply(runs, function(r) {
        rescale_draws(r$beta_test)[, rows, , drop = FALSE]
      }))),
      fitted = stack_draws(lapply(runs, function(r) {
        response_scale(r$fit_test[, rows, drop = FALSE], sc, NULL, test$offset, by = 2)
      })))
    dimnames(out$draws$fitted) <- list(NULL, test$row_names)
  }
  out
}

chain_trace <- function(runs, name, scale = 1) {
  chains <- length(runs)
  out <- vapply(runs, function(r) r[[name]][, 1], numeric(nrow(runs[[1]][[name]]))) * scale
  matrix(out, ncol = chains, dimnames = list(NULL, paste0("chain", seq_len(chains))))
}

# Acceptance counts per kept draw, and per-iteration split counts (and splitting
# probabilities) per modifier and coefficient, labelled in the native order of modifiers:
# continuous ones first, then categorical ones.
chain_counts <- function(runs, design, coef_names, control) {
  chains <- length(runs)
  mod_names <- names(design$modifiers)
  native_order <- c(Filter(function(m) design$modifiers[[m]]$type == "continuous", mod_names),
                    Filter(function(m) design$modifiers[[m]]$type == "categorical", mod_names))
  per_chain_array <- function(name) {
    if (!name %in% names(runs[[1]])) return(NULL)
    a <- unlist(lapply(runs, function(r) r[[name]]), use.names = FALSE)
    dim(a) <- c(dim(runs[[1]][[name]]), chains)
    a
  }
  chain_names <- paste0("chain", seq_len(chains))
  split_counts <- per_chain_array("var_count")
  dimnames(split_counts) <- list(NULL, native_order, coef_names, chain_names)
  theta <- per_chain_array("theta")
  if (!is.null(theta)) dimnames(theta) <- dimnames(split_counts)
  acceptance <- per_chain_array("total_accept") / control$n_trees
  dimnames(acceptance) <- list(NULL, coef_names, chain_names)
  list(acceptance = acceptance, split_counts = split_counts, theta = theta)
}
