# From the native results of one or more chains to a `quorle` object on the original scales.
# Per observation the object keeps posterior means and standard deviations; per kept draw only
# small summaries (each coefficient's average over the data, the fits at a few monitored rows);
# the trees as a compact table. Per-draw values at every observation are kept only on request
# (keep_draws), and are otherwise computed from the trees when a method needs them.

# Layout of the object; fits without it were made by earlier versions (text trees). Layout 3
# stores categorical rules' level sets as bit sets; layout 2 fits (level lists) still predict.
fit_object_version <- 3L

stack_draws <- function(arrays) {
  if (length(arrays) == 1) return(arrays[[1]])
  d <- dim(arrays[[1]])
  out <- array(0, c(d[1] * length(arrays), d[-1]))
  if (!is.null(dimnames(arrays[[1]]))) dimnames(out) <- c(list(NULL), dimnames(arrays[[1]])[-1])
  for (c in seq_along(arrays)) {
    rows <- (c - 1) * d[1] + seq_len(d[1])
    if (length(d) == 2) out[rows, ] <- arrays[[c]] else out[rows, , ] <- arrays[[c]]
  }
  out
}

# Fits of the chain (weight-scaled and standardised) back on the response's scale: divided by
# sqrt(w), unstandardised, offset added. `by` is 1 for a vector of observations and 2 for a
# draws x observations matrix. Unweighted fits without offset skip the steps that would be
# exact no-ops, so their numbers are those of the plain rescaling. The chain of a binary outcome
# returns probabilities, which are on the response's scale already.
response_scale <- function(f, scaling, root = NULL, offset = NULL, by = 1) {
  if (isTRUE(scaling$probit)) return(f)
  apply_rows <- function(x, v, op) if (by == 1) op(x, v) else sweep(x, 2, v, op)
  if (!is.null(root)) f <- apply_rows(f, root, `/`)
  f <- f * scaling$y_sd + scaling$y_mean
  if (!is.null(offset) && any(offset != 0)) f <- apply_rows(f, offset, `+`)
  f
}

# The p x p matrix A with beta_original(z) = a + A beta_chain(z), which the chain applies before
# accumulating pointwise second moments (the same map as the native rescaling).
coefficient_map <- function(scaling, p) {
  A <- diag(scaling$y_sd, p)
  for (k in seq_len(p)[-1]) {
    A[k, k] <- scaling$y_sd / scaling$x_sd[k]
    A[1, k] <- -(scaling$y_sd / scaling$x_sd[k]) * scaling$x_mean[k]
  }
  A
}

