# Convergence diagnostics in the posterior package's format: the end-of-fit warning, the draws
# for posterior and bayesplot, progress reporting, and stopping parallel chains on interrupt.

flat_data <- function(n = 100) {
  d <- data.frame(x = rnorm(n), z = runif(n))
  d$y <- 1 + 2 * d$x + rnorm(n)
  d
}

test_that("short chains warn, naming the worst quantities with their figures", {
  set.seed(731)
  d <- flat_data()
  short <- quorle_control(n_trees = 10, n_draws = 30, n_burn = 0)
  expect_warning(fit <- with_plan(future::sequential,
                                  quorle(y ~ x | z, data = d, chains = 4, control = short)),
                 "The chains disagree or mix too slowly on [0-9]+ of the [0-9]+ reported")
  diag <- QUORLE:::checked_quantities(fit$diagnostics)
  # The learnt scales are diagnosed but do not make the verdict.
  expect_true(all(c("coef_sd[(Intercept)]", "coef_sd[x]") %in% fit$diagnostics$parameter))
  expect_false(any(grepl("^coef_sd", diag$parameter)))
  # Thirty draws per chain cannot give 100 effective draws per chain: nothing is at the
  # reporting level, and most quantities are past the warning level (fewer than 100 over all).
  standing <- QUORLE:::convergence_standing(diag, 4)
  expect_false(any(standing == "ok"))
  poor <- diag[standing == "poor", ]
  expect_gt(nrow(poor), 6)
  # The warning names the worst first (by R-hat) with the figures that fall short, and counts
  # the rest.
  message <- tryCatch(QUORLE:::warn_convergence(fit), warning = conditionMessage)
  worst <- poor[which.max(poor$rhat), ]
  expect_match(message, sprintf("off: %s (R-hat %.2f", worst$parameter, worst$rhat),
               fixed = TRUE)
  expect_match(message, sprintf("on %d of the %d reported quantities", nrow(poor), nrow(diag)),
               fixed = TRUE)
  expect_match(message, sprintf("and %d more", nrow(poor) - 6), fixed = TRUE)
  expect_no_warning(with_plan(future::sequential,
                              quorle(y ~ x | z, data = d, chains = 4,
                                     control = quorle_control(n_trees = 10, n_draws = 30,
                                                              n_burn = 0,
                                                              convergence_warning = FALSE))))
  expect_warning(quorle(y ~ x | z, data = d, chains = 1,
                        control = quorle_control(n_trees = 10, n_draws = 3, n_burn = 0)),
                 "With 3 kept draws per chain convergence cannot be diagnosed", fixed = TRUE)
  text <- paste(capture.output(print(summary(fit))), collapse = "\n")
  expect_match(text, sprintf(paste0("Convergence: %d of %d reported quantities fall short of ",
                                    "the reporting level (R-hat at most 1.01, bulk and tail ",
                                    "effective sample size at least 100 per chain); %d of them ",
                                    "past the warning level"), nrow(diag), nrow(diag),
                             nrow(poor)), fixed = TRUE)
  expect_no_match(text, "One chain", fixed = TRUE)
})

test_that("each quantity's standing follows the two levels, per chain and over all", {
  diag <- data.frame(
    parameter = c("ok", "rhat_short", "rhat_poor", "bulk_short", "bulk_poor", "tail_short",
                  "tail_poor", "unassessed"),
    rhat = c(1.005, 1.02, 1.06, 1.00, 1.00, 1.00, 1.00, NA),
    ess_bulk = c(450, 450, 450, 350, 90, 450, 450, NA),
    ess_tail = c(450, 450, 450, 450, 450, 150, 99.9, NA))
  expect_identical(QUORLE:::convergence_standing(diag, 4),
                   c("ok", "short", "poor", "short", "poor", "short", "poor", NA))
  # With one chain the reporting level asks for 100 effective draws in all.
  expect_identical(QUORLE:::convergence_standing(diag, 1),
                   c("ok", "short", "poor", "ok", "poor", "ok", "poor", NA))
  # The warning's figures are rounded down: 99.9 effective draws never read as 100.
  expect_identical(QUORLE:::poor_quantities(diag, 4),
                   c("rhat_poor (R-hat 1.06)", "bulk_poor (bulk ESS 90)",
                     "tail_poor (tail ESS 99)"))
})

