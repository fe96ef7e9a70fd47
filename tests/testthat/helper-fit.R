# Building the exact argument lists of the registered fit and prediction routines, and data
# simulated from varying-coefficient models with known coefficient functions.

placeholder_num <- function() matrix(0, 1, 1)
placeholder_int <- function() matrix(0L, 1, 1)

# The 34 arguments of the independent-error fit, in order, with defaults for a small fit.
# X is n x p (intercept column included) and the modifiers are n x R in the user's orientation;
# they are transposed here as the routine expects.
fit_args <- function(Y, X, Zc = NULL, Zk = NULL, subj = NULL, X_test = NULL, Zc_test = NULL,
                     Zk_test = NULL, cat_levels = NULL, ...) {
  n_obs <- length(Y)
  p <- ncol(X)
  if (is.null(subj)) subj <- seq_len(n_obs) - 1L
  subj <- as.integer(subj)
  args <- list(
    Y_train = as.numeric(Y), subj_id = subj, ni = as.integer(tabulate(subj + 1L)),
    X_train = t(X),
    Z_cont_train = if (is.null(Zc)) placeholder_num() else t(Zc),
    Z_cat_train = if (is.null(Zk)) placeholder_int() else t(Zk),
    X_test = if (is.null(X_test)) placeholder_num() else t(X_test),
    Z_cont_test = if (is.null(Zc_test)) placeholder_num() else t(Zc_test),
    Z_cat_test = if (is.null(Zk_test)) placeholder_int() else t(Zk_test),
    unif_cuts = rep(TRUE, if (is.null(Zc)) 0 else ncol(Zc)),
    cutpoints_list = NULL,
    cat_levels_list = if (is.null(Zk)) NULL else
      if (is.null(cat_levels)) lapply(seq_len(ncol(Zk)), function(k) sort(unique(Zk[, k]))) else cat_levels,
    edge_mat_list = NULL,
    graph_split = rep(FALSE, if (is.null(Zk)) 0 else ncol(Zk)),
    reserved_int = 0L, rc_split = FALSE, prob_rc = 0, reserved_real_1 = 0, reserved_real_2 = 0,
    sparse = FALSE, a_u = 0.5, b_u = 1,
    mu0 = rep(0, p), tau = rep(0.5, p), lambda = 0.1, nu = 3,
    M = 20L, nd = 50L, burn = 50L, thin = 1L,
    save_samples = TRUE, save_trees = TRUE, verbose = FALSE, print_every = 100L)
  extra <- list(...)
  stopifnot(all(names(extra) %in% names(args)))
  args[names(extra)] <- extra
  args
}

call_ind_fit <- function(args) {
  stopifnot(length(args) == 34)
  do.call(.Call, c(list("_QUORLE_quorle_ind_fit"), unname(args), list(PACKAGE = "QUORLE")))
}

call_cs_fit <- function(args, rho_init = 0.5) {
  stopifnot(length(args) == 34)
  full <- c(args[1], list(rho_init = rho_init), args[-1])
  do.call(.Call, c(list("_QUORLE_quorle_cs_fit"), unname(full), list(PACKAGE = "QUORLE")))
}

call_predict <- function(trees, p, M, Zc = NULL, Zk = NULL, verbose = FALSE) {
  .Call("_QUORLE_predict_quorle", trees, as.integer(p), as.integer(M),
        if (is.null(Zc)) placeholder_num() else t(Zc),
        if (is.null(Zk)) placeholder_int() else t(Zk), verbose, PACKAGE = "QUORLE")
}

