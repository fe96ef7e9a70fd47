#' Fit a Bayesian varying-coefficient model with regression tree ensembles
#'
#' The response is linear in the covariates, and every coefficient, the intercept included, is
#' an unknown function of the effect modifiers:
#' \deqn{y_i = \beta_0(z_i) + \sum_k x_{ik} \beta_k(z_i) + e_i.}
#' Each coefficient function is a sum of `n_trees` Bayesian regression trees over the
#' modifiers, fitted by MCMC backfitting. Errors are independent, or correlated within
#' subjects with a common correlation `rho` (compound symmetry).
#'
#' Numeric modifiers are continuous; factor, character and logical modifiers are categorical,
#' and their splits send sets of levels left and right. A categorical modifier may carry a graph
#' over its levels (`graphs`); its splits then keep connected groups of levels together.
#'
#' The response and the covariates are standardised internally and continuous modifiers are
#' mapped to \[-1, 1\]; all results are reported on the original scales.
#'
#' @param x A formula `response ~ covariates | modifiers` (for example `y ~ x1 + x2 | z1 + g`;
#'   use `y ~ 1 | z` for a model with only a varying intercept), or, for the matrix interface, a
#'   numeric matrix or data frame of covariates (without the intercept column; `NULL` for none).
#' @param data A data frame holding the variables of the formula.
#' @param y The response (matrix interface).
#' @param modifiers A data frame (or numeric matrix) of effect modifiers (matrix interface).
#' @param subject Subject of each observation, for compound-symmetry errors: a vector with one
#'   entry per row, a column name of `data`, or a one-sided formula such as `~ id`.
#' @param errors `"independent"` or `"compound_symmetry"`.
#' @param newdata Optional test data (a data frame with the covariates and modifiers, or for the
#'   matrix interface a list with elements `x` and `modifiers`) evaluated during the fit.
#' @param cutpoints Optional named list giving, for continuous modifiers, the values at which
#'   trees may split (on the modifier's own scale). Other continuous modifiers use cutpoints
#'   drawn uniformly over their range.
#' @param graphs Optional named list giving, for categorical modifiers, a graph over their
#'   levels: a symmetric adjacency matrix (rows and columns in level order, or named by level)
#'   or a data frame of edges whose first two columns name levels and whose optional third
#'   column holds positive weights.
#' @param prior Prior settings from [quorle_prior()].
#' @param control MCMC settings from [quorle_control()].
#' @param chains Number of independent chains. With more than one, the chains run through
#'   [future.apply::future_lapply()] (with `future.seed = TRUE`), so they run in parallel under
#'   any [future::plan()] and give the same result for a given seed whatever the plan.
#' @param subset An optional expression selecting rows of `data`.
#' @param na.action What to do with incomplete rows. The default stops with a message naming
#'   the variables with missing values; `na.omit` drops incomplete rows.
#' @param ... Further arguments passed to the formula method (matrix interface); otherwise
#'   unused.
#' @return An object of class `quorle`: see [predict.quorle()], [summary.quorle()],
#'   [plot.quorle()], [coef.quorle()], [fitted.quorle()] and [residuals.quorle()].
#' @examples
#' set.seed(1)
#' n <- 200
#' df <- data.frame(x = rnorm(n), z = runif(n), g = factor(sample(c("a", "b"), n, TRUE)))
#' df$y <- 1 + (2 * df$z) * df$x + (df$g == "b") + rnorm(n, sd = 0.3)
#' fit <- quorle(y ~ x | z + g, data = df,
#'               control = quorle_control(n_trees = 20, n_draws = 200, n_burn = 200))
#' fit
#' head(coef(fit))
#'
#' # Compound-symmetry errors: growth curves whose slope varies with sex
#' if (requireNamespace("nlme", quietly = TRUE)) {
#'   orth <- as.data.frame(nlme::Orthodont)
#'   cs <- quorle(distance ~ age | Sex, data = orth, subject = ~ Subject,
#'                errors = "compound_symmetry",
#'                control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#'   summary(cs)
#' }
#' @export
quorle <- function(x, ...) UseMethod("quorle")

