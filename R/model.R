# From a model frame with missing values handled to a fitted `quorle` object, in five steps:
# the model's inputs (the data checked, the design kept for prediction, the scaling, subjects
# and test data), the refusals of settings that do not go together, the chain spec
# (its standardised inputs, the resolved prior and the two lists the chain reads), the chains,
# and the fit object on the data's scales.

# `source` describes where the frame came from (see quorle.formula() and quorle.default()):
# its formula, parts and modifier labels, the interface, the data's names and environment, the
# offset's expression and the random-effect terms.
fit_model <- function(call, frame, source, errors, family, newdata, cutpoints, graphs, prior,
                      control, chains) {
  errors <- validate_choice(errors, c("independent", "compound_symmetry"), "errors")
  family <- resolve_family(family)
  validate_class(prior, "quorle_prior", "prior", "quorle_prior")
  validate_class(control, "quorle_control", "control", "quorle_control")
  chains <- validate_count(chains, "chains")

  model <- model_inputs(frame, source, errors, family, newdata, cutpoints, graphs)
  check_model_settings(model, prior, control)
  chain <- model_chain(model, frame, prior, control)
  collect_garbage(model$data$n, length(model$design$modifiers) + ncol(model$data$X))
  runs <- run_chains(chain$spec, chains, control)
  chain$spec <- NULL
  fit <- assemble_fit(runs, call, model, chain, frame, prior, control)
  # Which compound-symmetry chain ran (the control keeps what was asked for, so that update()
  # chooses afresh for other data).
  if (errors == "compound_symmetry") fit$subject_terms <- chain$subject_terms
  if (control$convergence_warning) warn_convergence(fit)
  warn_rho_bound(fit)
  fit
}

# Step 1: the data of the frame checked and prepared, with the warnings about what the data
# leave unidentified.
model_inputs <- function(frame, source, errors, family, newdata, cutpoints, graphs) {
  data <- model_data(frame, source$parts, source$labels, family)
  collect_garbage(data$n, length(data$columns) + ncol(data$X))
  design <- model_design(source$formula, frame, source$parts, source$labels, data, source,
                         cutpoints, graphs)
  scaling <- family_record(family)$scaling(data)
  if (!ncol(data$X)) scaling$x_mean <- scaling$x_sd <- numeric(0)  # every coefficient constant
  warn_unidentified(data, design, source$parts, scaling)
  collect_garbage(data$n, length(design$modifiers) + ncol(data$X))
  warn_random_modifiers(source$random, source$parts)
  subjects <- model_subjects(data, errors, scaling, family)
  if (errors == "compound_symmetry") {
    warn_subject_modifiers(data$subject, design$modifier_data, design$modifiers)
  }
  design$random_terms <- source$random
  if (!is.null(source$parts$constant)) {
    data$constant <- constant_design(source$parts$constant, frame, data, source$labels,
                                     intercept = isTRUE(source$parts$all_constant))
    design$constant <- data$constant[c("terms", "xlevels", "contrasts", "names", "centre")]
    design$needs$constant <- needed_variables(all.vars(design$constant$terms),
                                              source$data_names, source$env)
  }
  test <- if (!is.null(newdata)) test_design(design, newdata, scaling)
  list(errors = errors, family = family, data = data, design = design, scaling = scaling,
       subjects = subjects, test = test)
}