test_that("one chain is judged within itself and never reported as converged", {
  set.seed(735)
  d <- flat_data()
  # A long single chain on an easy problem (the problem of the four-chain test below): the
  # summary does not call it converged, since agreement between chains was not checked.
  fit <- quorle(y ~ x | z, data = d, chains = 1,
                control = quorle_control(n_trees = 10, n_draws = 5000, n_burn = 1000,
                                         keep_trees = FALSE, convergence_warning = FALSE))
  text <- paste(capture.output(print(summary(fit))), collapse = "\n")
  expect_match(text, paste0("One chain: agreement between chains was not checked, so ",
                            "convergence is not established (run chains = 4). Within the ",
                            "chain, split R-hat (its two halves):"), fixed = TRUE)
  # Split R-hat within the chain is still computed.
  expect_true(all(is.finite(fit$diagnostics$rhat)))
  expect_equal(fit$diagnostics$rhat[1], posterior::rhat(fit$sigma[fit$kept, 1]))
  # A short single chain warns in its own words.
  expect_warning(quorle(y ~ x | z, data = d, chains = 1,
                        control = quorle_control(n_trees = 10, n_draws = 30, n_burn = 0)),
                 "The chain mixes too slowly (its two halves disagree", fixed = TRUE)
})

test_that("long chains on an easy problem pass the convergence check", {
  set.seed(1)
  d <- flat_data()
  # Ten trees, no effect of z, four chains of 5,000 draws after 1,000 warm-up iterations.
  # Over seeds 1-10 the largest R-hat of the eight quantities was 1.001 to 1.007, the smallest
  # bulk effective sample size 460 to 4,536 and tail 1,409 to 5,889, inside 1.01 and 400.
  long <- quorle_control(n_trees = 10, n_draws = 5000, n_burn = 1000, keep_trees = FALSE)
  expect_no_warning(fit <- with_plan(future::sequential,
                                     quorle(y ~ x | z, data = d, chains = 4, control = long)))
  expect_lte(max(fit$diagnostics$rhat), 1.01)
  text <- paste(capture.output(print(summary(fit))), collapse = "\n")
  expect_match(text, paste0("Convergence: all 8 reported quantities meet the reporting level ",
                            "(R-hat at most 1.01, bulk and tail effective sample size at least ",
                            "100 per chain)."), fixed = TRUE)
})

test_that("the draws go to posterior and bayesplot with their chains", {
  set.seed(732)
  df <- api_data(60)
  fit <- with_plan(future::sequential,
                   quorle(y ~ x1 | z + g, data = df, subject = ~ id,
                          errors = "compound_symmetry", chains = 2, control = tiny_control()))
  draws <- posterior::as_draws_df(fit)
  expect_s3_class(draws, "draws_df")
  # The diagnosed quantities, then each coefficient's spread over the data.
  diagnosed <- seq_along(fit$diagnostics$parameter)
  expect_identical(posterior::variables(draws),
                   c(fit$diagnostics$parameter, "coef_spread[(Intercept)]", "coef_spread[x1]"))
  expect_identical(posterior::nchains(draws), 2L)
  expect_identical(posterior::niterations(draws), 20L)
  expect_identical(draws$.chain, rep(1:2, each = 20))
  expect_identical(draws$sigma, as.vector(fit$sigma[fit$kept, ]))
  expect_identical(draws$rho, as.vector(fit$rho[fit$kept, ]))
  expect_identical(draws$`coef_avg[x1]`, unname(fit$coef_average[, "x1"]))
  array <- posterior::as_draws_array(fit)
  expect_identical(dim(array), c(20L, 2L, length(fit$diagnostics$parameter) + 2L))
  # posterior's own summary of these draws gives the fit's diagnostics (it warns that the
  # effective sizes of 20 draws per chain are capped).
  summary <- suppressWarnings(posterior::summarise_draws(draws))
  expect_identical(summary$variable[diagnosed], fit$diagnostics$parameter)
  expect_equal(as.numeric(summary$rhat[diagnosed]), fit$diagnostics$rhat)
  expect_equal(as.numeric(summary$ess_bulk[diagnosed]), fit$diagnostics$ess_bulk)
  expect_error(posterior::as_draws_df(fit, extra = 1), "`extra`")
  # Every format of the posterior package holds the same draws, chain by chain.
  # (rvars read the bracketed row names as indices, so only their values are compared.)
  rvars <- posterior::as_draws_df(posterior::as_draws_rvars(fit))
  expect_identical(rvars$sigma, draws$sigma)
  expect_identical(rvars$`coef_avg[x1]`, draws$`coef_avg[x1]`)
  formats <- list(posterior::as_draws(fit), posterior::as_draws_matrix(fit),
                  posterior::as_draws_list(fit))
  for (f in formats) {
    back <- posterior::as_draws_df(f)
    expect_identical(posterior::variables(back), posterior::variables(draws))
    expect_identical(posterior::nchains(f), 2L)
    expect_identical(back$sigma, draws$sigma)
    expect_identical(back$`coef_avg[x1]`, draws$`coef_avg[x1]`)
  }
  expect_error(posterior::as_draws_matrix(fit, extra = 1), "`extra`")
  skip_if_not_installed("bayesplot")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  trace <- bayesplot::mcmc_trace(array, pars = c("sigma", "rho"))
  expect_s3_class(trace, "ggplot")
  expect_silent(print(trace))
})