#' @rdname quorle
#' @export
quorle.formula <- function(x, data = NULL, subject = NULL,
                           errors = c("independent", "compound_symmetry"), newdata = NULL,
                           cutpoints = NULL, graphs = NULL, prior = quorle_prior(),
                           control = quorle_control(), chains = 1, subset,
                           na.action = stats::na.fail, ...) {
  call <- sys.call()
  call[[1]] <- as.name("quorle")
  parts <- split_formula(x)
  labels <- modifier_labels(parts$modifiers)
  if (!is.null(data) && !is.data.frame(data)) data <- as.data.frame(data)

  frame_call <- call("model.frame", formula = parts$all, data = quote(data),
                     na.action = quote(stats::na.pass), drop.unused.levels = FALSE)
  if (!missing(subset)) frame_call$subset <- substitute(subset)
  subject_values <- subject_vector(subject, data, parent.frame())
  if (!is.null(subject_values)) {
    if (length(subject_values) != NROW(if (is.null(data)) stats::model.response(
      stats::model.frame(parts$all, na.action = stats::na.pass)) else data)) {
      stop("`subject` must have one entry per row of `data`.", call. = FALSE)
    }
    frame_call$subject <- subject_values  # stored by model.frame as "(subject)"
  }
  frame_call[[1]] <- quote(stats::model.frame)
  frame <- eval(frame_call, list(data = data), parent.frame())
  frame <- apply_na_action(frame, na.action)

  fit_frame(call = call, frame = frame, parts = parts, labels = labels,
            subject = frame[["(subject)"]], errors = errors, newdata = newdata,
            cutpoints = cutpoints, graphs = graphs, prior = prior, control = control,
            chains = chains)
}

#' @rdname quorle
#' @export
quorle.default <- function(x, y, modifiers, subject = NULL,
                           errors = c("independent", "compound_symmetry"), newdata = NULL,
                           cutpoints = NULL, graphs = NULL, prior = quorle_prior(),
                           control = quorle_control(), chains = 1,
                           na.action = stats::na.fail, ...) {
  call <- sys.call()
  call[[1]] <- as.name("quorle")
  if (missing(y) || !is.numeric(y) || !is.null(dim(y)) && NCOL(y) != 1) {
    stop("`y` must be a numeric vector.", call. = FALSE)
  }
  y <- as.numeric(y)
  covariates <- matrix_part(x, "x", length(y), numeric_only = TRUE)
  if (missing(modifiers) || is.null(modifiers)) {
    stop("`modifiers` must give the effect modifiers (a data frame or numeric matrix).",
         call. = FALSE)
  }
  mods <- matrix_part(modifiers, "modifiers", length(y), numeric_only = FALSE, prefix = "z")
  if (!ncol(mods)) stop("`modifiers` has no columns.", call. = FALSE)
  clash <- intersect(names(covariates), c(names(mods), ".response"))
  if (length(clash)) {
    stop(sprintf("Covariates and modifiers share the names %s.", paste(clash, collapse = ", ")),
         call. = FALSE)
  }
  data <- cbind(data.frame(.response = y), covariates, mods)
  if (!is.null(subject) && length(subject) != length(y)) {
    stop("`subject` must have one entry per observation.", call. = FALSE)
  }
  terms_of <- function(vars) {
    if (!length(vars)) return("1")
    paste(vapply(vars, function(v) deparse(as.name(v), backtick = TRUE), ""), collapse = " + ")
  }
  formula <- stats::as.formula(paste(".response ~", terms_of(names(covariates)), "|",
                                     terms_of(names(mods))), env = baseenv())
  parts <- split_formula(formula)
  frame_args <- list(formula = parts$all, data = data, na.action = stats::na.pass,
                     drop.unused.levels = FALSE)
  frame_args$subject <- subject  # stored by model.frame as "(subject)"
  frame <- do.call(stats::model.frame, frame_args)
  frame <- apply_na_action(frame, na.action)
  if (!is.null(newdata)) {
    if (!is.list(newdata) || is.null(newdata$modifiers)) {
      stop("`newdata` must be a list with elements `x` and `modifiers`.", call. = FALSE)
    }
    n_new <- NROW(newdata$modifiers)
    new_x <- matrix_part(newdata$x, "newdata$x", n_new, numeric_only = TRUE)
    new_m <- matrix_part(newdata$modifiers, "newdata$modifiers", n_new, numeric_only = FALSE,
                         prefix = "z")
    if (!identical(names(new_x), names(covariates)) || !identical(names(new_m), names(mods))) {
      stop("`newdata` must have the columns of `x` and `modifiers`.", call. = FALSE)
    }
    newdata <- if (ncol(new_x)) cbind(new_x, new_m) else new_m
  }
  fit_frame(call = call, frame = frame, parts = parts, labels = names(mods),
            subject = frame[["(subject)"]], errors = errors, newdata = newdata,
            cutpoints = cutpoints, graphs = graphs, prior = prior, control = control,
            chains = chains)
}