# Step 2: the settings that do not go with each other or with the model, each refused here
# once, in the terms of quorle(), quorle_control() and quorle_prior(). (The chain's entry
# refuses the same combinations for its own callers, in its own terms.)
check_model_settings <- function(model, prior, control) {
  design <- model$design
  if (!is.null(model$data$constant) && !model$family %in% c("gaussian", "probit")) {
    stop(paste0("Constant coefficients (`constant =`, or a formula without `|`) are not yet ",
                "available with the logit link or negative-binomial counts: use a Gaussian ",
                "response or binomial(link = \"probit\"), or let the covariates vary (left of ",
                "`|`)."), call. = FALSE)
  }
  check_trace_memory(control, length(design$modifiers), ncol(model$data$X), prior$sparse)
  if (prior$random_combinations && sum(vapply(design$modifiers, function(m) {
    m$type == "continuous"
  }, logical(1))) < 2) {
    stop("`random_combinations` needs at least two continuous modifiers.", call. = FALSE)
  }
  check_moves(control, prior, design$modifiers)
  if (isTRUE(prior$negative_rho) && model$errors != "compound_symmetry") {
    stop("`negative_rho` in quorle_prior() applies to errors = \"compound_symmetry\" only.",
         call. = FALSE)
  }
  if (isTRUE(prior$negative_rho) && !family_record(model$family)$error_scale) {
    stop(paste0("`negative_rho` is available for a Gaussian response only: a binary outcome's ",
                "subject likelihood (for log_lik() and loo()) is computed through a shared ",
                "subject effect, which needs rho >= 0."), call. = FALSE)
  }
  # The Polya-Gamma precisions are drawn row by row, given independent errors.
  if (model$family %in% c("logit", "negbin") &&
        (model$errors == "compound_symmetry" || !is.null(design$random_terms))) {
    stop(sprintf(paste0("%s fits independent errors only, without `random` or ",
                        "errors = \"compound_symmetry\"%s."),
                 if (model$family == "logit") "family = binomial() (the logit link)" else
                   "The negative-binomial family",
                 if (model$family == "logit") {
                   ": binomial(link = \"probit\") takes both"
                 } else ""), call. = FALSE)
  }
  if (!is.null(design$random_terms) && model$errors == "compound_symmetry") {
    stop(paste0("`random` and compound-symmetry errors describe the same within-group ",
                "correlation: a random intercept by subject is the compound-symmetry model. ",
                "Use one of them."), call. = FALSE)
  }
  use_subject_terms(control, model$errors, prior)
  invisible()
}

# Step 3: what the chain needs beyond the model's inputs (its standardised response and
# covariates, the random-effect design, the resolved prior, the monitored rows) and the
# chain spec built from them. The standardised copies are dropped on return: the chain reads
# the chain spec's transposed one.
model_chain <- function(model, frame, prior, control) {
  data <- model$data
  inputs <- chain_inputs(data, model$scaling, model$family)
  random <- random_design(model$design$random_terms, frame, inputs$root, prior)
  resolved <- resolve_prior(prior, control, colnames(data$X), inputs, model$family)
  monitor <- monitor_rows(data)
  collect_garbage(data$n, length(model$design$modifiers) + ncol(data$X))
  spec <- chain_spec(model, inputs, random, resolved, monitor, prior, control)
  list(spec = spec, random = random, resolved = resolved, monitor = monitor,
       subject_terms = spec$settings$subject_terms$keep)
}

# The change and swap moves cannot redraw rules on random combinations or on a level graph, so
# the chain refuses them there; an ordered factor's levels form a graph (a path) without the user
# having given one, which the message names.
check_moves <- function(control, prior, info) {
  moves <- control$moves
  if (is.null(moves) || moves[["change"]] + moves[["swap"]] == 0) return(invisible())
  with_graph <- names(info)[vapply(info, function(m) !is.null(m$edges), logical(1))]
  if (!prior$random_combinations && !length(with_graph)) return(invisible())
  ordered <- with_graph[vapply(info[with_graph], function(m) isTRUE(m$ordered), logical(1))]
  given <- setdiff(with_graph, ordered)
  reasons <- c(if (prior$random_combinations) "random-combination rules (random_combinations)",
               if (length(given)) sprintf("the level graph of %s", paste(given, collapse = ", ")),
               if (length(ordered)) sprintf(paste0("the ordered factor %s (whose levels form a ",
                                                   "path that splits keep in order)"),
                                            paste(ordered, collapse = ", ")))
  stop(sprintf(paste0("The change and swap moves are not available with %s: set their ",
                      "probabilities in `moves` to 0 (quorle_control(moves = c(grow = 0.5, ",
                      "prune = 0.5, change = 0, swap = 0)))%s."),
               paste(reasons, collapse = " or "),
               if (length(ordered)) ", or make the ordered factor unordered" else ""),
       call. = FALSE)
}

