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
  # Chains of 200,000 iterations take well over 10 s each; the worker is killed 2 s in.
  long <- quorle_control(n_trees = 20, n_burn = 200000, n_draws = 10, keep_trees = FALSE,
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
    # Ended by the failure, not by the surviving chain running to its end.
    expect_lt(proc.time()[["elapsed"]] - clock, 8)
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
