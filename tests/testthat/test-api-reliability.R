# Reliability of the R interface: work that stops early and says why, inputs screened in the
# user's terms, and results that stay finite.

# ------------------------------------------------------------------------------ binary log_lik

test_that("the binary subject log-likelihood sums by subject as the dense membership product did", {
  # The earlier form, kept here as the reference: every node's sums as one product with the 0/1
  # observations x subjects matrix. Subjects arrive unsorted, of unequal sizes, with one code
  # unused, so that the grouping (not only the arithmetic) is checked.
  dense <- function(object, eta, y) {
    rho <- as.vector(object$rho[object$kept, ])
    top_rho <- max(rho)
    step <- 0.25 * if (top_rho > 0.5) sqrt((1 - top_rho) / top_rho) else 1
    nodes <- seq(-10, 10, length.out = 2 * ceiling(10 / step) + 1)
    log_weight <- dnorm(nodes, log = TRUE) + log(nodes[2] - nodes[1])
    group <- object$subject + 1L
    present <- sort(unique(group))
    member <- matrix(0, length(group), length(present))
    member[cbind(seq_along(group), match(group, present))] <- 1
    sign <- ifelse(y == 1, 1, -1)
    own <- sweep(eta / sqrt(1 - rho), 2, sign, "*")
    along <- outer(sqrt(rho / (1 - rho)), sign)
    terms <- lapply(seq_along(nodes), function(k) {
      pnorm(own + nodes[k] * along, log.p = TRUE) %*% member + log_weight[k]
    })
    top <- Reduce(pmax, terms)
    out <- top + log(Reduce(`+`, lapply(terms, function(t) exp(t - top))))
    dimnames(out) <- list(NULL, object$subject_levels[present])
    out
  }
  set.seed(3901)
  subject <- c(3L, 0L, 3L, 1L, 0L, 3L, 1L, 1L, 3L, 0L, 3L)
  y <- c(1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0)
  for (rho in list(c(0.1, 0.3, 0.45), c(0.2, 0.8, 0.9))) {
    eta <- matrix(rnorm(3 * length(y), sd = 1.5), 3)
    object <- list(rho = matrix(rho, 3, 1), kept = 1:3, subject = subject,
                   subject_levels = c("a", "b", "c", "d"))
    expect_equal(QUORLE:::binary_subject_log_lik(object, eta, y), dense(object, eta, y),
                 tolerance = 1e-12)
  }
})

test_that("the binary subject log-likelihood is within 1e-8 of adaptive quadrature", {
  # The reference integrates the same one-dimensional integral with integrate(), split where each
  # factor steps (b = -eta / sqrt(rho)) so that no step is missed, to a relative 1e-12. Subjects
  # of 1 to 50 observations, correlations from weak to 0.95, outcomes that agree with the
  # predictor (the integrand a box with soft edges) and that do not (a product of tails).
  reference <- function(eta, y, rho) {
    s <- 2 * y - 1
    f <- function(b) {
      vapply(b, function(bb) sum(pnorm(s * (eta + sqrt(rho) * bb) / sqrt(1 - rho), log.p = TRUE)),
             0) + dnorm(b, log = TRUE)
    }
    lo <- -12
    hi <- 12
    top <- max(f(seq(lo, hi, length.out = 4001)))
    breaks <- sort(unique(c(lo, pmin(pmax(-eta / sqrt(rho), lo), hi), hi)))
    pieces <- vapply(seq_len(length(breaks) - 1), function(k) {
      integrate(function(b) exp(f(b) - top), breaks[k], breaks[k + 1], rel.tol = 1e-12,
                abs.tol = 0, subdivisions = 2000)$value
    }, 0)
    top + log(sum(pieces))
  }
  set.seed(3931)
  cases <- expand.grid(m = c(1, 2, 5, 20, 50), rho = c(0.01, 0.3, 0.6, 0.9, 0.95),
                       agree = c(TRUE, FALSE))
  for (k in seq_len(nrow(cases))) {
    m <- cases$m[k]
    rho <- cases$rho[k]
    eta <- rnorm(m, sd = 1.5) + rnorm(1)
    y <- if (cases$agree[k]) as.numeric(eta > 0) else rbinom(m, 1, 0.5)
    object <- list(rho = matrix(rho, 1, 1), kept = 1, subject = rep(0L, m), subject_levels = "s")
    got <- QUORLE:::binary_subject_log_lik(object, matrix(eta, 1), y)
    expect_lt(abs(got[1, 1] - reference(eta, y, rho)), 1e-8,
              label = sprintf("m %d, rho %.2f, agree %s", m, rho, cases$agree[k]))
  }
})