# `model` holds the model's inputs (see model_inputs()), `chain` what the chain was given
# beyond them (see model_chain()).
assemble_fit <- function(runs, call, model, chain, frame, prior, control) {
  errors <- model$errors
  family <- model$family
  data <- model$data
  subjects <- model$subjects
  design <- model$design
  scaling <- model$scaling
  test <- model$test
  random <- chain$random
  resolved <- chain$resolved
  monitor <- chain$monitor
  chains <- length(runs)
  sc <- scaling
  coef_names <- as.character(colnames(data$X))
  root <- if (!is.null(data$weights)) sqrt(data$weights)
  kit <- rescaling_kit(runs, sc, coef_names)
  # Made only now, after the chain (see model_data).
  data$row_names <- rownames(frame)
  rownames(data$X) <- data$row_names

  coefficients <- kit$name_coefs(kit$average(function(r) kit$rescale_mean(r$beta_train_mean)),
                                 data$row_names)
  fitted <- response_scale(kit$average(function(r) r$fit_train_mean[, 1]), sc, root,
                           data$offset)
  names(fitted) <- data$row_names
  spread <- pointwise_sd(runs, kit, "train", root, sc)
  draws <- NULL
  if (control$keep_draws) {
    draws <- list(
      coefficients = kit$name_coefs(stack_draws(lapply(runs, function(r) {
        kit$rescale_draws(r$beta_train)
      }))),
      fitted = stack_draws(lapply(runs, function(r) {
        response_scale(r$fit_train, sc, root, data$offset, by = 2)
      })))
  }
  y <- stats::setNames(data$y, data$row_names)
  object <- list(
    call = call, formula = design$formula, terms = design$terms, model = frame,
    na.action = attr(frame, "na.action"), errors = errors, family = family,
    response_labels = data$response_labels, n = data$n, p = ncol(data$X),
    chains = chains, coef_names = coef_names, coefficients = coefficients,
    coefficient_sd = kit$name_coefs(spread$coefficients, data$row_names),
    fitted.values = fitted, fitted_sd = stats::setNames(spread$fitted, data$row_names),
    residuals = y - fitted, y = data$y, X = data$X,
    offset = if (data$has_offset) data$offset else rep(0, data$n),
    weights = data$weights,
    subject = if (errors == "independent") seq_len(data$n) - 1L else subjects$subj_id,
    subject_levels = subjects$levels,
    draws = draws, draw_chain = rep(seq_len(chains), each = control$n_draws),
    sigma = if (family_record(family)$error_scale) chain_trace(runs, "sigma", sc$y_sd),
    rho = if (errors == "compound_symmetry") chain_trace(runs, "rho"),
    latent_subject_sum = latent_subject_sums(runs),
    coef_scale = coefficient_scale_traces(runs, coef_names),
    random = assemble_random(runs, random, scaling),
    coef_spread = if (!is.null(runs[[1]]$coef_spread)) {
      kit$name_coefs(stack_draws(lapply(runs, `[[`, "coef_spread")))
    },
    coef_average = kit$name_coefs(stack_draws(lapply(runs, function(r) {
      kit$rescale_mean(r$coef_average)
    }))),
    monitor = c(monitored_fits(runs, monitor, data, sc, root), list(hardest = hardest_rows(runs))),
    rho_tuning = rho_tuning(runs),
    trees = if (control$keep_trees && length(coef_names)) join_tree_tables(lapply(runs, `[[`, "tree_table")),
    test = if (!is.null(test)) assemble_test(runs, test, sc, kit, control),
    design = design, scaling = scaling, prior = prior, control = control,
    prior_resolved = resolved, version = fit_object_version)
  object <- c(object, chain_counts(runs, design, coef_names, control))
  if (!is.null(data$constant)) {
    object$constant <- assemble_constant(runs, data$constant, sc)
    object$X_const <- structure(data$constant$X,
                                dimnames = list(data$row_names, data$constant$names))
  }
  object$kept <- control$n_burn + (seq_len(control$n_draws) - 1) * control$thin + 1
  # A binomial fit's trials beside its proportions (none for one trial per row).
  object$trials <- data$trials
  # A negative-binomial fit's size per iteration and chain.
  if (!is.null(runs[[1]]$size)) object$size <- chain_trace(runs, "size")
  class(object) <- "quorle"
  object$diagnostics <- chain_diagnostics(object)
  object
}

# Learnt coefficient scales: per iteration, coefficient and chain, each coefficient function's
# prior sd on the standardised scale (the unit of coef_sd in quorle_prior()).
coefficient_scale_traces <- function(runs, coef_names) {
  if (is.null(runs[[1]]$coef_scale)) return(NULL)
  a <- unlist(lapply(runs, `[[`, "coef_scale"), use.names = FALSE)
  dim(a) <- c(dim(runs[[1]]$coef_scale), length(runs))
  dimnames(a) <- list(NULL, coef_names, paste0("chain", seq_along(runs)))
  a
}

