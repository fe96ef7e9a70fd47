# Why QUORLE loses where it loses: refits of the same replicates with one thing changed at a
# time. "scale_eb" sets each coefficient's prior scale to the root mean square of its own
# posterior-mean function from a first fit (on the standardised scale): the value a hyperprior
# on the coefficient scale would concentrate near. "scale_oracle" uses the true functions' root
# mean square instead, the best such a hyperprior could do. "trees200" and "long" test too few
# trees and poor mixing; "centred" centres each coefficient's prior at its least-squares value. Usage:
#   Rscript bench/accuracy/diagnose.R <out.csv> <design,design,...> <reps> [base settings]
args <- commandArgs(TRUE)
out <- args[1]
which_designs <- strsplit(args[2], ",")[[1]]
reps <- eval(parse(text = args[3]))
base <- if (length(args) >= 4) args[4] else "default"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "lib", "designs.R"))
for (f in c("methods.R", "metrics.R")) source(file.path(here, f))
suppressPackageStartupMessages(library(QUORLE))

# Coefficient functions on the scale the prior refers to: response and covariates standardised
# (the intercept absorbs the covariate means).
standardised_rms <- function(beta, d) {
  X <- as.matrix(d$train[d$covariates])
  y <- d$train[[d$response]]
  b <- beta
  b[, 1] <- (beta[, 1] + beta[, -1, drop = FALSE] %*% colMeans(X) - mean(y)) / stats::sd(y)
  b[, -1] <- sweep(beta[, -1, drop = FALSE], 2, apply(X, 2, stats::sd) / stats::sd(y), "*")
  sqrt(colMeans(b^2))
}

record <- function(res, d, des, row, rep, variant, extra = "") {
  s <- score(res, d)
  # Coverage per coefficient shows whether over- or under-coverage comes from one function
  # (for example the zero coefficient of x3, which wide intervals always cover).
  inside <- d$beta >= res$lower & d$beta <= res$upper
  for (k in 1:4) s[[paste0("cover_b", k - 1)]] <- mean(inside[, k])
  line <- data.frame(design = des, N = row$N, rep = rep, variant = variant, coef_sd = extra, s)
  utils::write.table(line, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
  cat(sprintf("%s rep %d %-13s coef RMSE %.3f (b0 %.3f b1 %.3f b2 %.3f b3 %.3f) cover %.3f %s\n",
              des, rep, variant, s$rmse_all, s$rmse_b0, s$rmse_b1, s$rmse_b2, s$rmse_b3,
              s$cover_all, extra))
}

designs <- study_designs()
for (des in which_designs) for (rep in reps) {
  row <- designs[designs$design == des, ]
  d <- simulate_design(row, rep)
  settings <- parse_settings(base)
  set.seed(rep)
  first <- fit_quorle(d, settings)
  record(first, d, des, row, rep, "base")
  # The training-point coefficients of the first fit give its empirical scale.
  fit_train <- fit_quorle(list(train = d$train, test = d$train, covariates = d$covariates,
                               modifiers = d$modifiers, response = d$response), settings)
  eb <- pmax(standardised_rms(fit_train$beta, d), 0.05)
  z <- as.matrix(d$train[grep("^z", names(d$train))])
  beta_train <- design_coefficients[[row$shape]](z, d$train$g)
  oracle <- pmax(standardised_rms(beta_train, d), 0.05)
  variants <- list(
    scale_eb = utils::modifyList(settings, list(coef_sd = eb)),
    scale_oracle = utils::modifyList(settings, list(coef_sd = oracle)),
    centred = utils::modifyList(settings, list(coef_mean = ols_centre(d))),
    trees200 = utils::modifyList(settings, list(n_trees = 200)),
    long = utils::modifyList(settings, list(n_burn = 4000, n_draws = 2000)))
  for (v in names(variants)) {
    set.seed(rep)
    res <- fit_quorle(d, variants[[v]])
    extra <- if (grepl("scale", v)) {
      paste(sprintf("%.2f", variants[[v]]$coef_sd), collapse = " ")
    } else if (v == "centred") {
      paste(sprintf("mean %.2f", variants[[v]]$coef_mean), collapse = " ")
    }
    record(res, d, des, row, rep, v, if (is.null(extra)) "" else extra)
  }
}
