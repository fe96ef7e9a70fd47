# Uniform against quantile cutpoints: a paired study of QUORLE with the package defaults except
# `cutpoints`, on the simulated Gaussian designs of designs.R up to 2,000 observations, one design
# with skewed modifiers (below), and the real data sets of real_data.R. Both settings see the same
# data and the same seed per replicate, so differences are paired. Each fit appends one line to
# the output file; a rerun skips the (design, replicate, setting) lines already there. Usage:
#   nice -n 10 Rscript --vanilla bench/studies/2026-12-17-cutpoints/cutpoints.R [out.csv]
# Environment: REPS (default "1:10"), DESIGNS (comma-separated; default all), REAL=0 skips the
# real data. Replicates run in the outer loop, so a run cut short has whole replicates.
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
out <- if (length(args) >= 1) args[1] else file.path(here, "cutpoints.csv")
for (f in c("designs.R", "real_data.R")) source(file.path(here, "..", "..", "lib", f))
for (f in c("methods.R", "metrics.R")) source(file.path(here, "..", "..", "accuracy", f))
suppressPackageStartupMessages(library(QUORLE))

settings <- c("uniform", "quantile")
reps <- eval(parse(text = Sys.getenv("REPS", "1:10")))

# Every uniform modifier of designs.R is spread evenly, where the two kinds of cutpoint should
# do about equally well. Skewed modifiers are where the choice matters: "skewed" is the mixed
# shape at N = 500 with each of the 5 modifiers replaced by its log-normal quantile,
# z = qlnorm(u) (half the observations below 1, the range reaching about 30). The coefficient
# functions are those of u, so the truth has its features where the data are dense; quantile
# cutpoints see the same problem as on u, uniform ones spend most proposals in the sparse tail.
skewed_design <- data.frame(design = "skewed", shape = "mixed", R = 5, levels = 0, N = 500)
simulate_skewed <- function(row, rep, n_test = 500) {
  set.seed(1000 * rep + 100)
  skew <- function(part) {
    z <- grep("^z", names(part$data))
    part$data[z] <- lapply(part$data[z], stats::qlnorm)
    part
  }
  train <- skew(simulate_rows(row$N, row$shape, row$R, row$levels))
  train$data$y <- train$mean + stats::rnorm(row$N)
  test <- skew(simulate_rows(n_test, row$shape, row$R, row$levels))
  list(train = train$data, test = test$data, beta = test$beta, mean = test$mean,
       covariates = c("x1", "x2", "x3"), modifiers = paste0("z", seq_len(row$R)),
       response = "y")
}

designs <- rbind(study_designs(), skewed_design)
designs <- designs[designs$N <= 2000, ]
if (nzchar(Sys.getenv("DESIGNS"))) {
  designs <- designs[designs$design %in% strsplit(Sys.getenv("DESIGNS"), ",")[[1]], ]
}

source(file.path(here, "..", "..", "lib", "tables.R"))
# Lines already there, compressed or not, are skipped.
old <- read_results(out)
done_keys <- if (is.null(old)) character() else paste(old$study, old$design, old$rep, old$cutpoints)

run_pair <- function(study, design, N, rep, d) {
  for (cp in settings) {
    if (paste(study, design, rep, cp) %in% done_keys) next
    # The same seed for both settings: the chains differ only through the cutpoints.
    set.seed(rep)
    res <- tryCatch(fit_quorle(d, list(cutpoints = cp)), error = function(e) {
      message(sprintf("%s rep %d [%s] failed: %s", design, rep, cp, conditionMessage(e)))
      NULL
    })
    if (is.null(res)) next
    row <- data.frame(study = study, design = design, N = N, rep = rep, cutpoints = cp,
                      score(res, d))
    utils::write.table(row, out, sep = ",", append = file.exists(out),
                       col.names = !file.exists(out), row.names = FALSE)
    cat(sprintf("%s %s rep=%d [%s]: %.1f CPU s, coef RMSE %.3f, cover %.3f, pred RMSE %.3f\n",
                study, design, rep, cp, res$cpu_seconds, row$rmse_all, row$cover_all,
                row$pred_rmse))
  }
}

# The real data first (a few minutes), then the simulated replicates.
if (Sys.getenv("REAL", "1") != "0") {
  for (name in names(real_datasets())) {
    ds <- real_datasets()[[name]]
    for (r in 1:2) {
      folds <- cv_folds(nrow(ds$data), 5, r)
      for (fold in 1:5) {
        d <- real_fold(ds, folds, fold)
        run_pair("real", name, nrow(d$train), 10 * r + fold, d)
      }
    }
  }
}
for (rep in reps) for (i in seq_len(nrow(designs))) {
  row <- designs[i, ]
  d <- if (row$design == "skewed") simulate_skewed(row, rep) else simulate_design(row, rep)
  run_pair("sim", row$design, row$N, rep, d)
}