# A matrix or data frame argument of the matrix interface as a data frame with names.
matrix_part <- function(x, name, n, numeric_only, prefix = "x") {
  if (is.null(x)) return(data.frame(row.names = seq_len(n))[, FALSE, drop = FALSE])
  if (is.vector(x) && !is.list(x)) x <- matrix(x, ncol = 1)
  if (!is.matrix(x) && !is.data.frame(x)) {
    stop(sprintf("`%s` must be a matrix or a data frame.", name), call. = FALSE)
  }
  if (NROW(x) != n) {
    stop(sprintf("`%s` must have one row per observation (%d), but has %d.", name, n, NROW(x)),
         call. = FALSE)
  }
  df <- as.data.frame(x, stringsAsFactors = FALSE)
  if (is.null(colnames(x))) names(df) <- paste0(prefix, seq_len(ncol(df)))
  if (numeric_only && !all(vapply(df, is.numeric, logical(1)))) {
    stop(sprintf("`%s` must hold numeric covariates.", name), call. = FALSE)
  }
  df
}

subject_vector <- function(subject, data, env) {
  if (is.null(subject)) return(NULL)
  if (inherits(subject, "formula")) {
    if (length(subject) != 2) stop("`subject` as a formula must be one-sided, as in ~ id.", call. = FALSE)
    return(eval(subject[[2]], data, environment(subject)))
  }
  if (is.character(subject) && length(subject) == 1 && !is.null(data)) {
    if (subject %in% names(data)) return(data[[subject]])
    if (NROW(data) != 1) {
      stop(sprintf("`subject` names no column of `data`: %s.", subject), call. = FALSE)
    }
  }
  subject
}

# The common path of both interfaces, from a model frame with missing values handled.
fit_frame <- function(call, frame, parts, labels, subject, errors, newdata, cutpoints, graphs,
                      prior, control, chains) {
  errors <- validate_choice(errors, c("independent", "compound_symmetry"), "errors")
  validate_class(prior, "quorle_prior", "prior", "quorle_prior")
  validate_class(control, "quorle_control", "control", "quorle_control")
  chains <- validate_count(chains, "chains")

  y <- stats::model.response(frame)
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop("The response must be a numeric vector.", call. = FALSE)
  }
  y <- as.numeric(y)
  if (any(!is.finite(y))) stop("The response has infinite values.", call. = FALSE)
  cov_terms <- stats::delete.response(stats::terms(parts$covariates))
  if (attr(cov_terms, "intercept") == 0) {
    stop("The intercept cannot be removed: it is the first varying coefficient.", call. = FALSE)
  }
  X <- stats::model.matrix(cov_terms, frame)
  if (any(!is.finite(X))) stop("The covariates have infinite values.", call. = FALSE)
  columns <- stats::setNames(lapply(labels, function(l) frame[[l]]), labels)
  info <- describe_modifiers(columns, cutpoints, graphs)
  scaling <- standardise(y, X)
  coef_names <- colnames(X)

  if (errors == "compound_symmetry" && is.null(subject)) {
    stop("Compound-symmetry errors need `subject`, the subject of each observation.",
         call. = FALSE)
  }
  if (errors == "independent" && !is.null(subject)) {
    warning("`subject` has no effect with independent errors.", call. = FALSE)
  }
  subjects <- encode_subjects(if (is.null(subject)) seq_along(y) else subject)

  design <- list(terms = cov_terms, xlevels = stats::.getXlevels(cov_terms, frame),
                 contrasts = attr(X, "contrasts"), parts = parts, labels = labels,
                 modifiers = info, modifier_data = as.data.frame(columns, optional = TRUE))
  test <- if (!is.null(newdata)) new_design(design, newdata, scaling)
  native_test <- test
  if (!is.null(test) && test$n == 1) {
    native_test$Xs <- test$Xs[c(1, 1), , drop = FALSE]
    native_test$codes <- duplicate_single(test$codes, info)
  }

  M <- control$n_trees
  tau <- expand_per_coefficient(prior$coef_sd, coef_names, "coef_sd") / sqrt(M)
  mu0 <- expand_per_coefficient(prior$coef_mean, coef_names, "coef_mean") / M
  Xs <- scale_covariates(X, scaling)
  ys <- (y - scaling$y_mean) / scaling$y_sd
  lambda <- sigma_prior_scale(ys, Xs, prior)
  codes <- encode_modifiers(info, columns)
  sets <- split_sets(info)
  n_cont <- sum(vapply(info, function(m) m$type == "continuous", logical(1)))
  if (prior$random_combinations && n_cont < 2) {
    stop("`random_combinations` needs at least two continuous modifiers.", call. = FALSE)
  }

  native_args <- list(
    errors = errors, Y = ys, subj_id = subjects$subj_id, ni = subjects$ni, X = t(Xs),
    Z_cont = codes$Z_cont, Z_cat = codes$Z_cat,
    X_test = if (is.null(test)) matrix(0, 1, 1) else t(native_test$Xs),
    Z_cont_test = if (is.null(test)) matrix(0, 1, 1) else native_test$codes$Z_cont,
    Z_cat_test = if (is.null(test)) matrix(0L, 1, 1) else native_test$codes$Z_cat,
    unif_cuts = sets$unif_cuts, cutpoints_list = sets$cutpoints_list,
    cat_levels_list = sets$cat_levels_list, edge_mat_list = sets$edge_mat_list,
    graph_split = sets$graph_split, rc_split = prior$random_combinations,
    prob_rc = prior$prob_combination, sparse = prior$sparse, a_u = prior$sparse_a,
    b_u = prior$sparse_b, mu0 = mu0, tau = tau, lambda = lambda, nu = prior$sigma_df, M = M,
    nd = control$n_draws, burn = control$n_burn, thin = control$thin,
    save_samples = control$keep_draws, save_trees = control$keep_trees,
    verbose = control$verbose, print_every = control$print_every, rho_init = prior$rho_init)
  runs <- run_chains(native_args, chains)

  object <- assemble_fit(runs, call = call, errors = errors, y = y, X = X, subjects = subjects,
                         design = design, scaling = scaling, test = test, prior = prior,
                         control = control, resolved = list(tau = tau, mu0 = mu0,
                                                            lambda = lambda))
  object
}

