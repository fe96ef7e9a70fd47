# Seeded fits through quorle() of every kind of model the R interface offers, the one definition
# shared by test-interface-chains.R (which pins a hash of every component of each fit, stored in
# fixtures/interface-chains.txt by fixtures/make-interface-fixtures.R) and by
# bench/compare_chains.R's "api" set. Each fit seeds the generator itself, so any subset of them
# gives the same chains as the whole set; the data are drawn once, before any fit.

# The shared data: 300 observations in 60 subjects of 5, continuous modifiers z1 and z2, the
# factor g; then (drawn after the first columns, which the earliest fits used alone) a second
# grouping factor h, a factor k split along a graph with cycles and bridges and an ordered factor.
interface_chain_data <- function() {
  set.seed(31)
  n <- 300
  d <- data.frame(x1 = rnorm(n), z1 = runif(n), z2 = runif(n),
                  g = factor(sample(letters[1:4], n, replace = TRUE)),
                  id = rep(seq_len(n / 5), each = 5), w = runif(n, 0.5, 2),
                  o = rnorm(n, sd = 0.1))
  d$y <- sin(3 * d$z1) + d$x1 * d$z2 + rep(rnorm(n / 5, sd = 0.5), each = 5) +
    rnorm(n, sd = 0.5)
  d$b <- as.numeric(d$y > stats::median(d$y))
  d$h <- factor(sample(paste0("h", 1:6), n, replace = TRUE))
  d$k <- factor(sample(LETTERS[1:7], n, replace = TRUE), levels = LETTERS[1:7])
  d$lvl <- factor(sample(c("low", "mid", "high"), n, replace = TRUE),
                  levels = c("low", "mid", "high"), ordered = TRUE)
  d$yk <- d$y + d$x1 * (d$k %in% c("A", "B", "C")) + 0.5 * (d$lvl == "high") +
    0.3 * rnorm(6)[as.integer(d$h)]
  d
}

# The level graph of k: triangles A-B-C and D-E-F joined by the bridge C-D, and the pendant
# bridge F-G, with unequal weights (within a factor of 1000 on each cycle), so that the spanning
# tree walks run between bridges and the weights matter.
interface_chain_graph <- function() {
  data.frame(from = c("A", "B", "C", "C", "D", "E", "F", "F"),
             to = c("B", "C", "A", "D", "E", "F", "D", "G"),
             weight = c(1, 2, 0.5, 0.01, 1, 3, 1, 5))
}

