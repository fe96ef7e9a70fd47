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

assemble_fit <- function(runs, call, errors, y, X, subjects, design, scaling, test, prior,
                         control, resolved) {
  chains <- length(runs)
  sc <- scaling
  coef_names <- colnames(X)
  mod_names <- names(design$modifiers)
  # The native order of modifiers: continuous ones first, then categorical ones.
  native_order <- c(Filter(function(m) design$modifiers[[m]]$type == "continuous", mod_names),
                    Filter(function(m) design$modifiers[[m]]$type == "categorical", mod_names))
  rescale_mean <- function(m) native_rescale_mean(m, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
  rescale_draws <- function(a) native_rescale_draws(a, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
  average <- function(f) Reduce(`+`, lapply(runs, f)) / chains
  name_coefs <- function(a) {
    if (is.null(a)) return(NULL)
    dn <- vector("list", length(dim(a)))
    dn[[length(dn)]] <- coef_names
    dimnames(a) <- dn
    a
  }

  coefficients <- name_coefs(average(function(r) rescale_mean(r$beta_train_mean)))
  fitted <- average(function(r) r$fit_train_mean[, 1]) * sc$y_sd + sc$y_mean
  draws <- NULL
  if (control$keep_draws) {
    draws <- list(coefficients = name_coefs(stack_draws(lapply(runs, function(r) rescale_draws(r$beta_train)))),
                  fitted = stack_draws(lapply(runs, function(r) r$fit_train * sc$y_sd + sc$y_mean)))
  }
  test_out <- NULL
  if (!is.null(test)) {
    # A single test row was passed twice (see duplicate_single()).
    rows <- seq_len(test$n)
    test_mean <- average(function(r) rescale_mean(r$beta_test_mean))
    test_out <- list(coefficients = name_coefs(test_mean[rows, , drop = FALSE]),
                     fitted = (average(function(r) r$fit_test_mean[, 1]) * sc$y_sd +
                                 sc$y_mean)[rows])
    if (control$keep_draws) {
      test_out$draws <- list(
        coefficients = name_coefs(stack_draws(lapply(runs, function(r) {
          rescale_draws(r$beta_test)[, rows, , drop = FALSE]
        }))),
        fitted = stack_draws(lapply(runs, function(r) {
          r$fit_test[, rows, drop = FALSE] * sc$y_sd + sc$y_mean
        })))
    }
  }
  trace <- function(name, scale = 1) {
    out <- vapply(runs, function(r) r[[name]][, 1], numeric(nrow(runs[[1]][[name]]))) * scale
    matrix(out, ncol = chains, dimnames = list(NULL, paste0("chain", seq_len(chains))))
  }
  per_chain_array <- function(name) {
    if (!name %in% names(runs[[1]])) return(NULL)
    a <- unlist(lapply(runs, function(r) r[[name]]), use.names = FALSE)
    dim(a) <- c(dim(runs[[1]][[name]]), chains)
    a
  }
  split_counts <- per_chain_array("var_count")
  dimnames(split_counts) <- list(NULL, native_order, coef_names, paste0("chain", seq_len(chains)))
  theta <- per_chain_array("theta")
  if (!is.null(theta)) dimnames(theta) <- dimnames(split_counts)
  acceptance <- per_chain_array("total_accept") / control$n_trees
  dimnames(acceptance) <- list(NULL, coef_names, paste0("chain", seq_len(chains)))

  object <- list(
    call = call, errors = errors, n = length(y), p = ncol(X), chains = chains,
    coef_names = coef_names, coefficients = coefficients, fitted.values = fitted,
    residuals = y - fitted, y = y, X = X, subject = subjects$subj_id, draws = draws,
    sigma = trace("sigma", sc$y_sd),
    rho = if (errors == "compound_symmetry") trace("rho"),
    acceptance = acceptance, split_counts = split_counts, theta = theta,
    trees = if (control$keep_trees) do.call(c, lapply(runs, function(r) r$trees)),
    test = test_out, design = design, scaling = scaling, prior = prior, control = control,
    prior_resolved = resolved)
  object$kept <- control$n_burn + (seq_len(control$n_draws) - 1) * control$thin + 1
  object$diagnostics <- chain_diagnostics(object)
  class(object) <- "quorle"
  object
}
