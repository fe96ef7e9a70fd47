# Can the sparsity prior make the probabilities of use informative? Boston (the vignette's
# four modifiers, and eleven original modifiers with 20 uniform-noise ones added, noise seeds
# 1-2) fitted with the package defaults and with other settings of the Beta(sparse_a, sparse_b)
# prior of the sparsity parameter u, whose Dirichlet concentration per modifier is u / (1 - u);
# also without the Dirichlet prior and with fewer trees. For rm's coefficient each line gives
# the use probabilities (of the original modifiers: smallest and median; of the noise ones:
# median and largest), the share of splits on noise and the importance check. Appends to the
# results file and skips lines already there. Usage:
#   Rscript bench/studies/2026-12-17-importance/sparsity.R [sparsity.csv]
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
out <- if (length(args)) args[1] else file.path(here, "sparsity.csv")
suppressPackageStartupMessages(library(QUORLE))

settings <- list(
  default = list(prior = list(), trees = 50),
  b_5 = list(prior = list(sparse_b = 5), trees = 50),
  b_R = list(prior = list(sparse_b = NA), trees = 50),   # NA: the number of modifiers
  b_10R = list(prior = list(sparse_b = -10), trees = 50), # negative: that many times it
  a_0.1 = list(prior = list(sparse_a = 0.1), trees = 50),
  not_sparse = list(prior = list(sparse = FALSE), trees = 50),
  trees_20 = list(prior = list(), trees = 20))
original <- c("crim", "zn", "indus", "chas", "nox", "age", "dis", "rad", "tax", "ptratio", "black")
vignette <- c("crim", "nox", "dis", "age")
cases <- rbind(data.frame(model = "vignette", noise_seed = 0),
               data.frame(model = "noise20", noise_seed = 1:2))

done <- if (file.exists(out)) {
  old <- utils::read.csv(out, stringsAsFactors = FALSE)
  paste(old$model, old$noise_seed, old$setting)
} else character()

for (i in seq_len(nrow(cases))) for (name in names(settings)) {
  case <- cases[i, ]
  if (paste(case$model, case$noise_seed, name) %in% done) next
  data <- MASS::Boston
  modifiers <- if (case$model == "vignette") vignette else original
  noise <- character()
  if (case$noise_seed > 0) {
    set.seed(10000 + case$noise_seed)
    noise <- paste0("noise", 1:20)
    for (v in noise) data[[v]] <- stats::runif(nrow(data))
  }
  R <- length(modifiers) + length(noise)
  prior_args <- settings[[name]]$prior
  if ("sparse_b" %in% names(prior_args)) {
    b <- prior_args$sparse_b
    prior_args$sparse_b <- if (is.na(b)) R else if (b < 0) -b * R else b
  }
  formula <- stats::as.formula(paste("medv ~ rm + lstat |",
                                     paste(c(modifiers, noise), collapse = " + ")))
  set.seed(case$noise_seed + 1)
  cpu <- system.time({
    fit <- quorle(formula, data = data, prior = do.call(quorle_prior, prior_args),
                  control = quorle_control(n_trees = settings[[name]]$trees, progress = FALSE,
                                           convergence_warning = FALSE))
    imp <- modifier_importance(fit, coef = "rm")
  })[["user.self"]]
  is_noise <- imp$modifier %in% noise
  orig <- imp[!is_noise, ]
  top3 <- orig$estimate[min(3, nrow(orig))]
  row <- data.frame(
    model = case$model, noise_seed = case$noise_seed, setting = name,
    use_orig_min = min(orig$use_probability), use_orig_median = stats::median(orig$use_probability),
    use_noise_median = if (any(is_noise)) stats::median(imp$use_probability[is_noise]) else NA,
    use_noise_max = if (any(is_noise)) max(imp$use_probability[is_noise]) else NA,
    noise_split_share = sum(imp$split_share[is_noise]),
    use_top3 = paste(utils::head(orig$modifier[order(-orig$use_probability)], 3), collapse = ","),
    importance_top3 = paste(utils::head(orig$modifier, 3), collapse = ","),
    top3_estimate = top3,
    noise_max_upper = if (any(is_noise)) max(imp$upper[is_noise]) else NA,
    sigma = sigma(fit), cpu = cpu)
  utils::write.table(row, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
  message(sprintf("%s %d %s: %.1f s", case$model, case$noise_seed, name, cpu))
}
