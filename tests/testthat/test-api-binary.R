# Binary outcomes with a probit link: the model, its inputs and its outputs.

test_that("constant coefficients agree with glm's probit fit", {
  set.seed(101)
  d <- simulate_probit(3000)
  fit <- quorle(y ~ x | z + w, data = d, family = binomial(link = "probit"),
                control = binary_control(), chains = 1)
  ref <- glm(y ~ x, family = binomial(link = "probit"), data = d)
  se <- sqrt(diag(vcov(ref)))
  # The modifiers carry no signal, so each coefficient's average over the data estimates the
  # constant coefficient. With 3,000 rows the posterior mean and the maximum-likelihood
  # estimate differ by O(1/n) under this weak prior; what remains is Monte Carlo error (an
  # effective sample size of 100 gives 0.1 posterior sd) and the trees' spurious variation
  # over the noise modifiers, which averages out over the data. Three standard errors of
  # glm's estimate allow for both.
  expect_lt(max(abs(colMeans(coef(fit)) - coef(ref))), 3 * max(se))
  # The posterior sd of the averages is the sampling uncertainty glm reports, within a third.
  average_sd <- summary(fit)$coefficients$post_sd
  expect_true(all(abs(average_sd / se - 1) < 1 / 3),
              label = paste("posterior sd / glm se:", paste(round(average_sd / se, 2), collapse = " ")))
})

test_that("a varying probit coefficient is recovered and probabilities are calibrated", {
  set.seed(102)
  truth <- function(d) -0.2 + ifelse(d$z > 0.5, 1.5, -0.5) * d$x
  d <- simulate_probit(2000, eta = truth)
  fit <- quorle(y ~ x | z, data = d, family = "probit",
                control = binary_control(n_trees = 30), chains = 1)
  slope <- coef(fit)[, "x"]
  # The step of size 2 in the slope is found: its two sides are estimated within 0.3 (about
  # three posterior sds of a side's average with 1,000 rows each).
  expect_lt(abs(mean(slope[d$z > 0.6]) - 1.5), 0.3)
  expect_lt(abs(mean(slope[d$z < 0.4]) + 0.5), 0.3)
  p_true <- pnorm(truth(d))
  # Fitted probabilities track the true ones far better than the overall rate does.
  expect_lt(sqrt(mean((fitted(fit) - p_true)^2)), 0.5 * sd(p_true))
  # Calibration: within deciles of the fitted probability the observed share of ones matches the
  # mean fitted probability; with 200 rows a decile the binomial sd is at most 0.035, and the
  # bound of 0.1 leaves room for the fit's own error.
  bins <- cut(fitted(fit), quantile(fitted(fit), 0:10 / 10), include.lowest = TRUE)
  gap <- tapply(d$y, bins, mean) - tapply(fitted(fit), bins, mean)
  expect_lt(max(abs(gap)), 0.1)
})

test_that("binary responses are read as glm reads them and bad ones are refused", {
  set.seed(103)
  d <- simulate_probit(120)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  fit01 <- quorle(y ~ x | z, data = d, family = "probit", control = ctl, chains = 1)
  expect_identical(fit01$y, as.numeric(d$y))
  d$yf <- factor(ifelse(d$y == 1, "yes", "no"), levels = c("no", "yes"))
  d$yl <- d$y == 1
  for (response in c("yf", "yl")) {
    set.seed(1)
    f <- quorle(as.formula(paste(response, "~ x | z")), data = d, family = "probit",
                control = ctl, chains = 1)
    expect_identical(f$y, as.numeric(d$y), label = response)
  }
  # A factor whose second level is the event, as for glm.
  d$yr <- factor(ifelse(d$y == 1, "yes", "no"), levels = c("yes", "no"))
  f <- quorle(yr ~ x | z, data = d, family = "probit", control = ctl, chains = 1)
  expect_identical(f$y, 1 - as.numeric(d$y))

  bad <- list(
    list(quote(quorle(y3 ~ x | z, data = transform(d, y3 = y + (x > 1)), family = "probit",
                      control = ctl, chains = 1)),
         "A binary response must be 0 or 1 .* the values 0, 1, 2"),
    list(quote(quorle(g ~ x | z, data = transform(d, g = cut(x, 3)), family = "probit",
                      control = ctl, chains = 1)),
         "needs two values, but the response has 3"),
    list(quote(quorle(one ~ x | z, data = transform(d, one = 1), family = "probit",
                      control = ctl, chains = 1)),
         "is 1 for every observation"),
    list(quote(quorle(y ~ x | z, data = d, family = binomial(link = "cloglog"), control = ctl,
                      chains = 1)),
         "logit or probit link, not the cloglog link"),
    list(quote(quorle(y ~ x | z, data = d, family = poisson(), control = ctl, chains = 1)),
         "does not fit poisson\\(\\) yet"),
    list(quote(quorle(y ~ x | z, data = d, family = 3, control = ctl, chains = 1)),
         paste0("`family` must be gaussian\\(\\), binomial\\(\\), binomial\\(link = ",
                "\"probit\"\\) or mgcv::nb")),
    # A name it does not know is named back, with the names it does know.
    list(quote(quorle(y ~ x | z, data = d, family = "logit", control = ctl, chains = 1)),
         "`family = \"logit\"` is not a family QUORLE fits: .* \"negbin\""),
    list(quote(quorle(y ~ x | z, data = d, family = Gamma(), control = ctl, chains = 1)),
         paste0("negative binomial \\(\"negbin\"\\) with the log link, not ",
                "Gamma\\(link = \"inverse\"\\)")),
    list(quote(quorle(y ~ x | z, data = d, family = "probit", weights = rep(2, nrow(d)),
                      control = ctl, chains = 1)),
         "`weights` are not used with a binary outcome"),
    list(quote(predict(fit01, d[1:3, ], interval = "prediction")),
         "Prediction intervals are for a Gaussian response")
  )
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[1])
  expect_warning(quorle(y ~ x | z, data = d, control = ctl, chains = 1),
                 "family = binomial\\(\\) \\(or binomial\\(link = \"probit\"\\)\\)")
})