# The preparation of the data leaves garbage of the size of the data (the model frame's working
# copies, least-squares fits, temporaries of the encodings and of the identification checks)
# that R would collect only once it needs memory again, after the next step or the chain has
# taken its own: collected after the steps that make the most of it (the model data, the
# checks, the least-squares fits of the sigma prior and the monitored rows) and before the
# chain, its memory is reused instead of adding to the fit's peak (15 MB of 75 at 10^5
# observations of 10 modifiers before the chain, and 14 MB of 60 more in the steps). The
# least-squares fits' garbage (9 MB there) must go before the modifiers are encoded: the codes,
# allocated above it, would otherwise keep it in memory through the chain. A full collection
# walks every R object (0.07 s at that size, against minutes for a fit of the default length),
# so it is made only for large data.
collect_garbage <- function(n, columns) {
  if (as.numeric(n) * columns >= 1e6) invisible(gc(verbose = FALSE))
}

# A few training rows whose fits are recorded at every draw to diagnose convergence: those
# whose least-squares fitted values (response on covariates, modifiers left out) lie nearest
# to the 10%, 30%, 50%, 70% and 90% quantiles, so that they spread over the range of the data.
monitor_rows <- function(data, n_rows = 5) {
  fitted <- stats::lm.fit(data$X, response_less_offset(data))$fitted.values
  if (length(fitted) <= n_rows) return(seq_along(fitted))
  targets <- stats::quantile(fitted, seq(0.1, 0.9, length.out = n_rows), names = FALSE)
  unique(vapply(targets, function(q) which.min(abs(fitted - q)), integer(1)))
}

# The response, offset, weights, covariate design, modifier columns and subjects of the frame,
# each checked.
model_data <- function(frame, parts, labels, family = "gaussian") {
  n <- nrow(frame)
  if (n == 0) {
    stop("The data have no observations (after `subset` and the handling of missing values).",
         call. = FALSE)
  }
  if (n == 1) stop("The model needs at least two observations; the data have one.", call. = FALSE)
  y <- frame_response(frame)
  family_rec <- family_record(family)
  response <- family_rec$response(y)
  y <- response$y
  labels_y <- response$labels
  if (!is.numeric(y) || !is.null(dim(y))) {
    categorical <- is.factor(y) || is.logical(y) || is.character(y)
    stop(paste0("The response must be a numeric vector",
                if (categorical) {
                  sprintf(paste0(", not a %s: for a binary outcome use family = ",
                                 "binomial() (or binomial(link = \"probit\"))"), class(y)[1])
                }, "."), call. = FALSE)
  }
  y <- as.numeric(y)
  if (any(!is.finite(y))) stop("The response has infinite values.", call. = FALSE)
  offset <- stats::model.offset(frame)
  has_offset <- !is.null(offset)
  if (has_offset && (!is.numeric(offset) || any(!is.finite(offset)))) {
    stop("The offset must hold finite numbers.", call. = FALSE)
  }
  weights <- stats::model.weights(frame)
  family_rec$check(y, offset, weights, frame)
  trials <- NULL
  if (!is.null(family_rec$trials)) {
    # A binomial family's weights are its trials, which enter the likelihood, not a scale.
    counts <- family_rec$trials(response, weights, frame)
    y <- counts$y
    trials <- counts$trials
    weights <- NULL
  }
  cov_terms <- stats::delete.response(stats::terms(parts$covariates))
  if (attr(cov_terms, "intercept") == 0 && !isTRUE(parts$all_constant)) {
    stop("The intercept cannot be removed: it is the first varying coefficient.", call. = FALSE)
  }
  X <- stats::model.matrix(cov_terms, frame)
  if (any(!is.finite(X))) stop("The covariates have infinite values.", call. = FALSE)
  # Row names as strings cost about 60 bytes per observation (6 MB at 10^5 rows), more than the
  # covariates themselves: they are made again from the frame once the chain has run (see
  # assemble_fit), so that they do not occupy memory while it runs.
  rownames(X) <- NULL
  # Without an offset there is none (NULL): a vector of zeros would be one more number per
  # observation while the chain runs; the fit object gets its zeros afterwards.
  list(n = n, y = y, offset = if (has_offset) as.numeric(offset),
       has_offset = has_offset, weights = weights, trials = trials, X = X,
       columns = modifier_columns(frame, labels), subject = frame[["(subject)"]],
       response_labels = labels_y)
}