# ------------------------------------------------------------------------------ random designs

random_data <- function() {
  set.seed(3905)
  d <- data.frame(g = factor(rep(1:12, each = 5)), t = rep(1:5, 12), x = rnorm(60),
                  z = runif(60))
  d$one <- 1
  d$tt <- 2 * d$t
  d$y <- d$x + rnorm(12)[d$g] + rnorm(60)
  d
}

test_that("random-effect designs the data cannot identify are refused, naming the columns", {
  d <- random_data()
  cases <- list(
    list(~ 1 + one | g, "columns for g \\(\\(Intercept\\), one\\) are not linearly independent.*`one` is a linear combination"),
    list(~ 1 + t + tt | g, "columns for g \\(\\(Intercept\\), t, tt\\) are not linearly.*`tt` is a linear combination"),
    list(~ 0 + t + tt | g, "`tt` is a linear combination"))
  for (case in cases) {
    expect_error(quorle(y ~ x | z, data = d, random = case[[1]], control = tiny_control()),
                 case[[2]], label = deparse(case[[1]]))
  }
  # Rank is judged on a common scale per column: a slope in large units is not deficient.
  d$big <- d$t * 1e6 + rnorm(60)
  expect_no_error(quorle(y ~ x | z, data = d, random = ~ 1 + big | g, control = tiny_control()))
})

test_that("random-effect columns too large or too small to scale are refused in the user's terms", {
  d <- random_data()
  for (factor in c(1e300, 1e-310, 1e200)) {
    d$ts <- d$t * factor
    expect_error(quorle(y ~ x | z, data = d, random = ~ 1 + ts | g, control = tiny_control()),
                 "random-effect column `ts` for g has values of magnitude .* rescale the variable",
                 label = format(factor))
  }
})

# ------------------------------------------------------------------------------ numbers as text

test_that("a numeric column arriving as text is warned about, naming the column and as.numeric()", {
  set.seed(3910)
  d <- data.frame(x = rnorm(60), z = runif(60), g = sample(c("a", "b", "c"), 60, TRUE))
  d$y <- d$x + rnorm(60)
  d$zt <- as.character(round(d$z, 4))
  d$xt <- format(d$x)
  d$codes <- as.character(sample(1:3, 60, TRUE))
  d$zf <- factor(d$zt)
  cases <- list(
    list(y ~ x | zt, "`zt` is text with \\d+ distinct values, all of which read as numbers.*as.numeric\\(data\\$zt\\)"),
    list(y ~ xt | z, "`xt` is text .*as.numeric\\(data\\$xt\\)"),
    list(y ~ x | codes, "`codes` is text with 3 distinct values, all of which read as numbers"),
    list(y ~ x | zf, "`zf` is a factor with \\d+ distinct values among 60 rows.*as.numeric\\(as.character\\(data\\$zf\\)\\)"))
  for (case in cases) {
    expect_warning(quorle(case[[1]], data = d, control = tiny_control()), case[[2]],
                   label = deparse(case[[1]]))
  }
  # The matrix interface screens its modifiers alike.
  expect_warning(quorle(d["x"], y = d$y, modifiers = d["zt"], control = tiny_control()),
                 "`zt` is text")
  # Categorical text and a factor of a few numeric codes are what they seem: no warning.
  d$gf <- factor(d$codes)
  expect_no_warning(quorle(y ~ x | g + gf, data = d, control = tiny_control()))
})

