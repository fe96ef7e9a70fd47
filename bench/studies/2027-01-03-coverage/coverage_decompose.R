# Where the width of QUORLE's intervals comes from. For a sample of kept draws, the trees'
# partitions are read from the fit and, given them (and that draw's sigma and learnt scales),
# the leaf values have a Gaussian posterior: precision Z'Z / sigma^2 + diag(1 / tau^2), Z the
# training observations' leaf indicators times their covariate. By the law of total variance
# the posterior variance of a coefficient at a point splits into the mean over draws of its
# conditional variance (uncertainty of the leaf values given the partitions: the function's
# level in each cell) and the variance over draws of its conditional mean (uncertainty of the
# partitions themselves: where the steps are). The conditional fit's effective degrees of
# freedom per coefficient (its share of the trace of the hat matrix) say how many free
# parameters a draw of each function has; sd_level is the posterior sd of the coefficient's
# average over the test points, the share of the width that a shift of the whole function
# explains. One line per design, replicate, setting and
# coefficient. Usage:
#   Rscript --vanilla bench/studies/2027-01-03-coverage/coverage_decompose.R <out.csv> <design,...> <reps> \
#     [settings;settings...] [number of draws]
args <- commandArgs(TRUE)
out <- args[1]
which_designs <- strsplit(args[2], ",")[[1]]
reps <- eval(parse(text = args[3]))
configs <- if (length(args) >= 4) strsplit(args[4], ";")[[1]] else "default"
n_sample <- if (length(args) >= 5) as.integer(args[5]) else 100
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "..", "lib", "designs.R"))
for (f in c("methods.R", "metrics.R")) source(file.path(here, "..", "..", "accuracy", f))
suppressPackageStartupMessages(library(QUORLE))

# Leaf (node position within the tree) reached by each row of Z; nodes in pre-order, a rule
# sends z < cutpoint to the left. Continuous modifiers only.
route <- function(kind, var, value, Z) {
  pos <- 0
  leaf <- integer(nrow(Z))
  visit <- function(rows) {
    pos <<- pos + 1
    k <- pos
    if (kind[k] == 0) {
      leaf[rows] <<- k
      return(invisible())
    }
    if (kind[k] != 1) stop("only axis-aligned rules are handled")
    left <- Z[rows, var[k] + 1] < value[k]
    visit(rows[left])
    visit(rows[!left])
  }
  visit(seq_len(nrow(Z)))
  leaf
}

# For draw d: the indicator matrices of every coefficient's leaves at the training and the test
# points, the leaf values, and the coefficient each leaf belongs to.
draw_leaves <- function(tab, d, Z_train, Z_test) {
  tree_start <- c(0, cumsum(tab$tree_nodes))
  Z_all <- rbind(Z_train, Z_test)
  n_train <- nrow(Z_train)
  blocks <- list()
  for (j in seq_len(tab$p)) for (m in seq_len(tab$M)) {
    tr <- (d - 1) * tab$p * tab$M + (j - 1) * tab$M + m
    nodes <- tree_start[tr] + seq_len(tab$tree_nodes[tr])
    leaf <- route(tab$kind[nodes], tab$var[nodes], tab$value[nodes], Z_all)
    ids <- sort(unique(which(tab$kind[nodes] == 0)))
    ind <- outer(leaf, ids, `==`) * 1
    blocks[[length(blocks) + 1]] <- list(ind = ind, value = tab$value[nodes][ids],
                                         coef = rep(j, length(ids)))
  }
  ind <- do.call(cbind, lapply(blocks, `[[`, "ind"))
  list(train = ind[seq_len(n_train), , drop = FALSE],
       test = ind[-seq_len(n_train), , drop = FALSE],
       value = unlist(lapply(blocks, `[[`, "value")),
       coef = unlist(lapply(blocks, `[[`, "coef")))
}