# The response less the offset; without an offset the response itself (y - 0 is y, bit for bit).
response_less_offset <- function(data) {
  if (data$has_offset) data$y - data$offset else data$y
}

# The frame's response as it is. stats::model.response() names it by the frame's row names,
# which copies it (with a string per row) for the names to be dropped again by as.numeric():
# a second copy of the response while the chain runs, where the frame's is often the user's own.
frame_response <- function(frame) {
  if (!attr(attr(frame, "terms"), "response")) return(NULL)
  y <- frame[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) dim(y) <- NULL
  y
}

validate_weights <- function(w, name) {
  if (!is.numeric(w) || anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    stop(sprintf("`%s` must hold finite non-negative numbers.", name), call. = FALSE)
  }
  if (any(w == 0)) {
    stop(sprintf(paste0("`%s` has %d zero weights. An observation of weight zero carries no ",
                        "information: drop those rows (for example with `subset`)."),
                 name, sum(w == 0)), call. = FALSE)
  }
  invisible(w)
}

# Largest ratio of the fit's weights. A weight is a precision: the leaf updates solve linear
# systems in which an observation counts in proportion to its weight, so the other observations'
# share of a leaf's precision matrix keeps about 16 - log10(ratio) significant digits. With one
# heavy row among 200 (three coefficients) every update warned "system is singular" from a ratio
# of 1e18 on (none up to 1e17); 1e10 keeps six digits for the light rows.
max_weight_ratio <- 1e10

validate_fit_weights <- function(w) {
  validate_weights(w, "weights")
  ratio <- max(w) / min(w)
  if (ratio > max_weight_ratio) {
    stop(sprintf(paste0("The largest weight (%g, row %d) is %.3g times the smallest (%g, row ",
                        "%d); weights must lie within a factor of %g of each other, beyond ",
                        "which the leaf updates lose their precision. Rescale or cap the ",
                        "weights, or drop the rows whose weight is negligible."),
                 max(w), which.max(w), ratio, min(w), which.min(w), max_weight_ratio),
         call. = FALSE)
  }
  invisible(w)
}

# What prediction needs to build designs at new data the way the fit built them.
model_design <- function(formula, frame, parts, labels, data, source, cutpoints, graphs) {
  full <- attr(frame, "terms")
  cov_terms <- side_terms(parts$covariates, full)
  mod_terms <- side_terms(parts$modifiers, full)
  info <- describe_modifiers(data$columns, cutpoints, graphs)
  need <- function(vars) needed_variables(vars, source$data_names, source$env)
  list(formula = formula, terms = full, cov_terms = cov_terms, mod_terms = mod_terms,
       xlevels = stats::.getXlevels(cov_terms, frame), contrasts = attr(data$X, "contrasts"),
       labels = labels, modifiers = info,
       modifier_data = as.data.frame(data$columns, optional = TRUE),
       needs = list(covariates = need(all.vars(cov_terms)),
                    modifiers = need(all.vars(mod_terms)),
                    offset = need(all.vars(source$offset_call))),
       offset_call = source$offset_call, has_offset = data$has_offset, env = source$env,
       interface = source$interface)
}