# ------------------------------------------------------------------------------ extreme values

test_that("extreme values are refused in the user's terms without flooding the console", {
  set.seed(3915)
  d <- data.frame(x = rnorm(40), z = runif(40))
  d$y <- d$x + rnorm(40)
  d$yb <- as.integer(d$y > 0)
  probit <- binomial(link = "probit")
  cases <- list(
    list(quote(quorle(yb ~ x | z, data = d, family = probit,
                      prior = quorle_prior(coef_mean = 1e300), control = tiny_control())),
         "`coef_mean` = 1e\\+300 is outside \\[-1e\\+06, 1e\\+06\\]: it is on the standardised"),
    list(quote(quorle(y ~ x | z, data = d, prior = quorle_prior(coef_mean = c(0, -1e10)),
                      control = tiny_control())),
         "`coef_mean` = -1e\\+10 is outside"),
    list(quote(quorle(I(y * 1e-310) ~ x | z, data = d, control = tiny_control())),
         "The response is too small to standardise .* Multiply it by a power of ten"),
    list(quote(quorle(y ~ I(x * 1e-200) | z, data = d, control = tiny_control())),
         "The covariate column I\\(x \\* 1e-200\\) is too small to standardise"))
  for (case in cases) {
    printed <- capture.output(expect_error(eval(case[[1]]), case[[2]],
                                           label = deparse(case[[1]])[1]))
    expect_lte(length(printed), 2)
  }
  # Constant after all: the message says so, and mentions the offset it may come from.
  expect_error(quorle(y ~ x | z, data = transform(d, y = 3), control = tiny_control()),
               "The response is constant \\(once the offset, if any, is subtracted\\)")
})

test_that("number checks state the range they accept, never an infinite end", {
  cases <- list(list(quote(validate_number(Inf, "a", lower = 0, lower_open = TRUE)),
                     "`a` must be a single finite number above 0\\.$"),
                list(quote(validate_number(-1, "a", lower = 0)),
                     "`a` must be a single finite number of at least 0\\.$"),
                list(quote(validate_number(NA, "a", upper = 5, upper_open = TRUE)),
                     "`a` must be a single finite number below 5\\.$"),
                list(quote(validate_number("x", "a")), "`a` must be a single finite number\\.$"),
                list(quote(validate_number(2, "a", 0, 1, upper_open = TRUE)),
                     "`a` must be a single number in \\[0, 1\\)\\.$"))
  for (case in cases) {
    expect_error(eval(case[[1]], asNamespace("QUORLE")), case[[2]], label = deparse(case[[1]]))
  }
  expect_error(quorle_prior(sigma_scale = Inf), "`sigma_scale` must be a single finite number of at least 0")
})

# ------------------------------------------------------------------------------ dead workers

test_that("a chain whose worker dies ends the fit at once, naming the chain, with the plan reset", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("future")
  set.seed(3920)
  d <- data.frame(x = rnorm(300), z = runif(300))
  d$y <- d$x * d$z + rnorm(300)
  # Chains of 10^6 iterations take about a minute each (far longer on an instrumented build);
  # the worker is killed 2 s in.
  long <- quorle_control(n_trees = 20, n_burn = 1e6, n_draws = 10, keep_trees = FALSE,
                         convergence_warning = FALSE)
  with_plan(future::tweak(future::multisession, workers = 2), {
    started <- tryCatch({
      first <- future::future(Sys.getpid())
      second <- future::future(Sys.getpid())
      c(future::value(first), future::value(second))
    }, error = function(e) NULL)
    if (is.null(started)) skip("multisession workers did not start")
    system(sprintf("(sleep 2; kill -9 %d) >/dev/null 2>&1", started[1]), wait = FALSE)
    clock <- proc.time()[["elapsed"]]
    expect_error(quorle(y ~ x | z, data = d, chains = 2, control = long),
                 paste0("The future worker running chain [12] stopped before the chain ended.*",
                        "other chains were stopped, and the future plan's workers were restarted"))
    # Ended by the failure (a few seconds, the workers' restart included), not by the surviving
    # chain running to its end.
    expect_lt(proc.time()[["elapsed"]] - clock, 20)
    # The plan works again, on fresh workers.
    again <- future::value(future::future(Sys.getpid()))
    expect_false(again %in% started)
  })
})