test_that("an offset enters the linear predictor, in the fit and in predictions", {
  set.seed(104)
  n <- 2000
  off <- rep(c(-1, 1), length.out = n)
  d <- simulate_probit(n, eta = function(d) 0.5 * d$x, offset = off)
  fit <- quorle(y ~ x + offset(off) | z, data = d, family = "probit",
                control = binary_control(), chains = 1)
  ref <- glm(y ~ x + offset(off), family = binomial(link = "probit"), data = d)
  # As in the glm comparison above: three standard errors of glm's estimates.
  expect_lt(max(abs(colMeans(coef(fit)) - coef(ref))), 3 * max(sqrt(diag(vcov(ref)))))
  new <- data.frame(x = c(0, 0), z = 0.5, off = c(-1, 1))
  eta <- predict(fit, new, type = "link")
  expect_equal(unname(eta[2, "fit"] - eta[1, "fit"]), 2, tolerance = 1e-10)
  p <- predict(fit, new, draws = TRUE)
  link <- predict(fit, new, type = "link", draws = TRUE)
  expect_equal(p, pnorm(link), tolerance = 1e-12)
  # Fitted probabilities at the training rows include each row's offset.
  expect_equal(fitted(fit), predict(fit)[, "fit"], tolerance = 1e-10)
  expect_true(cor(fitted(fit), pnorm(off)) > 0.8)
})

test_that("a binary fit's methods report probabilities, probit coefficients and no sigma", {
  set.seed(105)
  d <- simulate_probit(300)
  rownames(d) <- paste0("r", seq_len(nrow(d)))
  fit <- quorle(y ~ x | z, data = d, family = binomial(link = "probit"),
                control = binary_control(n_draws = 100, n_burn = 100), chains = 1)
  expect_identical(family(fit)$link, "probit")
  expect_null(fit$sigma)
  expect_identical(sigma(fit), 1)
  expect_true(all(fitted(fit) > 0 & fitted(fit) < 1))
  expect_identical(names(fitted(fit)), rownames(d))
  expect_equal(residuals(fit), d$y - fitted(fit), ignore_attr = TRUE)
  p <- fitted(fit)
  expect_equal(residuals(fit, type = "pearson"), (d$y - p) / sqrt(p * (1 - p)),
               ignore_attr = TRUE)
  co <- predict(fit, d[1:4, ], type = "coefficients")
  link <- predict(fit, d[1:4, ], type = "link")
  expect_equal(unname(link[, "fit"]), unname(co[, "(Intercept)", "mean"] + d$x[1:4] *
                                               co[, "x", "mean"]), tolerance = 1e-10)
  expect_identical(rownames(link), rownames(d)[1:4])
  s <- summary(fit)
  out <- capture.output(print(s))
  expect_null(s$error)
  expect_true(any(grepl("probit", out)))
  expect_false(any(grepl("^sigma", out)))
  draws <- posterior::as_draws_df(fit)
  expect_false("sigma" %in% names(draws))
  expect_true("coef_avg[x]" %in% names(draws))
  expect_false("sigma" %in% fit$diagnostics$parameter)
  pdf(NULL)
  on.exit(grDevices::dev.off())
  traces <- plot(fit, which = "trace")
  expect_identical(names(traces), c("coef_avg[(Intercept)]", "coef_avg[x]"))
  expect_silent(plot(fit, coef = "x", modifier = "z"))
})