# Subjects as 0-based indices, with the checks that compound symmetry needs.
model_subjects <- function(data, errors, scaling, family = "gaussian") {
  subject <- data$subject
  if (errors == "compound_symmetry" && is.null(subject)) {
    stop("Compound-symmetry errors need `subject`, the subject of each observation.",
         call. = FALSE)
  }
  if (errors == "independent" && !is.null(subject)) {
    warning("`subject` has no effect with independent errors.", call. = FALSE)
  }
  # Independent errors: every observation is its own subject, which the chain needs no codes
  # for (two numbers per observation while it runs); the fit object gets them afterwards.
  if (errors == "independent") return(list())
  subjects <- encode_subjects(subject)
  check_repeated_subjects(subjects)
  # A binary outcome constant within subjects is common and leaves rho well defined on the
  # latent scale; the check concerns a Gaussian response.
  if (family_record(family)$error_scale) {
    check_within_subject_variation(response_less_offset(data), subjects, scaling)
  }
  subjects$levels <- as.character(unique(subject))
  subjects
}

# rho is the correlation of two observations of one subject: without a subject observed twice the
# likelihood does not involve it, and its posterior would be its prior.
check_repeated_subjects <- function(subjects) {
  if (any(subjects$ni > 1)) return(invisible())
  stop(sprintf(paste0("Compound-symmetry errors need a subject with at least two observations, ",
                      "but each of the %d subjects has one, so the within-subject correlation ",
                      "is not identified by the data. Use errors = \"independent\", or check ",
                      "`subject`."), length(subjects$ni)), call. = FALSE)
}

# A response that varies only between subjects leaves nothing for the within-subject
# correlation to explain: its posterior runs to 1 and the chain's covariance matrices become
# singular. This is a property of the data, so it is reported before any draw.
check_within_subject_variation <- function(y, subjects, scaling) {
  several <- subjects$ni[subjects$subj_id + 1L] > 1
  if (!any(several)) return(invisible())
  id <- subjects$subj_id[several]
  spread <- tapply(y[several], id, max) - tapply(y[several], id, min)
  if (all(spread <= sqrt(.Machine$double.eps) * scaling$y_sd)) {
    stop(paste0("The response is constant within every subject that has several ",
                "observations, so it varies only between subjects: compound-symmetry errors ",
                "cannot be fitted (the within-subject correlation runs to 1). Fit one row per ",
                "subject with independent errors instead, or check `subject`."), call. = FALSE)
  }
  invisible()
}

# The standardised response and design the chain sees. With weights, each row is multiplied by
# the square root of its weight, which turns error variances sigma^2 / w_i into sigma^2; the
# coefficients are unchanged by it. Without weights nothing is multiplied, so the chain is the
# unweighted one bit for bit.
chain_inputs <- function(data, scaling, family = "gaussian") {
  Xs <- scale_covariates(data$X, scaling)
  ys <- family_record(family)$chain_response(data, scaling)
  root <- if (!is.null(data$weights)) sqrt(data$weights)
  if (!is.null(root)) {
    ys <- ys * root
    Xs <- Xs * root
  }
  Xc <- if (!is.null(data$constant)) constant_chain_columns(data$constant, root)
  list(ys = ys, Xs = Xs, root = root, Xc = Xc)
}

# The prior scales of the chain: the leaf prior per coefficient, and sigma^2's prior (none, as
# zeros, for a family without an error scale).
resolve_prior <- function(prior, control, coef_names, inputs, family = "gaussian") {
  M <- control$n_trees
  record <- family_record(family)
  coef_sd <- if (is.null(prior$coef_sd)) record$default_coef_sd(length(coef_names)) else {
    prior$coef_sd
  }
  list(tau = expand_per_coefficient(coef_sd, coef_names, "coef_sd") / sqrt(M),
       mu0 = expand_per_coefficient(prior$coef_mean, coef_names, "coef_mean") / M,
       lambda = if (record$error_scale) {
         sigma_prior_scale(inputs$ys, cbind(inputs$Xs, inputs$Xc), prior)
       } else 0,
       nu = if (record$error_scale) prior$sigma_df else 0)
}

# The latent shift of test rows given at fit time: their offset and the latent centre.
test_shift <- function(test, scaling) {
  offset <- if (is.null(test$offset)) 0 else test$offset
  rep_len(offset + scaling$y_mean, test$n)
}