test_that("the poll for failed chains finds a chain that ended with an error", {
  skip_if_not_installed("future")
  # A resolved future whose chain stopped with an error is reported as that chain's failure
  # (a chain error, not a dead worker: the workers are kept).
  with_plan(future::sequential, {
    futures <- list(future::future(1), future::future(stop("chain two broke")))
    found <- QUORLE:::chain_failure(futures)
    expect_identical(found$chain, 2L)
    expect_false(found$worker)
    expect_match(conditionMessage(found$error), "chain two broke")
    expect_null(QUORLE:::chain_failure(futures[1]))
  })
})

# ------------------------------------------------------------------------------ tampered fits

# Three small fits (compound symmetry, binary, random intercepts) and their data.
tamper_fits <- function() {
  set.seed(3930)
  n <- 48
  d <- data.frame(x = rnorm(n), z = runif(n), g = factor(sample(c("a", "b", "c"), n, TRUE)),
                  id = rep(seq_len(12), each = 4))
  d$y <- d$x * d$z + rnorm(n)
  d$yb <- as.integer(d$y > 0)
  ctl <- quorle_control(n_trees = 3, n_draws = 12, n_burn = 10, convergence_warning = FALSE)
  list(data = d,
       cs = quorle(y ~ x | z + g, data = d, subject = ~ id, errors = "compound_symmetry",
                   control = ctl),
       binary = quorle(yb ~ x | z + g, data = d, family = binomial(link = "probit"),
                       control = ctl),
       random = quorle(y ~ x | z, data = d, random = ~ 1 | g, control = ctl))
}

# A tampering that sets the field at `path` to `value`, or to value(old field); fields a fit does
# not have are left alone.
set_field <- function(path, value) {
  force(value)
  function(fit) {
    old <- tryCatch(fit[[path]], error = function(e) NULL)
    if (length(path) > 1 && is.null(old)) return(fit)
    if (is.function(value)) value <- value(old)
    fit[[path]] <- value
    fit
  }
}
first_leaf <- function(value) function(fit) {
  fit$trees$value[which(fit$trees$kind == 0)[1]] <- value
  fit
}
in_random <- function(change) function(fit) {
  if (!is.null(fit$random)) fit$random[[1]] <- change(fit$random[[1]])
  fit
}
replace_all <- function(value) function(v) if (is.null(v)) v else { v[] <- value; v }