# Varying-coefficient data with p = 3 (intercept and two covariates), five continuous
# modifiers on [-1, 1] and one categorical modifier with four levels coded 0..3.
simulate_vc <- function(n_obs, sigma = 1) {
  Zc <- matrix(runif(n_obs * 5, -1, 1), n_obs, 5)
  Zk <- matrix(sample(0:3, n_obs, replace = TRUE), n_obs, 1)
  X <- cbind(1, rnorm(n_obs), rnorm(n_obs))
  beta <- cbind(1 + Zc[, 1] + ifelse(Zk[, 1] %in% c(0, 1), 0.5, -0.5),
                ifelse(Zc[, 2] > 0, 1.5, -0.5),
                Zc[, 3]^2 * 2 - 0.5)
  Y <- rowSums(X * beta) + rnorm(n_obs, sd = sigma)
  list(Y = Y, X = X, Zc = Zc, Zk = Zk, beta = beta)
}

# The number of rules on each modifier in a set of tree strings: an axis-aligned line
# "<id> r 1 0 <c> <v>" counts for continuous modifier v, a categorical line
# "<id> r 0 1 <v> ..." for modifier R_cont + v; random combinations are not counted.
count_rules <- function(strings, R_cont, R) {
  counts <- numeric(R)
  for (line in unlist(strsplit(strings, "\n", fixed = TRUE))) {
    f <- strsplit(line, " ", fixed = TRUE)[[1]]
    if (length(f) < 2 || f[2] != "r") next
    if (f[3] == "1" && f[4] == "0") counts[as.integer(f[6]) + 1] <- counts[as.integer(f[6]) + 1] + 1
    if (f[3] == "0" && f[4] == "1") {
      k <- R_cont + as.integer(f[5]) + 1
      counts[k] <- counts[k] + 1
    }
  }
  counts
}

# Where each setting of the registered fits' argument lists (and the older flat names of the
# interface's settings) lives in the entry's nested settings list: sub-list/element.
entry_setting_paths <- c(
  errors = "errors/structure", family = "errors/family", rho_init = "errors/rho_init",
  lambda = "errors/lambda", nu = "errors/sigma_df", rho_lower = "errors/rho_lower",
  rho_step = "errors/rho_step", adapt_rho_step = "errors/adapt_rho_step",
  rho_accept_target = "errors/rho_accept_target", rho_steps = "errors/rho_steps",
  joint_sigma_rho = "errors/joint_sigma_rho",
  M = "trees/n_trees", alpha = "trees/tree_base", beta = "trees/tree_power",
  mu0 = "trees/leaf_mean", tau = "trees/leaf_sd", rc_split = "trees/random_combinations",
  prob_rc = "trees/prob_combination", graph_walk = "trees/graph_walk",
  move_probs = "moves/probs", warm_start = "moves/warm_start",
  level_proposal = "moves/level_proposal", level_mix = "moves/level_mix",
  ensemble_every = "moves/ensemble_every",
  learn_scales = "scales/learn", scale_shares = "scales/shares",
  interweave_scales = "scales/interweave",
  sparse = "sparsity/sparse", a_u = "sparsity/sparse_a", b_u = "sparsity/sparse_b",
  subject_effects = "subject_terms/keep",
  nd = "output/n_draws", burn = "output/n_burn", thin = "output/thin",
  save_samples = "output/keep_draws", save_trees = "output/tree_texts",
  verbose = "output/verbose", print_every = "output/print_every", progress = "output/progress",
  tree_table = "output/tree_table", draw_summaries = "output/draw_summaries",
  monitor_rows = "output/monitor_rows", moment_transform = "output/moment_transform",
  redraw_errors = "test_hooks/redraw_errors")

# The entry's nested settings list from settings by their flat names (entry_setting_paths);
# those left out take the entry's defaults. A NULL value is kept as an element.
nest_entry_settings <- function(flat) {
  unknown <- setdiff(names(flat), names(entry_setting_paths))
  if (length(unknown)) stop("unknown flat settings: ", paste(unknown, collapse = ", "))
  out <- list()
  for (name in names(flat)) {
    path <- strsplit(entry_setting_paths[[name]], "/", fixed = TRUE)[[1]]
    value <- flat[[name]]
    if (name %in% c("rho_lower", "move_probs")) value <- as.numeric(value)
    if (is.null(out[[path[1]]])) out[[path[1]]] <- list()
    out[[path[1]]][path[2]] <- list(value)
  }
  out
}