# The fits, by name: each a function of no arguments that seeds the generator and fits. The
# api_* fits before api_redraw_ind are those bench/compare_chains.R has always run (same data,
# seeds and calls); the later ones cover the remaining kinds. api_redraw_* run the chain's
# joint-distribution test hook through the chain's entry: if the entry's settings list changes,
# translate these calls and leave their hashes as they are.
# Every fit but default_chains names its chains: chains = 1 keeps the chains pinned when one
# chain was the default, default_chains pins today's default of four.
# Every binary-outcome fit has "probit" in its name, so that a deliberate change of the probit
# chain regenerates exactly those: make-interface-fixtures.R --grep=probit.
interface_chain_definitions <- function() {
  d <- interface_chain_data()
  n <- nrow(d)
  Z <- as.matrix(d[c("z1", "z2")])
  control <- function(...) {
    quorle_control(n_trees = 10, n_draws = 40, n_burn = 30, keep_draws = TRUE, progress = FALSE,
                   convergence_warning = FALSE, ...)
  }
  # The default results (draw summaries and a tree table rather than every draw).
  compact <- function(...) {
    quorle_control(n_trees = 10, n_draws = 40, n_burn = 30, progress = FALSE,
                   convergence_warning = FALSE, ...)
  }
  ctl <- control()
  fixed <- quorle_prior(learn_coef_sd = FALSE)
  cs <- "compound_symmetry"
  probit <- binomial(link = "probit")
  graphs <- list(k = interface_chain_graph())
  # Counts drawn from the data's own columns (no random numbers, so every other fit keeps its
  # stream): three trials of a success whose log-odds follow y, and an overdispersed count.
  counts <- d
  thirds <- stats::quantile(d$y, 0:3 / 3)
  counts$trials_y <- as.integer(cut(d$y, thirds, include.lowest = TRUE)) - 1L
  counts$count <- as.integer(floor(exp(1 + 0.5 * d$y) * d$w))
  with_missing <- d
  with_missing$y[c(3, 50)] <- NA
  with_missing$z2[7] <- NA
  seeded <- function(seed, expr) {
    expr <- substitute(expr)
    env <- parent.frame()
    function() {
      set.seed(seed)
      eval(expr, env)
    }
  }
  # The chain's entry with the joint-distribution test hook on (the settings left out take the
  # entry's defaults, as they did through the package's earlier internal wrapper).
  native <- function(structure, rho_init, subj_id, ni) {
    data <- list(Y = d$y - mean(d$y), subj_id = subj_id, ni = ni, X = rbind(1, d$x1),
                 Z_cont = t(2 * Z - 1), Z_cat = matrix(0L, 1, 1), X_test = matrix(0, 1, 1),
                 Z_cont_test = matrix(0, 1, 1), Z_cat_test = matrix(0L, 1, 1),
                 unif_cuts = c(TRUE, TRUE), cutpoints_list = NULL, cat_levels_list = NULL,
                 edge_mat_list = NULL, graph_split = logical(0))
    settings <- list(
      errors = list(structure = structure, rho_init = rho_init, lambda = 0.1, sigma_df = 3),
      trees = list(n_trees = 10L, tree_base = 0.95, tree_power = 2, leaf_mean = c(0, 0),
                   leaf_sd = c(0.3, 0.3)),
      sparsity = list(sparse = FALSE, sparse_a = 0.5, sparse_b = 1),
      output = list(n_draws = 40L, n_burn = 30L, thin = 1L, keep_draws = TRUE,
                    tree_texts = TRUE, verbose = FALSE, print_every = 100L),
      test_hooks = list(redraw_errors = TRUE))
    .Call("_QUORLE_quorle_fit", data, settings, PACKAGE = "QUORLE")
  }
  list(
    api_intercept = seeded(1, quorle(NULL, d$y, Z, newdata = list(modifiers = Z[1:7, ]),
                                     control = ctl, chains = 1)),
    api_intercept_fixed = seeded(2, quorle(NULL, d$y, Z, prior = fixed, control = ctl, chains = 1)),
    api_intercept_weights = seeded(3, quorle(NULL, d$y, Z, weights = d$w,
                                             control = ctl, chains = 1)),
    api_intercept_offset = seeded(4, quorle(NULL, d$y, Z, offset = d$o, control = ctl,
                                            newdata = list(modifiers = Z[1:3, ],
                                                           offset = d$o[1:3]), chains = 1)),
    api_ind = seeded(5, quorle(y ~ x1 | z1 + z2 + g, data = d, newdata = d[1:9, ],
                               control = ctl, chains = 1)),
    api_ind_fixed = seeded(6, quorle(y ~ x1 | z1 + z2 + g, data = d, prior = fixed,
                                     control = ctl, chains = 1)),
    api_offset_weights = seeded(7, quorle(y ~ x1 | z1 + z2, data = d, offset = o, weights = w,
                                          control = ctl, chains = 1)),
    api_cs = seeded(8, quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, errors = cs,
                              newdata = d[1:4, ], control = ctl, chains = 1)),
    api_cs_fixed = seeded(9, quorle(y ~ 1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                    prior = fixed,
                                    control = control(rho_update = "conditional"), chains = 1)),
    api_probit = seeded(10, quorle(b ~ x1 | z1 + z2, data = d, family = probit,
                                   newdata = d[1:5, ], control = ctl, chains = 1)),
    api_probit_intercept = seeded(11, quorle(NULL, d$b, Z, family = probit, offset = d$o,
                                             control = ctl, chains = 1)),
    api_probit_cs = seeded(12, quorle(b ~ 1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                      family = probit, control = ctl, chains = 1)),
    api_random = seeded(13, quorle(y ~ x1 | z1 + z2, data = d, random = ~ 1 + x1 | g,
                                   control = ctl, chains = 1)),
    api_random_intercept = seeded(14, quorle(y ~ 1 | z1 + z2, data = d, random = ~ 1 | g,
                                             prior = fixed, control = ctl, chains = 1)),
    api_moves = seeded(15, quorle(NULL, d$y, Z, control = control(
      moves = c(grow = 0.3, prune = 0.3, change = 0.2, swap = 0.2), warm_start = 2,
      ensemble_every = 5), chains = 1)),
    api_subject_ignored = seeded(16, suppressWarnings(
      quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, control = ctl, chains = 1))),
    api_two_chains = seeded(17, quorle(NULL, d$y, Z, chains = 2, control = ctl)),
    default_chains = seeded(46, quorle(y ~ x1 | z1 + z2, data = d, control = compact())),
    api_redraw_ind = seeded(18, native("independent", rho_init = 0,
                                       subj_id = seq_len(n) - 1L, ni = rep(1L, n))),
    api_redraw_cs = seeded(19, native(cs, rho_init = 0.3, subj_id = d$id - 1L,
                                      ni = rep(5L, n / 5))),
    # Compound symmetry with the subjects' terms integrated out of the trees' leaf posteriors,
    # for a Gaussian and a binary outcome, and with rho allowed below 0 (which has no terms).
    cs_integrated = seeded(20, quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                      control = control(subject_terms = FALSE), chains = 1)),
    cs_negative_rho = seeded(21, quorle(y ~ x1 | z1 + z2, data = d, subject = d$id,
                                        errors = cs, prior = quorle_prior(negative_rho = TRUE),
                                        newdata = d[1:4, ], control = ctl, chains = 1)),
    probit_cs_integrated = seeded(22, quorle(b ~ x1 | z1 + z2, data = d, subject = d$id,
                                             errors = cs, family = probit,
                                             control = control(subject_terms = FALSE), chains = 1)),
    # Random intercepts and slopes on two grouping factors, for a Gaussian and a binary outcome,
    # and nested factors with weights.
    random_two_factors = seeded(23, quorle(y ~ x1 | z1 + z2, data = d,
                                           random = list(~ 1 + x1 | g, ~ 1 | h),
                                           newdata = d[1:6, ], control = ctl, chains = 1)),
    random_probit = seeded(24, quorle(b ~ x1 | z1, data = d, family = probit,
                                      random = list(~ 1 | g, ~ 1 + x1 | h),
                                      control = compact(), chains = 1)),
    random_nested = seeded(42, quorle(y ~ x1 | z1, data = d, random = ~ 1 | g / h, weights = w,
                                      control = compact(), chains = 1)),
    # Level graphs (weighted, with cycles and bridges) and an ordered factor's path.
    graph = seeded(25, quorle(yk ~ x1 | z1 + k + lvl, data = d, graphs = graphs,
                              newdata = d[1:8, ], control = ctl, chains = 1)),
    graph_cs_compact = seeded(26, quorle(yk ~ x1 | z1 + k, data = d, subject = d$id,
                                         errors = cs, graphs = graphs,
                                         control = compact(), chains = 1)),
    # Sparsity off, random combinations of the continuous modifiers, a deeper tree prior.
    dense = seeded(27, quorle(y ~ x1 | z1 + z2 + g, data = d,
                              prior = quorle_prior(sparse = FALSE), control = ctl, chains = 1)),
    combinations = seeded(28, quorle(y ~ x1 | z1 + z2 + g, data = d,
                                     prior = quorle_prior(random_combinations = TRUE,
                                                          prob_combination = 0.4,
                                                          tree_base = 0.8, tree_power = 1),
                                     newdata = d[1:5, ], control = ctl, chains = 1)),
    # Learnt scales with each set of scale moves, and given per-coefficient fixed scales.
    scales_shares = seeded(29, quorle(y ~ x1 | z1 + z2, data = d,
                                      control = control(scale_moves = "shares"), chains = 1)),
    scales_interweave = seeded(30, quorle(y ~ x1 | z1 + z2, data = d,
                                          control = control(scale_moves = "interweave"),
                                          chains = 1)),
    scales_plain = seeded(31, quorle(y ~ x1 | z1 + z2, data = d,
                                     control = control(scale_moves = character()), chains = 1)),
    scales_given = seeded(32, quorle(y ~ x1 | z1 + z2, data = d,
                                     prior = quorle_prior(coef_sd = c(0.8, 0.3), coef_mean = 0.1,
                                                          learn_coef_sd = FALSE,
                                                          sigma_scale = 0.2),
                                     control = ctl, chains = 1)),
    # The tree moves beyond grow and prune, a warm start and ensemble redraws with covariates.
    moves_covariates = seeded(33, quorle(y ~ x1 | z1 + z2 + g, data = d, newdata = d[1:5, ],
                                         control = control(
                                           moves = c(0.4, 0.3, 0.2, 0.1), warm_start = 3,
                                           ensemble_every = 2, thin = 2), chains = 1)),
    moves_cs = seeded(34, quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                 control = control(moves = c(0.3, 0.3, 0.2, 0.2),
                                                   warm_start = 2,
                                 ensemble_every = 3), chains = 1)),
    # Cutpoints at the data's quantiles and at given values.
    cuts_quantile = seeded(35, quorle(y ~ x1 | z1 + z2, data = d, cutpoints = "quantile",
                                      newdata = d[1:5, ], control = ctl, chains = 1)),
    cuts_given = seeded(36, quorle(y ~ x1 | z1 + z2, data = d,
                                   cutpoints = list(z2 = seq(0.05, 0.95, by = 0.05)),
                                   control = compact(), chains = 1)),
    # The default results: draw summaries and a tree table, or no trees at all.
    compact_ind = seeded(37, quorle(y ~ x1 | z1 + z2 + g, data = d, offset = o, weights = w,
                                    newdata = d[1:5, ], control = compact(thin = 3), chains = 1)),
    compact_probit = seeded(38, quorle(b ~ x1 | z1 + g, data = d, family = probit,
                                       newdata = d[1:5, ], control = compact(), chains = 1)),
    compact_probit_cs = seeded(39, quorle(b ~ x1 | z1 + z2, data = d, subject = d$id,
                                          errors = cs, family = probit,
                                          control = compact(), chains = 1)),
    no_trees = seeded(40, quorle(y ~ x1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                 control = compact(keep_trees = FALSE,
                                                   rho_update = "conditional", rho_steps = 2,
                                                   rho_step = 0.3), chains = 1)),
    compact_two_chains = seeded(41, quorle(y ~ x1 | z1 + z2, data = d, chains = 2,
                                           random = ~ 1 | g, control = compact())),
    # The data's preparation: rows dropped for missing values or by `subset`, factor and
    # transformed covariates, covariates given as a matrix.
    na_omit = seeded(43, quorle(y ~ x1 | z1 + z2, data = with_missing, na.action = na.omit,
                                newdata = d[1:4, ], control = ctl, chains = 1)),
    subset_terms = seeded(44, quorle(y ~ x1 * z2 + h + I(x1^2) | z1 + g, data = d,
                                     subset = id <= 40, newdata = d[1:5, ],
                                     control = compact(), chains = 1)),
    matrix_covariates = seeded(45, quorle(cbind(x1 = d$x1, w = d$w), d$y, Z,
                                          newdata = list(x = cbind(x1 = d$x1[1:3], w = d$w[1:3]),
                                                         modifiers = Z[1:3, ]),
                                          control = ctl, chains = 1)),
    # The model parts that arrived after the pins: the logit link on 0/1 outcomes and on trials
    # with an offset, negative-binomial counts, constant coefficients beside varying ones and
    # alone (lme4's form, with a random slope), and the informed proposal of level splits.
    logit = seeded(47, quorle(b ~ x1 | z1 + z2, data = d, family = binomial,
                              newdata = d[1:4, ], control = ctl, chains = 1)),
    logit_trials = seeded(48, quorle(cbind(trials_y, 3 - trials_y) ~ x1 | z1, data = counts,
                                     family = binomial, offset = o, control = compact(),
                                     chains = 1)),
    negbin = seeded(49, quorle(count ~ x1 | z1 + g, data = counts, family = "negbin",
                               control = ctl, chains = 1)),
    constant_beside = seeded(50, quorle(y ~ x1 | z1, data = d, constant = ~ z2 + w,
                                        newdata = d[1:4, ], control = ctl, chains = 1)),
    constant_mixed = seeded(51, quorle(y ~ x1, data = d, random = ~ 1 + x1 | g,
                                       control = compact(), chains = 1)),
    levels_informed = seeded(52, quorle(yk ~ x1 | z1 + h, data = d,
                                        control = control(level_proposal = "informed"),
                                        chains = 1))
  )
}