test_that("progress reaches progressr handlers from every chain", {
  set.seed(733)
  df <- api_data(60)
  steps <- numeric()
  recorder <- function(...) {
    progressr::make_progression_handler("recorder", list(
      update = function(config, state, progression, ...) steps <<- c(steps, state$step)), ...)
  }
  old <- options(progressr.handlers = list(recorder))
  on.exit(options(old), add = TRUE)
  with_plan(future::sequential,
            quorle(y ~ x1 | z, data = df, chains = 2, control = tiny_control(progress = TRUE)))
  # Two chains of 20 warm-up iterations and 20 draws: 80 iterations, reported as they go.
  expect_identical(max(steps), 80)
  expect_false(is.unsorted(steps))
  # A deprecated verbose = TRUE shows progress too; no console lines are printed.
  steps <- numeric()
  expect_silent(quorle(y ~ x1 | z, data = df, chains = 1, control = tiny_control(verbose = TRUE)))
  expect_identical(max(steps), 40)
})

# CPU seconds a process has used (user and system), from /proc; 0 once it has ended.
cpu_seconds <- function(pid) {
  path <- sprintf("/proc/%d/stat", pid)
  stat <- tryCatch(readLines(path), error = function(e) "", warning = function(w) "")
  if (!nzchar(stat)) return(0)
  fields <- strsplit(sub(".*\\) ", "", stat), " ")[[1]]
  # utime and stime are fields 14 and 15 of the line, 12 and 13 after the command name.
  sum(as.numeric(fields[12:13])) / 100
}

# Starts an R process that fits two chains under multisession, and returns it with its output
# read so far and the process ids of its two workers (NULL when the workers did not start).
start_parallel_fit <- function(script) {
  writeLines(c(
    "library(QUORLE)",
    "future::plan(future::multisession, workers = 2)",
    "pids <- unlist(future.apply::future_lapply(1:2, function(i) Sys.getpid()))",
    "cat('WORKERS', pids, '\\n')",
    "set.seed(1); n <- 3000",
    "d <- data.frame(x = rnorm(n), z = runif(n)); d$y <- d$x * d$z + rnorm(n)",
    "fit_with <- function(rows, n_draws) quorle(y ~ x | z, data = d[rows, ], chains = 2,",
    "  control = quorle_control(n_trees = 20, n_draws = n_draws, n_burn = 0,",
    "                           convergence_warning = FALSE))",
    "cat('STARTED\\n')",
    "res <- tryCatch(fit_with(1:3000, 1e5), interrupt = function(e) 'interrupted')",
    "cat('RESULT', res, '\\n')",
    "again <- fit_with(1:300, 50)",
    "cat('AGAIN', again$chains, '\\n')",
    "Sys.sleep(120)"), script)
  proc <- processx::process$new(file.path(R.home("bin"), "Rscript"), script, stdout = "|",
                                stderr = "|",
                                env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  out <- new.env()
  out$proc <- proc
  out$seen <- ""
  out$read_until <- function(pattern, seconds) {
    deadline <- Sys.time() + seconds
    while (!grepl(pattern, out$seen) && Sys.time() < deadline && proc$is_alive()) {
      proc$poll_io(1000)
      out$seen <- paste0(out$seen, proc$read_output())
    }
    grepl(pattern, out$seen)
  }
  if (out$read_until("STARTED", 120)) {
    ids <- sub(".*WORKERS ([0-9 ]+).*", "\\1", out$seen)
    out$workers <- as.integer(strsplit(ids, " ")[[1]])
  }
  out
}

test_that("interrupting parallel chains stops them in the workers, which stay usable", {
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not(file.exists("/proc/self/stat"))
  # The session alone is interrupted (as by an IDE), or the session and its workers together
  # (as by Ctrl-C in a terminal, which signals the whole process group).
  runs <- list()
  on.exit(for (run in runs) {
    run$proc$kill()
    for (pid in run$workers) tools::pskill(pid)
  }, add = TRUE)
  for (who in c("session", "session and workers")) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script), add = TRUE)
    run <- start_parallel_fit(script)
    runs[[who]] <- run
    if (is.null(run$workers)) skip("multisession workers did not start")
    expect_length(run$workers, 2)
    # Both workers run a chain: they use CPU (wait until they do, for up to a minute).
    busy <- function(seconds) {
      before <- vapply(run$workers, cpu_seconds, numeric(1))
      Sys.sleep(seconds)
      sum(vapply(run$workers, cpu_seconds, numeric(1)) - before)
    }
    deadline <- Sys.time() + 60
    while (busy(2) < 0.5 && Sys.time() < deadline) NULL
    expect_gt(busy(2), 0.5, label = who)
    run$proc$interrupt()
    if (who == "session and workers") for (pid in run$workers) tools::pskill(pid, tools::SIGINT)
    expect_true(run$read_until("RESULT interrupted", 30), label = who)
    # The chains check for the stop signal a few times a second; then the workers are idle or
    # replaced by fresh ones (restarted after the interrupt), although the session that started
    # them is still alive, and the next parallel fit runs.
    expect_true(run$read_until("AGAIN 2", 60), label = who)
    expect_lt(busy(3), 0.3, label = who)
    expect_true(run$proc$is_alive(), label = who)
  }
})