# The R interface's entry point with the data and settings of a registered-fit argument list
# (`args` as made by fit_args()); `extra` adds or overrides settings by their flat names (see
# entry_setting_paths), `data_extra` elements of the data list (an element set to NULL is kept
# as NULL), `nested_extra` whole sub-lists of the nested settings. Level graphs are walked
# over the whole graph, as the registered fits walk them, unless `extra` says otherwise.
call_fit_entry <- function(args, errors = "independent", rho_init = 0.5, extra = list(),
                           data_extra = list(), nested_extra = list()) {
  data <- entry_data(args)
  settings <- list(errors = errors, rho_init = rho_init, rc_split = args$rc_split,
                   prob_rc = args$prob_rc, sparse = args$sparse, a_u = args$a_u, b_u = args$b_u,
                   mu0 = args$mu0, tau = args$tau, lambda = args$lambda, nu = args$nu, M = args$M,
                   nd = args$nd, burn = args$burn, thin = args$thin,
                   save_samples = args$save_samples, save_trees = args$save_trees,
                   verbose = args$verbose, print_every = args$print_every, alpha = 0.95,
                   beta = 2, progress = NULL, rho_step = 0.1, adapt_rho_step = FALSE,
                   rho_accept_target = 0.44, rho_steps = 1L, joint_sigma_rho = FALSE,
                   redraw_errors = FALSE, graph_walk = "whole_graph")
  settings[names(extra)] <- extra
  data[names(data_extra)] <- data_extra
  nested <- nest_entry_settings(settings)
  nested[names(nested_extra)] <- nested_extra
  call_entry(data, nested)
}

# The entry's data list and its smallest valid settings list for a registered-fit argument list:
# the required elements and the output switches, so that every other optional one takes the
# records' defaults (the registered fits' behaviour). The layout is documented in src/entry_interface.h.
entry_data <- function(args) {
  list(Y = args$Y_train, subj_id = args$subj_id, ni = args$ni, X = args$X_train,
       Z_cont = args$Z_cont_train, Z_cat = args$Z_cat_train, X_test = args$X_test,
       Z_cont_test = args$Z_cont_test, Z_cat_test = args$Z_cat_test, unif_cuts = args$unif_cuts,
       cutpoints_list = args$cutpoints_list, cat_levels_list = args$cat_levels_list,
       edge_mat_list = args$edge_mat_list, graph_split = args$graph_split)
}
entry_settings <- function(args, structure = "independent", rho_init = 0.5) {
  list(errors = list(structure = structure, rho_init = rho_init, lambda = args$lambda,
                     sigma_df = args$nu),
       trees = list(n_trees = args$M, tree_base = 0.95, tree_power = 2, leaf_mean = args$mu0,
                    leaf_sd = args$tau),
       output = list(n_draws = args$nd, n_burn = args$burn, thin = args$thin,
                     keep_draws = args$save_samples, tree_texts = args$save_trees))
}
call_entry <- function(data, settings) {
  .Call("_QUORLE_quorle_fit", data, settings, PACKAGE = "QUORLE")
}

# The chain spec and progress callback that `expr` (a quorle() fit) hands to the chain,
# captured instead of running the chain: the package's one door to the chain is swapped for a
# recorder while `expr` runs.
capture_chain <- function(expr) {
  ns <- asNamespace("QUORLE")
  original <- get("native_chain", envir = ns)
  captured <- NULL
  unlockBinding("native_chain", ns)
  on.exit({
    assign("native_chain", original, envir = ns)
    lockBinding("native_chain", ns)
  })
  assign("native_chain", function(spec, progress = NULL) {
    captured <<- list(spec = spec, progress = progress)
    stop("quorle-chain-captured")
  }, envir = ns)
  tryCatch(expr, error = function(e) {
    if (!grepl("quorle-chain-captured", conditionMessage(e), fixed = TRUE)) stop(e)
  })
  if (is.null(captured)) stop("the fit did not reach the chain")
  captured
}