# The prior scale lambda of sigma^2 on the standardised scale: chosen so that the residual sd of
# a least-squares fit (weighted, when the fit is) is the `sigma_quantile` quantile of the prior
# of sigma, unless given.
sigma_prior_scale <- function(ys, Xs, prior) {
  if (!is.null(prior$sigma_scale)) return(prior$sigma_scale)
  nu <- prior$sigma_df
  if (nu == 0) return(0)
  ls <- stats::lm.fit(Xs, ys)
  dof <- max(length(ys) - ls$rank, 1)
  s2 <- sum(ls$residuals^2) / dof
  if (!(s2 > 0)) s2 <- stats::var(ys)
  lambda <- s2 * stats::qchisq(1 - prior$sigma_quantile, nu) / nu
  if (!is.finite(lambda)) {
    stop(sprintf(paste0("`sigma_quantile` = %g gives an infinite prior scale for sigma; use a ",
                        "value such as 0.5 to 0.99 (default 0.9), or set `sigma_scale`."),
                 prior$sigma_quantile), call. = FALSE)
  }
  lambda
}

# The per-iteration traces (sigma, rho, split counts and, with sparsity, splitting
# probabilities) cover warm-up and sampling alike, so a long thinned or warmed-up chain needs
# memory for every iteration; refuse what cannot be held rather than fail inside the chain.
check_trace_memory <- function(control, n_modifiers, p, sparse) {
  iterations <- total_iterations(control)
  bytes <- iterations * (2 + n_modifiers * p * (1 + sparse)) * 8
  limit <- 2e9
  if (bytes > limit) {
    stop(sprintf(paste0("The chain runs %.0f iterations (n_burn + (n_draws - 1) * thin + 1), ",
                        "and its per-iteration traces of sigma and of the split counts of %d ",
                        "modifiers x %d coefficients would need %.1f GB. Reduce `n_burn`, ",
                        "`thin` or `n_draws` in quorle_control()."),
                 iterations, n_modifiers, p, bytes / 1e9), call. = FALSE)
  }
  invisible()
}

# Whether the only covariate is 1 at every observation: the chain then needs no copy of it.
intercept_only <- function(Xs) ncol(Xs) == 1 && all(Xs[, 1] == 1)

# Whether a compound-symmetry chain keeps the subjects' shared error terms in its state (see
# quorle_control(subject_terms)): by default wherever they exist, rho >= 0 (a Gaussian response
# or a binary outcome's latent errors). Controls made before the setting existed take the
# default.
use_subject_terms <- function(control, errors, prior) {
  if (errors != "compound_symmetry") return(FALSE)
  possible <- !isTRUE(prior$negative_rho)
  wanted <- control$subject_terms
  if (is.null(wanted)) return(possible)
  if (wanted && !possible) {
    stop(paste0("`subject_terms = TRUE` needs rho >= 0: a negative correlation ",
                "(negative_rho) has no shared term per subject, so the subjects' correlation ",
                "stays in the trees' leaf posteriors. Leave `subject_terms` at NULL or set it ",
                "to FALSE."), call. = FALSE)
  }
  wanted
}

# Controls made before the scale moves existed use them all.
scale_moves <- function(control) {
  if (is.null(control$scale_moves)) c("shares", "interweave") else control$scale_moves
}

# Test data given at fit time: evaluated by the chain, so every row must be complete.
test_design <- function(design, newdata, scaling) {
  if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  new <- new_model_data(design, newdata, covariates = TRUE)
  if (!new$n) stop("`newdata` has no rows.", call. = FALSE)
  if (!all(new$ok)) {
    stop(sprintf(paste0("`newdata` has %d incomplete rows; the test data of a fit must be ",
                        "complete (predict() after the fit gives NA for such rows)."),
                 sum(!new$ok)), call. = FALSE)
  }
  list(n = new$n, X = new$X, Xs = scale_covariates(new$X, scaling), codes = new$codes,
       offset = new$offset, row_names = new$row_names, X_const = new$X_const)
}