test_that("with one kept draw per chain no quantity is diagnosed, the learnt scales included", {
  set.seed(733)
  d <- flat_data(60)
  one <- quorle_control(n_trees = 5, n_draws = 1, n_burn = 10, convergence_warning = FALSE)
  # Four chains of one draw each: a scale's four values are one draw of each chain, not four
  # draws of one chain whose R-hat could be computed.
  fit <- with_plan(future::sequential, quorle(y ~ x | z, data = d, control = one, chains = 4))
  diag <- summary(fit)$convergence
  expect_true(all(c("coef_sd[(Intercept)]", "coef_sd[x]") %in% diag$parameter))
  expect_true(all(is.na(diag$rhat)), label = paste(diag$parameter[!is.na(diag$rhat)]))
  expect_true(all(is.na(diag$ess_bulk)))
})

test_that("a summary whose quantities could not be assessed does not report convergence", {
  set.seed(734)
  d <- flat_data(60)
  fit <- quorle(y ~ x | z, data = d,
                control = quorle_control(n_trees = 5, n_draws = 2, n_burn = 10,
                                         convergence_warning = FALSE))
  text <- paste(capture.output(print(summary(fit))), collapse = "\n")
  expect_match(text, "Convergence: unknown, since no diagnosed quantity could be assessed.",
               fixed = TRUE)
  expect_no_match(text, "R-hat at most 1.01", fixed = TRUE)
  expect_match(text, "Not assessed (fewer than 4 draws per chain", fixed = TRUE)
})

test_that("the hardest rows' fits are judged on the fit's own draws, whatever the model", {
  set.seed(736)
  d <- flat_data(80)
  d$x2 <- rnorm(80)
  d$w <- runif(80, 0.5, 2)
  d$o <- rnorm(80, sd = 0.1)
  d$b <- as.numeric(d$y > 1)
  ctl <- tiny_control(keep_draws = TRUE)
  fits <- list(
    plain = quorle(y ~ x | z, data = d, chains = 2, control = ctl),
    weighted_offset = quorle(y ~ x | z, data = d, weights = w, offset = o, chains = 2,
                             control = ctl),
    constant = quorle(y ~ x | z, data = d, constant = ~ x2, chains = 2, control = ctl),
    probit = quorle(b ~ x | z, data = d, family = binomial(link = "probit"), chains = 2,
                    control = ctl))
  for (name in names(fits)) {
    fit <- fits[[name]]
    hard <- setdiff(fit$monitor$hardest, fit$monitor$rows)
    expect_gt(length(hard), 0, label = name)
    rows <- QUORLE:::row_draws(fit)
    for (r in hard) {
      expect_equal(as.vector(rows[[sprintf("fitted[%s]", rownames(fit$model)[r])]]),
                   unname(fit$draws$fitted[, r]), tolerance = 1e-10, label = name)
    }
  }
})