# The fits named in `which` (all when NULL), in definition order.
interface_chain_fits <- function(which = NULL) {
  defs <- interface_chain_definitions()
  if (!is.null(which)) {
    unknown <- setdiff(which, names(defs))
    if (length(unknown)) {
      stop("unknown interface chain fits: ", paste(unknown, collapse = ", "), call. = FALSE)
    }
    defs <- defs[names(defs) %in% which]
  }
  lapply(defs, function(f) f())
}

# A fit object without what differs between processes however equal the fits are (environments,
# the functions that carry them) or restates the call (calls, formulas, terms).
interface_chain_strip <- function(x) {
  if (is.environment(x) || is.function(x) || is.language(x)) return(NULL)
  a <- attributes(x)
  if (is.list(x)) x <- lapply(x, interface_chain_strip)
  if (!is.null(a)) {
    a <- a[!vapply(a, function(v) is.environment(v) || is.function(v) || is.language(v), NA)]
    attributes(x) <- lapply(a, interface_chain_strip)
  }
  x
}

# The md5 of an object's exact bytes (version 2 serialisation in XDR, so that the bytes do not
# depend on how R happens to store a vector, e.g. a compact integer sequence).
interface_chain_md5 <- function(x) {
  path <- tempfile()
  on.exit(unlink(path))
  con <- file(path, "wb")
  serialize(x, con, version = 2, xdr = TRUE)
  close(con)
  unname(tools::md5sum(path))
}