test_that("a saved binary fit predicts the same in a new R process", {
  skip_on_cran()
  set.seed(106)
  d <- simulate_probit(200)
  fit <- quorle(y ~ x | z, data = d, family = "probit",
                control = binary_control(n_draws = 50, n_burn = 50), chains = 1)
  new <- data.frame(x = c(-1, 0, 1), z = c(0.2, 0.5, 0.8))
  here <- predict(fit, new)
  dir <- tempfile("quorle-binary-")
  dir.create(dir)
  saveRDS(list(fit = fit, new = new), file.path(dir, "fit.rds"))
  script <- file.path(dir, "predict.R")
  writeLines(c(
    sprintf("saved <- readRDS(%s)", deparse(file.path(dir, "fit.rds"))),
    "suppressPackageStartupMessages(library(QUORLE))",
    sprintf("saveRDS(predict(saved$fit, saved$new), %s)", deparse(file.path(dir, "out.rds")))),
    script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_identical(readRDS(file.path(dir, "out.rds")), here)
})

test_that("compound-symmetry latent errors recover the intra-class correlation", {
  set.seed(107)
  s2 <- 1  # rho = s2 / (1 + s2) = 0.5 on the latent scale
  d <- simulate_probit_subjects(250, 6, s2)
  fit <- quorle(y ~ x | z, data = d, subject = ~ id, errors = "compound_symmetry",
                family = "probit", control = binary_control(n_draws = 400, n_burn = 400),
                chains = 1)
  rho <- fit$rho[fit$kept, 1]
  # 250 subjects of 6 binary outcomes determine rho to a posterior sd near 0.05; the true 0.5
  # lies within three of them (plus Monte Carlo error of the mean over 400 correlated draws).
  expect_lt(abs(mean(rho) - 0.5), 3 * sd(rho) + 0.02)
  expect_null(fit$sigma)
  expect_identical(dim(fit$latent_subject_sum), c(400L, 250L))

  # Given a subject's latent errors the probability moves toward that subject's outcomes; a
  # subject the fit has not seen gets the marginal probability.
  new <- data.frame(x = 0, z = 0.5, id = c(1, 2, 999))
  marginal <- predict(fit, new)[, "fit"]
  conditional <- predict(fit, new, subject = ~ id)[, "fit"]
  expect_equal(conditional[3], marginal[3])
  share <- tapply(d$y, d$id, mean)[c("1", "2")]
  expect_true(all(sign(conditional[1:2] - marginal[1:2]) == sign(share - mean(d$y)) |
                    share == mean(d$y)))
  # By the law of total probability, averaged over subjects the conditional probabilities
  # return to the marginal one: over all 250 subjects the mean lies within 0.03 of it (the
  # subjects' effects average to about 0 with sd 1/sqrt(250) on the latent scale).
  all_new <- data.frame(x = 0, z = 0.5, id = unique(d$id))
  cond_all <- predict(fit, all_new, subject = ~ id)[, "fit"]
  expect_lt(abs(mean(cond_all) - marginal[1]), 0.03)
})

test_that("a constant response of ones gets no binary-outcome warning, only the refusal", {
  set.seed(105)
  d <- simulate_probit(40)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  d$y <- 1
  expect_no_warning(expect_error(quorle(y ~ x | z, data = d, control = ctl, chains = 1),
                                 "The response is constant", fixed = TRUE))
})

test_that("a categorical response of a Gaussian model points to the binary family", {
  set.seed(104)
  d <- simulate_probit(40)
  d$yf <- factor(ifelse(d$y == 1, "yes", "no"))
  d$yl <- d$y == 1
  d$yc <- ifelse(d$y == 1, "yes", "no")
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  classes <- c(yf = "factor", yl = "logical", yc = "character")
  for (column in names(classes)) {
    expect_error(quorle(as.formula(paste(column, "~ x | z")), data = d, control = ctl, chains = 1),
                 sprintf(paste0("The response must be a numeric vector, not a %s: for a binary ",
                                "outcome use family = binomial() (or binomial(link = ",
                                "\"probit\"))."),
                         classes[[column]]),
                 fixed = TRUE, label = column)
  }
})

test_that("a glm-style matrix of successes and failures is refused with what to give instead", {
  set.seed(105)
  d <- data.frame(x = rnorm(30), z = runif(30), n = 5)
  d$s <- rbinom(30, 5, 0.4)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  expect_error(quorle(cbind(s, n - s) ~ x | z, data = d, family = binomial(link = "probit"),
                      control = ctl, chains = 1),
               paste0("not a matrix of counts such as cbind(successes, failures), which this ",
                      "model does not take: give one row per trial with a 0/1 response."),
               fixed = TRUE)
})

test_that("the refusal of binary prediction intervals points to draws that work at new data", {
  set.seed(106)
  d <- simulate_probit(40)
  ctl <- quorle_control(n_trees = 5, n_draws = 20, n_burn = 20, convergence_warning = FALSE)
  fit <- quorle(y ~ x | z, data = d, family = "probit", control = ctl, chains = 1)
  # simulate() has no newdata: the message must name what draws outcomes at new rows.
  expect_error(predict(fit, d[1:2, ], interval = "prediction"),
               "posterior_predict(fit, newdata) draws new 0/1 outcomes there", fixed = TRUE)
  expect_identical(dim(posterior_predict(fit, d[1:2, ])), c(20L, 2L))
})