# Binary outcomes with compound symmetry: each subject's sum of latent errors per kept draw
# (draws of all chains x subjects), from which predictions for a subject seen in training are
# made.
latent_subject_sums <- function(runs) {
  if (is.null(runs[[1]]$latent_subject_sum)) return(NULL)
  do.call(rbind, lapply(runs, function(r) t(r$latent_subject_sum)))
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

# The rescaling of coefficient arrays to the original scale, averaging over chains, and naming.
rescaling_kit <- function(runs, sc, coef_names) {
  list(
    # (A model whose coefficients are all constant has no varying ones to rescale.)
    rescale_mean = function(m) {
      if (!length(coef_names)) return(m)
      native_rescale_mean(m, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
    },
    rescale_draws = function(a) {
      if (!length(coef_names)) return(a)
      native_rescale_draws(a, sc$y_mean, sc$y_sd, sc$x_mean, sc$x_sd)
    },
    average = function(f) Reduce(`+`, lapply(runs, f)) / length(runs),
    name_coefs = function(a, rows = NULL) {
      if (is.null(a)) return(NULL)
      dn <- vector("list", length(dim(a)))
      dn[[length(dn)]] <- coef_names
      if (!is.null(rows)) dn[[1]] <- rows
      dimnames(a) <- dn
      a
    })
}

# Pointwise posterior standard deviations of the coefficients (original scale) and of the fits
# (response scale) over the kept draws of all chains. Each chain returns, per observation, the
# sum of squared deviations from its own mean; chains are pooled with their means (the sum of
# squares within chains plus the draws times the squared distance of each chain's mean from the
# overall mean).
pointwise_sd <- function(runs, kit, set, root, sc) {
  nd <- nrow(runs[[1]]$coef_average)
  total <- nd * length(runs)
  pool <- function(ssd, means) {
    grand <- Reduce(`+`, means) / length(means)
    within <- Reduce(`+`, ssd)
    between <- Reduce(`+`, lapply(means, function(m) nd * (m - grand)^2))
    if (total < 2) return(within * NA_real_)
    sqrt((within + between) / (total - 1))
  }
  beta <- pool(lapply(runs, function(r) r[[paste0("beta_", set, "_ssd")]]),
               lapply(runs, function(r) kit$rescale_mean(r[[paste0("beta_", set, "_mean")]])))
  fit <- pool(lapply(runs, function(r) r[[paste0("fit_", set, "_ssd")]][, 1]),
              lapply(runs, function(r) r[[paste0("fit_", set, "_mean")]][, 1]))
  fit <- fit * sc$y_sd
  if (!is.null(root)) fit <- fit / root
  list(coefficients = beta, fitted = fit)
}

# The fitted values at the monitored training rows at every kept draw (response scale).
monitored_fits <- function(runs, rows, data, sc, root) {
  fitted <- stack_draws(lapply(runs, function(r) {
    response_scale(r$monitor_fit, sc, root[rows], data$offset[rows], by = 2)
  }))
  dimnames(fitted) <- list(NULL, data$row_names[rows])
  list(rows = rows, fitted = fitted)
}

assemble_test <- function(runs, test, sc, kit, control) {
  # A single test row was passed twice (see duplicate_single()).
  rows <- seq_len(test$n)
  test_mean <- kit$average(function(r) kit$rescale_mean(r$beta_test_mean))
  fitted <- response_scale(kit$average(function(r) r$fit_test_mean[, 1])[rows], sc, NULL,
                           test$offset)
  spread <- pointwise_sd(runs, kit, "test", NULL, sc)
  out <- list(coefficients = kit$name_coefs(test_mean[rows, , drop = FALSE], test$row_names),
              fitted = stats::setNames(fitted, test$row_names),
              coefficient_sd = kit$name_coefs(spread$coefficients[rows, , drop = FALSE],
                                              test$row_names),
              fitted_sd = stats::setNames(spread$fitted[rows], test$row_names))
  if (control$keep_draws) {
    out$draws <- list(
      coefficients = kit$name_coefs(stack_draws(lapply(runs, function(r) {
        kit$rescale_draws(r$beta_test)[, rows, , drop = FALSE]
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
  if (!length(mod_names)) {
    # No modifiers (every coefficient constant): the chain's placeholder one is not reported.
    split_counts <- array(0, c(dim(split_counts)[1], 0, 0, chains))
  }
  dimnames(split_counts) <- list(NULL, native_order, coef_names, chain_names)
  theta <- per_chain_array("theta")
  if (!is.null(theta)) dimnames(theta) <- dimnames(split_counts)
  acceptance <- per_chain_array("total_accept") / control$n_trees
  dimnames(acceptance) <- list(NULL, coef_names, chain_names)
  list(acceptance = acceptance, split_counts = split_counts, theta = theta)
}
