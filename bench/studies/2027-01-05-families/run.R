# Logistic and count families: cost per iteration against the Gaussian fit, held-out log-loss on
# Pima, held-out negative-binomial log predictive density on quine. Resumable: one line per
# replicate appended to results.tsv; rows already there are skipped.
#   R_LIBS=<package library> Rscript bench/studies/2027-01-05-families/run.R [part ...]
# parts: cost, pima, quine (all by default).
suppressPackageStartupMessages({ library(QUORLE); library(MASS); library(mgcv) })
here <- if (length(grep("^--file=", commandArgs(FALSE)))) {
  dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))))
} else "."
out_file <- file.path(here, "results.tsv")
parts <- commandArgs(TRUE)
if (!length(parts)) parts <- c("cost", "pima", "quine")
done <- if (file.exists(out_file)) utils::read.delim(out_file, stringsAsFactors = FALSE) else NULL
key <- function(study, method, rep) paste(study, method, rep)
is_done <- function(study, method, rep) {
  !is.null(done) && key(study, method, rep) %in% key(done$study, done$method, done$rep)
}
emit <- function(study, method, rep, metric, value, seconds) {
  row <- data.frame(study = study, method = method, rep = rep, metric = metric, value = value,
                    seconds = seconds)
  utils::write.table(row, out_file, sep = "\t", row.names = FALSE, quote = FALSE,
                     append = file.exists(out_file), col.names = !file.exists(out_file))
  cat(sprintf("%s %s rep %d: %s %.4f (%.1f s)\n", study, method, rep, metric, value, seconds))
}
quiet <- function(burn, draws) {
  quorle_control(n_burn = burn, n_draws = draws, progress = FALSE, convergence_warning = FALSE)
}

# Seconds per iteration at N = 10^4, p = 2, 50 trees per coefficient, one chain: the same
# covariates and modifier, a response of each family whose coefficient varies with z.
if ("cost" %in% parts) {
  for (rep in 1:3) {
    set.seed(rep)
    N <- 1e4
    d <- data.frame(x = rnorm(N), z = runif(N))
    eta <- -0.3 + (0.5 + d$z) * d$x
    d$yg <- eta + rnorm(N)
    d$yb <- rbinom(N, 1, plogis(eta))
    d$yc <- rnbinom(N, size = 2, mu = exp(0.5 + 0.5 * eta))
    cases <- list(gaussian = list(y = "yg", family = gaussian()),
                  logit = list(y = "yb", family = binomial()),
                  probit = list(y = "yb", family = binomial(link = "probit")),
                  negbin = list(y = "yc", family = "negbin"))
    for (name in names(cases)) {
      if (is_done("cost", name, rep)) next
      case <- cases[[name]]
      iterations <- 400
      secs <- system.time(quorle(stats::as.formula(paste(case$y, "~ x | z")), data = d,
                                 family = case$family, control = quiet(200, 200)))[["elapsed"]]
      emit("cost", name, rep, "ms_per_iteration", 1000 * secs / iterations, secs)
    }
  }
}

log_loss <- function(p, y) -mean(y * log(p) + (1 - y) * log(1 - p))

# Pima: trained on Pima.tr, tested on Pima.te; covariates glu and bmi with the other five
# variables as modifiers (as in bench/accuracy's binary study); glm and mgcv see all seven.
if ("pima" %in% parts) {
  tr <- MASS::Pima.tr
  te <- MASS::Pima.te
  tr$y <- as.numeric(tr$type == "Yes")
  te$y <- as.numeric(te$type == "Yes")
  f <- y ~ glu + bmi | age + ped + npreg + bp + skin
  for (rep in 1:5) {
    for (link in c("logit", "probit")) {
      method <- paste0("quorle_", link)
      if (is_done("pima", method, rep)) next
      set.seed(rep)
      secs <- system.time(fit <- quorle(f, data = tr, family = binomial(link = link),
                                        control = quiet(1000, 1000)))[["elapsed"]]
      emit("pima", method, rep, "test_log_loss", log_loss(predict(fit, te)[, "fit"], te$y), secs)
    }
  }
  if (!is_done("pima", "glm_logit", 1)) {
    secs <- system.time(g <- glm(y ~ glu + bmi + age + ped + npreg + bp + skin, binomial,
                                 data = tr))[["elapsed"]]
    emit("pima", "glm_logit", 1, "test_log_loss", log_loss(predict(g, te, type = "response"), te$y),
         secs)
  }
  if (!is_done("pima", "mgcv_logit", 1)) {
    secs <- system.time(g <- gam(y ~ s(glu) + s(bmi) + s(age) + s(ped) + s(npreg, k = 5) +
                                   s(bp) + s(skin), family = binomial, data = tr,
                                 method = "REML"))[["elapsed"]]
    emit("pima", "mgcv_logit", 1, "test_log_loss",
         log_loss(predict(g, te, type = "response"), te$y), secs)
  }
}

# quine: days absent (counts, strongly overdispersed) of 146 children by ethnicity, sex, age
# group and learner status; 10-fold cross-validation repeated with 3 fold assignments. The
# score is the held-out mean log predictive density: for QUORLE the log of the posterior mean
# of each row's negative-binomial probability, for glm.nb and mgcv's nb() the plug-in density at
# the fitted mean and theta. QUORLE: intercept only, varying with the four factors.
if ("quine" %in% parts) {
  q <- MASS::quine
  for (rep in 1:3) {
    set.seed(100 + rep)
    folds <- sample(rep_len(1:10, nrow(q)))
    methods <- c("quorle_negbin", "glm.nb_additive", "glm.nb_two_way", "mgcv_nb_additive")
    for (method in methods) {
      if (is_done("quine", method, rep)) next
      lpd <- numeric(nrow(q))
      secs <- system.time(for (k in 1:10) {
        tr <- q[folds != k, ]
        te <- q[folds == k, ]
        lpd[folds == k] <- switch(method,
          quorle_negbin = {
            fit <- quorle(Days ~ 1 | Eth + Sex + Age + Lrn, data = tr, family = "negbin",
                          control = quiet(1000, 1000))
            mu <- predict(fit, te, draws = TRUE)
            size <- as.vector(fit$size[fit$kept, ])
            dens <- matrix(dnbinom(rep(te$Days, each = nrow(mu)), size = size, mu = mu), nrow(mu))
            log(colMeans(dens))
          },
          glm.nb_additive = {
            g <- glm.nb(Days ~ Eth + Sex + Age + Lrn, data = tr)
            dnbinom(te$Days, size = g$theta, mu = predict(g, te, type = "response"), log = TRUE)
          },
          glm.nb_two_way = {
            g <- suppressWarnings(glm.nb(Days ~ (Eth + Sex + Age + Lrn)^2, data = tr))
            dnbinom(te$Days, size = g$theta, mu = predict(g, te, type = "response"), log = TRUE)
          },
          mgcv_nb_additive = {
            g <- gam(Days ~ Eth + Sex + Age + Lrn, family = nb(), data = tr, method = "REML")
            theta <- g$family$getTheta(TRUE)
            dnbinom(te$Days, size = theta, mu = predict(g, te, type = "response"), log = TRUE)
          })
      })[["elapsed"]]
      emit("quine", method, rep, "heldout_mean_lpd", mean(lpd), secs)
    }
  }
}
