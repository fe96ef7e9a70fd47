# The joint-distribution checks' events and scores (see test-mixing-invariance.R for the
# method), and exact prior probabilities of tree events for the checks of the tree moves.

geweke_scores <- function(events, batches = 50) {
  vapply(events, function(e) {
    n <- length(e$hit) %/% batches * batches
    b <- colMeans(matrix(as.numeric(e$hit[seq_len(n)]), ncol = batches))
    (mean(b) - e$prob) / (stats::sd(b) / sqrt(batches))
  }, numeric(1))
}

geweke_events <- function(out, nu, lambda, M, tau, cs, rho_lower = 0) {
  kept <- seq_len(dim(out$beta_train)[1])
  sigma2 <- out$sigma[nrow(out$sigma) - rev(kept) + 1, 1]^2
  q <- nu * lambda / stats::qchisq(c(0.75, 0.5, 0.25), nu)  # prior quartiles of sigma^2
  b_sd <- sqrt(M) * tau
  b0 <- out$beta_train[, 1, 1]
  b1 <- out$beta_train[, 7, 2]
  events <- list(
    sigma2_q1 = list(hit = sigma2 < q[1], prob = 0.25),
    sigma2_q2 = list(hit = sigma2 < q[2], prob = 0.5),
    sigma2_q3 = list(hit = sigma2 < q[3], prob = 0.75),
    beta0_sign = list(hit = b0 < 0, prob = 0.5),
    beta0_iqr = list(hit = abs(b0) < stats::qnorm(0.75) * b_sd, prob = 0.5),
    beta1_sign = list(hit = b1 < 0, prob = 0.5),
    beta1_iqr = list(hit = abs(b1) < stats::qnorm(0.75) * b_sd, prob = 0.5))
  if (cs) {
    rho <- out$rho[nrow(out$rho) - rev(kept) + 1, 1]
    # rho ~ U(rho_lower, 1)
    below <- function(c) (c - rho_lower) / (1 - rho_lower)
    events <- c(events, list(rho_low = list(hit = rho < 0.2, prob = below(0.2)),
                             rho_half = list(hit = rho < 0.5, prob = below(0.5)),
                             rho_high = list(hit = rho > 0.8, prob = 1 - below(0.8))))
    if (rho_lower < 0) {
      events$rho_negative <- list(hit = rho < rho_lower / 2, prob = below(rho_lower / 2))
    }
  }
  events
}

# Distribution of the number of interior nodes of one tree under the depth prior
# alpha (1 + d)^-beta (0 at depth 30 and beyond): the subtree at depth d has none with
# probability 1 - p(d), otherwise 1 + the sum of its two children's counts. Truncated at
# `max_nodes` (the mass beyond it is far below the checks' resolution for the priors used).
split_count_prior <- function(alpha, beta, max_nodes = 60, max_depth = 30) {
  at <- c(1, rep(0, max_nodes))  # depth max_depth: no split
  for (d in rev(seq_len(max_depth) - 1)) {
    p_d <- alpha * (1 + d)^-beta
    children <- stats::convolve(at, rev(at), type = "open")[seq_len(max_nodes + 1)]
    at <- (1 - p_d) * c(1, rep(0, max_nodes)) + p_d * c(0, children[seq_len(max_nodes)])
  }
  pmax(at, 0)
}

# The split counts of the trees in a tree table (as the R interface's fit returns it): one row
# per kept draw, one column per tree (coefficient by coefficient), and the roots' rules.
tree_table_roots <- function(table) {
  n_trees <- length(table$tree_nodes)
  start <- cumsum(c(1, table$tree_nodes))[seq_len(n_trees)]
  list(splits = (table$tree_nodes - 1) / 2, kind = table$kind[start], var = table$var[start],
       value = table$value[start],
       # the left child (second node in pre-order) of each root that splits
       left_kind = ifelse(table$tree_nodes > 1, table$kind[start + 1], NA),
       left_var = ifelse(table$tree_nodes > 1, table$var[start + 1], NA),
       left_value = ifelse(table$tree_nodes > 1, table$value[start + 1], NA))
}

# The events of the random-effect checks, for a fit whose first factor has one column with an
# IW(3, 1) prior and whose second has two with IW(3, I): Sigma_1 is IG(3/2, 1/2) and
# b / sqrt(Sigma_1) standard normal; Sigma_2's first diagonal entry is IG(1, 1/2), and level 0's
# slope given Sigma_2 has sd sqrt(Sigma_2[2, 2]). The effects are kept draws x levels x columns.
random_effect_events <- function(out) {
  kept <- seq_len(dim(out$beta_train)[1])
  rows <- nrow(out$random[[1]]$Sigma) - rev(kept) + 1
  s1 <- out$random[[1]]$Sigma[rows, 1]
  q <- 1 / stats::qgamma(c(0.75, 0.5, 0.25), shape = 1.5, rate = 0.5)  # IG(3/2, 1/2) quartiles
  b1 <- out$random[[1]]$b[, 2, 1]
  S2 <- out$random[[2]]$Sigma[rows, ]
  q2 <- 1 / stats::qgamma(0.5, shape = 1, rate = 0.5)
  b2 <- out$random[[2]]$b[, 1, 2]
  list(
    sigma_q1 = list(hit = s1 < q[1], prob = 0.25),
    sigma_q2 = list(hit = s1 < q[2], prob = 0.5),
    sigma_q3 = list(hit = s1 < q[3], prob = 0.75),
    b_sign = list(hit = b1 < 0, prob = 0.5),
    b_iqr = list(hit = abs(b1) < stats::qnorm(0.75) * sqrt(s1), prob = 0.5),
    S2_median = list(hit = S2[, 1] < q2, prob = 0.5),
    b2_iqr = list(hit = abs(b2) < stats::qnorm(0.75) * sqrt(S2[, 4]), prob = 0.5),
    cor_sign = list(hit = S2[, 2] < 0, prob = 0.5))
}

# Every score of `events` within the Bonferroni bound for a family-wise false-alarm rate of
# 0.001 (t with 49 degrees of freedom: 50 batch means).
expect_geweke_scores <- function(events, label) {
  z <- geweke_scores(events)
  bound <- stats::qt(1 - 0.001 / (2 * length(z)), df = 49)
  expect_true(all(abs(z) < bound),
              label = sprintf("%s: scores %s within +-%.2f", label,
                              paste(sprintf("%s=%.2f", names(z), z), collapse = " "), bound))
}
