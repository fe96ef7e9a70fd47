# The README quick start's model under candidate settings: does the fit's own convergence check
# pass (no end-of-fit warning), over seeds 1-5, and at what CPU cost on one core (four chains
# run one after another, as under the default sequential plan)? One line per setting and seed is
# appended to quickstart.tsv; reruns skip the lines already there.
#   R_LIBS=.lib Rscript bench/studies/2027-01-05-certify/quickstart.R [setting ...]
suppressPackageStartupMessages(library(QUORLE))
here <- "bench/studies/2027-01-05-certify"
out <- file.path(here, "quickstart.tsv")
settings <- list(
  default = list(control = list(n_trees = 50, n_draws = 1000, n_burn = 1000)),
  fixed200 = list(control = list(n_trees = 200, n_draws = 1000, n_burn = 1000),
                  prior = list(learn_coef_sd = FALSE)),
  fixed50 = list(control = list(n_trees = 50, n_draws = 1000, n_burn = 1000),
                 prior = list(learn_coef_sd = FALSE)),
  fixed50_long = list(control = list(n_trees = 50, n_draws = 2000, n_burn = 1000),
                      prior = list(learn_coef_sd = FALSE)),
  fixed100 = list(control = list(n_trees = 100, n_draws = 1000, n_burn = 1000),
                  prior = list(learn_coef_sd = FALSE)),
  default_long = list(control = list(n_trees = 50, n_draws = 2000, n_burn = 2000)),
  fixed200_long = list(control = list(n_trees = 200, n_draws = 2000, n_burn = 1000),
                       prior = list(learn_coef_sd = FALSE)),
  fixed100_long = list(control = list(n_trees = 100, n_draws = 4000, n_burn = 1000),
                       prior = list(learn_coef_sd = FALSE)),
  fixed400 = list(control = list(n_trees = 400, n_draws = 1000, n_burn = 500),
                  prior = list(learn_coef_sd = FALSE)),
  fixed300 = list(control = list(n_trees = 300, n_draws = 1500, n_burn = 500),
                  prior = list(learn_coef_sd = FALSE)),
  fixed400_long = list(control = list(n_trees = 400, n_draws = 2000, n_burn = 500),
                       prior = list(learn_coef_sd = FALSE)),
  fixed200_4k = list(control = list(n_trees = 200, n_draws = 4000, n_burn = 1000),
                     prior = list(learn_coef_sd = FALSE)),
  fixed200_thin = list(control = list(n_trees = 200, n_draws = 1000, n_burn = 1000, thin = 2),
                       prior = list(learn_coef_sd = FALSE)))

chosen <- commandArgs(TRUE)
if (!length(chosen)) chosen <- names(settings)
done <- if (file.exists(out)) utils::read.delim(out) else NULL
for (name in chosen) for (seed in 1:5) {
  if (!is.null(done) && any(done$setting == name & done$seed == seed)) next
  s <- settings[[name]]
  control <- do.call(quorle_control, c(s$control, list(progress = FALSE)))
  prior <- do.call(quorle_prior, as.list(s$prior))
  set.seed(seed)
  warned <- NULL
  cpu <- system.time(fit <- withCallingHandlers(
    quorle(medv ~ rm | lstat + crim + dis + age, data = MASS::Boston, chains = 4,
           prior = prior, control = control),
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    }))
  diag <- QUORLE:::checked_quantities(fit$diagnostics)
  standing <- QUORLE:::convergence_standing(diag, 4)
  line <- data.frame(setting = name, seed = seed, cpu = unname(cpu["user.self"] + cpu["sys.self"]),
                     warned = !is.null(warned), quantities = nrow(diag),
                     poor = sum(standing == "poor", na.rm = TRUE),
                     short = sum(standing == "short", na.rm = TRUE),
                     max_rhat = max(diag$rhat, na.rm = TRUE),
                     sigma_rhat = diag$rhat[diag$parameter == "sigma"],
                     sigma_ess_bulk = diag$ess_bulk[diag$parameter == "sigma"],
                     min_ess_bulk = min(diag$ess_bulk, na.rm = TRUE),
                     min_ess_tail = min(diag$ess_tail, na.rm = TRUE))
  utils::write.table(line, out, sep = "\t", row.names = FALSE, quote = FALSE,
                     append = file.exists(out), col.names = !file.exists(out))
  print(line)
}