# One hash per component of a fit, and per element of the named lists that hold draws (trees,
# test-data results, random effects...; the records of settings, design and scaling are hashed
# whole), named "component" or "component$element": a mismatch then names the part of the fit
# that changed. Calls, formulas and terms are left out.
interface_chain_hashes <- function(fit) {
  fit <- unclass(fit)
  fit <- fit[!vapply(fit, function(v) is.environment(v) || is.function(v) || is.language(v), NA)]
  fit <- interface_chain_strip(fit)
  records <- c("design", "prior", "control", "prior_resolved", "scaling")
  out <- character()
  for (name in names(fit)) {
    part <- fit[[name]]
    if (is.list(part) && !is.data.frame(part) && !name %in% records && length(part) &&
        !is.null(names(part)) && all(nzchar(names(part)))) {
      for (inner in names(part)) {
        out[paste0(name, "$", inner)] <- interface_chain_md5(part[[inner]])
      }
    } else {
      out[name] <- interface_chain_md5(part)
    }
  }
  out
}

# The stored hashes: a data frame with columns fit, component and md5.
read_interface_chain_hashes <- function(path) {
  utils::read.table(path, sep = "\t", header = TRUE, colClasses = "character", quote = "",
                    comment.char = "")
}

# What differs between a fit's hashes and its stored ones, as lines naming the components.
interface_chain_changes <- function(hashes, stored) {
  expected <- stats::setNames(stored$md5, stored$component)
  changed <- intersect(names(hashes), names(expected))
  changed <- changed[hashes[changed] != expected[changed]]
  missing <- setdiff(names(expected), names(hashes))
  new <- setdiff(names(hashes), names(expected))
  c(if (length(changed)) paste("changed:", paste(changed, collapse = ", ")),
    if (length(missing)) paste("no longer in the fit:", paste(missing, collapse = ", ")),
    if (length(new)) paste("new in the fit:", paste(new, collapse = ", ")))
}