# The prior scale lambda of sigma^2 on the standardised scale: chosen so that the residual sd of
# a least-squares fit is the `sigma_quantile` quantile of the prior of sigma, unless given.
sigma_prior_scale <- function(ys, Xs, prior) {
  if (!is.null(prior$sigma_scale)) return(prior$sigma_scale)
  nu <- prior$sigma_df
  if (nu == 0) return(0)
  ls <- stats::lm.fit(Xs, ys)
  dof <- max(length(ys) - ls$rank, 1)
  s2 <- sum(ls$residuals^2) / dof
  if (!(s2 > 0)) s2 <- stats::var(ys)
  s2 * stats::qchisq(1 - prior$sigma_quantile, nu) / nu
}

# New data coded like the training data: covariates standardised, modifiers encoded.
new_covariates <- function(design, newdata, scaling) {
  frame <- stats::model.frame(design$terms, newdata, xlev = design$xlevels,
                              na.action = stats::na.pass)
  X <- stats::model.matrix(design$terms, frame, contrasts.arg = design$contrasts)
  if (anyNA(X)) stop("`newdata` has missing covariate values.", call. = FALSE)
  list(X = X, Xs = scale_covariates(X, scaling))
}

new_modifiers <- function(design, newdata) {
  mod_frame <- stats::model.frame(design$parts$modifiers, newdata, na.action = stats::na.pass)
  columns <- stats::setNames(lapply(design$labels, function(l) mod_frame[[l]]), design$labels)
  incomplete <- names(columns)[vapply(columns, anyNA, logical(1))]
  if (length(incomplete)) {
    stop(sprintf("`newdata` has missing values in %s.", paste(incomplete, collapse = ", ")),
         call. = FALSE)
  }
  encode_modifiers(design$modifiers, columns)
}

new_design <- function(design, newdata, scaling) {
  if (!is.data.frame(newdata)) newdata <- as.data.frame(newdata)
  covariates <- new_covariates(design, newdata, scaling)
  c(covariates, list(codes = new_modifiers(design, newdata), n = nrow(covariates$X)))
}

run_chains <- function(native_args, chains) {
  one_chain <- function(chain) do.call(native_fit, native_args)
  if (chains == 1) return(list(one_chain(1)))
  future.apply::future_lapply(seq_len(chains), one_chain, future.seed = TRUE,
                              future.packages = "QUORLE")
}
