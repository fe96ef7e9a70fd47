# Threads within one chain: the passes over the observations run in fixed blocks of rows, so a
# fit's draws must be the same, bit for bit, for any number of threads. The data have more than
# two blocks of rows (16,384 each) and a last block whose length is not a multiple of 8, so that
# the vector forms, the plain loops after them and the block sums all take part.

thread_data <- function() {
  set.seed(47)
  n <- 2 * 16384 + 5003
  d <- data.frame(x1 = rnorm(n), z1 = runif(n), z2 = runif(n),
                  g = factor(sample(letters[1:4], n, replace = TRUE)),
                  h = factor(sample(paste0("h", 1:8), n, replace = TRUE)),
                  id = rep(seq_len(ceiling(n / 5)), each = 5)[seq_len(n)])
  d$y <- sin(3 * d$z1) + d$x1 * d$z2 + 0.3 * rnorm(8)[as.integer(d$h)] +
    rep(rnorm(ceiling(n / 5), sd = 0.3), each = 5)[seq_len(n)] + rnorm(n, sd = 0.5)
  d$b <- as.numeric(d$y > stats::median(d$y))
  d
}

# One fit of each kind whose passes differ: covariates with continuous and categorical splits;
# compound symmetry with the subjects' terms and integrated out (whose grows list the leaf's
# members); probit; random effects; random combinations (the checked path, which stays on R's
# thread); change and swap moves with a warm start.
thread_fits <- function(d) {
  ctl <- function(threads, ...) {
    quorle_control(n_trees = 4, n_draws = 6, n_burn = 6, keep_draws = TRUE, progress = FALSE,
                   convergence_warning = FALSE, threads = threads, ...)
  }
  cs <- "compound_symmetry"
  list(
    gaussian = function(th) quorle(chains = 1, y ~ x1 | z1 + z2 + g, data = d, control = ctl(th)),
    intercept = function(th) quorle(chains = 1, NULL, d$y, as.matrix(d[c("z1", "z2")]), control = ctl(th)),
    cs_terms = function(th) quorle(chains = 1, y ~ x1 | z1 + g, data = d, subject = d$id, errors = cs,
                                   control = ctl(th)),
    cs_integrated = function(th) quorle(chains = 1, y ~ 1 | z1 + z2, data = d, subject = d$id, errors = cs,
                                        control = ctl(th, subject_terms = FALSE)),
    probit = function(th) quorle(chains = 1, b ~ x1 | z1 + g, data = d, family = binomial(link = "probit"),
                                 control = ctl(th)),
    random = function(th) quorle(chains = 1, y ~ x1 | z1 + z2, data = d, random = ~ 1 + x1 | h,
                                 control = ctl(th)),
    combinations = function(th) quorle(chains = 1, y ~ x1 | z1 + z2, data = d,
                                       prior = quorle_prior(random_combinations = TRUE,
                                                            prob_combination = 0.5),
                                       control = ctl(th)),
    moves = function(th) quorle(chains = 1, y ~ x1 | z1 + z2 + g, data = d,
                                control = ctl(th, moves = c(0.3, 0.3, 0.2, 0.2), warm_start = 1))
  )
}

test_that("a fit's draws are the same for 1, 2, 4 and 8 threads", {
  skip_on_cran()
  d <- thread_data()
  for (kind in names(fits <- thread_fits(d))) {
    hashes <- lapply(c(1, 2, 4, 8), function(th) {
      set.seed(101)
      h <- interface_chain_hashes(fits[[kind]](th))
      h[names(h) != "control"]  # which holds the number of threads
    })
    for (k in 2:4) {
      expect_identical(hashes[[k]], hashes[[1]],
                       label = sprintf("%s with %d threads", kind, c(1, 2, 4, 8)[k]))
    }
  }
})

test_that("threads is checked, and \"auto\" respects the caps of the process", {
  expect_null(quorle_control()$threads)
  expect_identical(quorle_control(threads = 3)$threads, 3L)
  expect_identical(quorle_control(threads = "auto")$threads, "auto")
  for (bad in list(0, 1.5, NA, "2", c(1, 2), 1025, NULL)) {
    expect_error(quorle_control(threads = bad), "`threads`")
  }
  default_threads <- get("default_threads", envir = asNamespace("QUORLE"))
  old <- Sys.getenv("OMP_THREAD_LIMIT", unset = NA)
  old_ncpus <- options(Ncpus = NULL)
  on.exit({
    if (is.na(old)) Sys.unsetenv("OMP_THREAD_LIMIT") else Sys.setenv(OMP_THREAD_LIMIT = old)
    options(old_ncpus)
  })
  Sys.unsetenv("OMP_THREAD_LIMIT")
  free <- default_threads()
  expect_true(free >= 1 && free <= 4 && free <= future::availableCores())
  Sys.setenv(OMP_THREAD_LIMIT = "1")
  expect_identical(default_threads(), 1L)
  Sys.unsetenv("OMP_THREAD_LIMIT")
  options(Ncpus = 1)
  expect_identical(default_threads(), 1L)
})

test_that("the chain's entry refuses a number of threads out of range", {
  set.seed(1)
  d <- thread_data()[1:200, ]
  spec_of <- function(th) {
    control <- quorle_control(n_trees = 2, n_draws = 2, n_burn = 0, progress = FALSE,
                              convergence_warning = FALSE, threads = th)
    capture_chain(quorle(y ~ x1 | z1, data = d, control = control))$spec
  }
  expect_null(spec_of(1)$settings$output$threads)
  expect_identical(spec_of("auto")$settings$output$threads, "auto")
  spec <- spec_of(2)
  expect_identical(spec$settings$output$threads, 2L)
  # "auto" is resolved where the chain runs, into a number the chain's entry takes.
  auto <- quorle_control(n_trees = 2, n_draws = 2, n_burn = 0, progress = FALSE,
                         convergence_warning = FALSE, threads = "auto")
  set.seed(2)
  expect_true(all(is.finite(quorle(y ~ x1 | z1, data = d, control = auto)$sigma)))
  spec$settings$output$threads <- 0L
  expect_error(.Call("_QUORLE_quorle_fit", spec$data, spec$settings, PACKAGE = "QUORLE"),
               "threads")
})