tamperings <- list(
  scaling_y_sd_nan = set_field(c("scaling", "y_sd"), NaN),
  scaling_y_mean_inf = set_field(c("scaling", "y_mean"), Inf),
  scaling_x_sd_short = set_field(c("scaling", "x_sd"), 1),
  scaling_x_sd_zero = set_field(c("scaling", "x_sd"), function(v) c(v[1], 0)),
  scaling_null = set_field("scaling", NULL),
  leaf_huge = first_leaf(1e308),
  leaf_nan = first_leaf(NaN),
  trees_n_draws = set_field(c("trees", "n_draws"), function(v) v + 5L),
  trees_p = set_field(c("trees", "p"), 3L),
  trees_M = set_field(c("trees", "M"), 0L),
  trees_text = set_field("trees", "text"),
  kept_empty = set_field("kept", numeric(0)),
  kept_beyond = set_field("kept", function(v) v + 1000),
  kept_na = set_field("kept", function(v) c(NA, v[-1])),
  draw_chain_short = set_field("draw_chain", function(v) v[-1]),
  draw_chain_null = set_field("draw_chain", NULL),
  sigma_nan = set_field("sigma", replace_all(NaN)),
  sigma_negative = set_field("sigma", replace_all(-1)),
  sigma_short = set_field("sigma", function(v) v[-1, , drop = FALSE]),
  sigma_null = set_field("sigma", NULL),
  rho_one = set_field("rho", replace_all(1)),
  rho_nan = set_field("rho", replace_all(NaN)),
  rho_null = set_field("rho", NULL),
  subject_short = set_field("subject", function(v) v[-1]),
  subject_beyond = set_field("subject", function(v) if (is.null(v)) v else c(1000L, v[-1])),
  subject_levels_empty = set_field("subject_levels", function(v) if (!is.null(v)) character(0)),
  coef_names_short = set_field("coef_names", "a"),
  p_big = set_field("p", 5L),
  p_text = set_field("p", "2"),
  X_one_column = set_field("X", function(v) v[, 1, drop = FALSE]),
  y_short = set_field("y", function(v) v[-1]),
  y_nan = set_field("y", function(v) c(NaN, v[-1])),
  offset_short = set_field("offset", function(v) v[-1]),
  family_unknown = set_field("family", "poisson"),
  errors_unknown = set_field("errors", "ar1"),
  errors_null = set_field("errors", NULL),
  modifiers_null = set_field(c("design", "modifiers"), NULL),
  modifier_min_nan = set_field(c("design", "modifiers", "z", "min"), NaN),
  modifier_data_short = set_field(c("design", "modifier_data"), function(v) v[-1, , drop = FALSE]),
  levels_null = set_field(c("design", "modifiers", "g", "levels"), NULL),
  n_trees_zero = set_field(c("control", "n_trees"), 0L),
  n_draws_text = set_field(c("control", "n_draws"), "12"),
  coefficients_one = set_field("coefficients", function(v) v[, 1, drop = FALSE]),
  fitted_null = set_field("fitted.values", NULL),
  diagnostics_text = set_field("diagnostics", "x"),
  coef_scale_nan = set_field("coef_scale", replace_all(NaN)),
  version_text = set_field("version", "a"),
  chains_zero = set_field("chains", 0L),
  weights_negative = set_field("weights", function(v) rep(-1, 48)),
  split_counts_null = set_field("split_counts", NULL),
  random_sigma_nan = in_random(function(r) { r$Sigma[] <- NaN; r }),
  random_b_short = in_random(function(r) { r$b <- r$b[-1, , , drop = FALSE]; r }),
  random_code_beyond = in_random(function(r) { r$code[1] <- 99L; r }))

tamper_operations <- function(d) {
  new <- d[1:5, ]
  list(
    print = function(fit) capture.output(print(fit)),
    summary = function(fit) {
      s <- summary(fit)
      list(s, capture.output(print(s)))
    },
    predict = function(fit) predict(fit),
    predict_new = function(fit) predict(fit, new, interval = "credible"),
    predict_interval = function(fit) {
      if (!identical(fit$family, "probit")) predict(fit, new, interval = "prediction")
    },
    coef = function(fit) coef(fit),
    fitted = function(fit) fitted(fit),
    residuals = function(fit) residuals(fit),
    plot = function(fit) {
      grDevices::pdf(NULL)
      on.exit(grDevices::dev.off())
      plot(fit, modifier = "z")
    },
    log_lik = function(fit) log_lik(fit),
    posterior_predict = function(fit) posterior_predict(fit),
    posterior_epred = function(fit) posterior_epred(fit, newdata = new),
    importance = function(fit) modifier_importance(fit),
    # Pareto k of 12 draws are infinite: only the estimates must be finite.
    loo = function(fit) if (requireNamespace("loo", quietly = TRUE)) {
      suppressWarnings(loo::loo(fit))$estimates
    })
}

# NaN or infinite numbers anywhere in a result, or printed (NA is allowed: "not assessed").
non_finite <- function(x) {
  if (is.character(x)) return(any(grepl("\\bNaN\\b|\\bInf\\b", x)))
  if (is.numeric(x)) return(any(is.nan(x) | is.infinite(x)))
  if (is.list(x)) return(any(vapply(unclass(x), non_finite, logical(1))))
  FALSE
}