decompose <- function(fit, d, n_sample) {
  sc <- fit$scaling
  X <- cbind(1, as.matrix(d$train[d$covariates]))
  Xs <- sweep(sweep(X, 2, sc$x_mean), 2, sc$x_sd, "/")
  ys <- (d$train[[d$response]] - sc$y_mean) / sc$y_sd
  # The chain sees each continuous modifier coded to [-1, 1] over its training range.
  Z_train <- as.matrix(d$train[d$modifiers])
  lo <- apply(Z_train, 2, min)
  hi <- apply(Z_train, 2, max)
  unit <- function(Z) sweep(sweep(Z, 2, lo), 2, (hi - lo) / 2, "/") - 1
  Z_test <- unit(as.matrix(d$test[d$modifiers]))
  Z_train <- unit(Z_train)
  tab <- fit$trees
  p <- tab$p
  draws <- unique(round(seq(1, tab$n_draws, length.out = n_sample)))
  # Original-scale coefficient k from the standardised functions f: slope k is
  # f_k y_sd / x_sd_k; the intercept is y_mean + y_sd (f_0 - sum_k f_k x_mean_k / x_sd_k).
  weights <- diag(sc$y_sd / sc$x_sd, p)
  weights[-1, 1] <- -sc$y_sd * sc$x_mean[-1] / sc$x_sd[-1]
  cond_mean <- cond_var <- array(NA_real_, c(length(draws), nrow(Z_test), p))
  edf <- matrix(NA_real_, length(draws), p)
  check <- 0
  for (a in seq_along(draws)) {
    dd <- draws[a]
    it <- fit$kept[dd]
    lv <- draw_leaves(tab, dd, Z_train, Z_test)
    Zd <- lv$train * Xs[, lv$coef]
    s2 <- (fit$sigma[it, 1] / sc$y_sd)^2
    # Leaf prior sd: a learnt function scale over sqrt(M), or the fixed one the fit resolved.
    tau2 <- if (!is.null(fit$coef_scale)) (fit$coef_scale[it, , 1] / sqrt(tab$M))^2 else
      fit$prior_resolved$tau^2
    P <- crossprod(Zd) / s2 + diag(1 / tau2[lv$coef], ncol(Zd))
    R <- chol(P)
    mu <- backsolve(R, forwardsolve(t(R), crossprod(Zd, ys) / s2))
    Rinv <- backsolve(R, diag(ncol(Zd)))
    # Effective degrees of freedom of coefficient k: its columns' share of tr(Z P^-1 Z') / s2.
    H <- (Zd %*% Rinv)
    ZPinv <- H %*% t(Rinv)
    for (k in seq_len(p)) edf[a, k] <- sum(ZPinv[, lv$coef == k] * Zd[, lv$coef == k]) / s2
    f_draw <- sapply(seq_len(p), function(k) lv$test[, lv$coef == k, drop = FALSE] %*%
                       lv$value[lv$coef == k])
    for (k in seq_len(p)) {
      A <- lv$test * matrix(weights[lv$coef, k], nrow(Z_test), ncol(Zd), byrow = TRUE)
      AR <- A %*% Rinv
      cond_mean[a, , k] <- A %*% mu + if (k == 1) sc$y_mean else 0
      cond_var[a, , k] <- rowSums(AR^2)
      # The draw's own function rebuilt from its leaves must equal the fit's test draw.
      rebuilt <- f_draw %*% weights[, k] + if (k == 1) sc$y_mean else 0
      check <- max(check, max(abs(rebuilt - fit$test$draws$coefficients[dd, , k])))
    }
  }
  all_draws <- fit$test$draws$coefficients
  post_mean <- apply(all_draws, c(2, 3), mean)
  rows <- lapply(seq_len(p), function(k) {
    total <- apply(all_draws[draws, , k], 2, stats::var)
    within <- colMeans(cond_var[, , k])
    between <- apply(cond_mean[, , k], 2, stats::var)
    data.frame(coefficient = fit$coef_names[k],
               rmse = sqrt(mean((post_mean[, k] - d$beta[, k])^2)),
               sd_total = sqrt(mean(total)), sd_within = sqrt(mean(within)),
               sd_between = sqrt(mean(between)),
               # The coefficient's level (its average over the test points) against its shape.
               sd_level = stats::sd(rowMeans(all_draws[, , k])),
               share_within = mean(within) / (mean(within) + mean(between)),
               edf = mean(edf[, k]), rebuild_error = check)
  })
  do.call(rbind, rows)
}

designs <- study_designs()
for (des in which_designs) for (rep in reps) for (config in configs) {
  row <- designs[designs$design == des, ]
  d <- simulate_design(row, rep)
  set.seed(rep)
  res <- suppressWarnings(fit_quorle(d, parse_settings(config), keep_fit = TRUE))
  tab <- decompose(res$fit, d, n_sample)
  line <- data.frame(design = des, N = row$N, rep = rep, config = config, tab)
  utils::write.table(line, out, sep = ",", append = file.exists(out),
                     col.names = !file.exists(out), row.names = FALSE)
  print(line, digits = 3)
}