test_that("every operation on a tampered fit gives finite results or says the fit was changed", {
  fits <- tamper_fits()
  ops <- tamper_operations(fits$data)
  outcome <- function(fit, op) {
    tryCatch({
      result <- suppressWarnings(ops[[op]](fit))
      if (non_finite(result)) "non-finite result" else "ok"
    }, error = function(e) {
      message <- conditionMessage(e)
      # The fit check's message, or the layout check's (a layout number that is not a
      # number, trees in no known form), which it runs first.
      refusals <- c("(was the fit object changed after it was made?)",
                    "which this version of QUORLE", "was changed or damaged after the fit")
      if (any(vapply(refusals, grepl, logical(1), message, fixed = TRUE))) {
        "refused"
      } else {
        paste("error:", message)
      }
    })
  }
  refused_kinds <- character()
  faults <- character()
  for (base in c("cs", "binary", "random")) {
    for (op in names(ops)) {
      expect_identical(outcome(fits[[base]], op), "ok", label = paste(base, op, "untampered"))
    }
    for (kind in names(tamperings)) {
      tampered <- tamperings[[kind]](fits[[base]])
      for (op in names(ops)) {
        got <- outcome(tampered, op)
        if (got == "refused") refused_kinds <- c(refused_kinds, kind)
        if (!got %in% c("ok", "refused")) faults <- c(faults, paste(base, kind, op, got))
      }
    }
  }
  expect_identical(faults, character(0))
  # Every kind of tampering reaches the check on at least one of the fits.
  expect_setequal(unique(refused_kinds), names(tamperings))
})

test_that("old layouts and optional parts of a fit pass the fit check", {
  set.seed(3931)
  d <- api_data(60)
  d$w <- rep(c(1, 2), 30)
  d$o <- 0.5
  fit <- quorle(y ~ x1 | z + g, data = d, weights = w, offset = o,
                chains = 2, control = tiny_control(keep_draws = TRUE, thin = 2))
  expect_no_error(QUORLE:::check_fit_object(fit))
  as_text <- fit
  as_text$trees <- text_trees(fit)
  as_text$version <- NULL
  expect_no_error(QUORLE:::check_fit_object(as_text))
  expect_no_error(predict(as_text, d[1:3, ]))
  no_trees <- quorle(y ~ x1 | z, data = d, control = tiny_control(keep_trees = FALSE))
  expect_no_error(QUORLE:::check_fit_object(no_trees))
  expect_no_error(summary(no_trees))
})

test_that("a time limit stops the binary subject log-likelihood while it integrates", {
  skip_on_cran()
  set.seed(3925)
  # 1,000 draws of 4,000 observations at rho 0.9 take about 4 s (tens of seconds with a grid
  # shared by all subjects); the routine polls the interrupt clock every tenth of a second.
  n_obs <- 4000
  eta <- matrix(rnorm(1000 * n_obs), 1000)
  object <- list(rho = matrix(0.9, 1000, 1), kept = 1:1000, subject = rep(0:999, each = 4),
                 subject_levels = as.character(1:1000))
  y <- rep(c(0, 1), n_obs / 2)
  on.exit(setTimeLimit(cpu = Inf, elapsed = Inf, transient = FALSE), add = TRUE)
  clock <- proc.time()[["elapsed"]]
  message <- tryCatch({
    setTimeLimit(elapsed = 0.5, transient = TRUE)
    QUORLE:::binary_subject_log_lik(object, eta, y)
    "finished"
  }, error = function(e) conditionMessage(e))
  setTimeLimit(cpu = Inf, elapsed = Inf, transient = FALSE)
  expect_match(message, "time limit")
  # Three seconds leave room for a loaded machine; without polling it ran for about ten.
  expect_lt(proc.time()[["elapsed"]] - clock, 3)
})
