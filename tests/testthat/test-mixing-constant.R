# Joint-distribution (Geweke) checks of the constant coefficients' block in every form the chain
# uses: given the rest (independent errors, a probit model's latent errors, two grouping
# factors), with the subjects' correlation integrated (compound symmetry without the shared
# terms), with the subjects' shared terms integrated (and redrawn right after), and with one
# grouping factor's effects integrated (and redrawn right after). With `redraw_errors` the chain
# alternates the blocks with a fresh draw of the data given the parameters, so the constant
# coefficients' draws must follow their prior, gamma ~ N(0, diag(sd^2)) here, beside sigma's,
# rho's, the trees' and the random effects' priors. Events, batch-means z-scores and the
# Bonferroni bound (family-wise false alarm 0.001) as in test-mixing-invariance.R.

constant_events <- function(out, sd) {
  g <- out$constant
  list(g1_sign = list(hit = g[, 1] < 0, prob = 0.5),
       g1_iqr = list(hit = abs(g[, 1]) < stats::qnorm(0.75) * sd[1], prob = 0.5),
       g2_sign = list(hit = g[, 2] < 0, prob = 0.5),
       g2_tail = list(hit = abs(g[, 2]) > 1.5 * sd[2], prob = 2 * stats::pnorm(-1.5)),
       # the two are independent a priori: their product's sign is a fair coin
       g12_sign = list(hit = g[, 1] * g[, 2] < 0, prob = 0.5))
}

test_that("the constant coefficients' block keeps the joint distribution in every form", {
  set.seed(20270105)
  n_subj <- 5
  per <- 4
  N <- n_subj * per
  subj <- rep(seq_len(n_subj) - 1L, each = per)
  Zc <- matrix(runif(N, -1, 1), N, 1)
  X <- cbind(1, rnorm(N))
  # Two constant columns: one varying within subjects and levels, one constant within levels
  # of the first grouping factor (so that the integrated forms trade it with the effects).
  level <- as.integer(rep(0:3, length.out = N))
  Xc <- cbind(rnorm(N), c(-1, 0.5, 1, -0.3)[level + 1])
  sd <- c(0.8, 0.6)
  prior <- list(prior_mean = c(0, 0), prior_precision = as.vector(diag(1 / sd^2)))
  M <- 3L
  tau <- 0.5
  one_factor <- list(list(level = level, n_levels = 4L, W = rbind(1, Xc[, 1]), nu0 = 3,
                          S0 = diag(2)))
  two_factors <- list(list(level = level, n_levels = 4L, W = matrix(1, 1, N), nu0 = 3,
                           S0 = matrix(1)),
                      list(level = as.integer(rep(0:1, each = N / 2)), n_levels = 2L,
                           W = rbind(1, rnorm(N)), nu0 = 3, S0 = diag(2)))
  cases <- list(
    list(name = "independent", errors = "independent", settings = list()),
    list(name = "compound symmetry, integrated", errors = "compound_symmetry",
         settings = list(adapt_rho_step = TRUE, rho_steps = 3L)),
    list(name = "compound symmetry, shared terms", errors = "compound_symmetry",
         settings = list(adapt_rho_step = TRUE, rho_steps = 3L, subject_effects = TRUE)),
    list(name = "one grouping factor", errors = "independent", settings = list(),
         random = one_factor),
    list(name = "two grouping factors", errors = "independent", settings = list(),
         random = two_factors),
    list(name = "probit", errors = "independent", settings = list(family = "probit")),
    list(name = "probit, shared terms", errors = "compound_symmetry",
         settings = list(family = "probit", adapt_rho_step = TRUE, rho_steps = 3L,
                         subject_effects = TRUE)))
  for (case in cases) {
    probit <- identical(case$settings$family, "probit")
    y <- if (probit) as.numeric(runif(N) < 0.5) else rnorm(N)
    args <- fit_args(y, X, Zc = Zc, subj = subj, nu = if (probit) 0 else 4,
                     lambda = if (probit) 0 else 1, M = M, tau = rep(tau, 2), nd = 40000L,
                     burn = 1000L, save_trees = FALSE)
    data_extra <- list(X_const = Xc)
    if (!is.null(case$random)) data_extra$random <- case$random
    out <- call_fit_entry(args, case$errors, extra = c(case$settings, list(redraw_errors = TRUE)),
                          data_extra = data_extra, nested_extra = list(constant = prior))
    if (probit) out$sigma <- matrix(1, nrow(out$beta_train), 1)
    events <- c(constant_events(out, sd),
                geweke_events(out, 4, 1, M, tau, case$errors == "compound_symmetry"))
    if (probit) events <- events[!grepl("^sigma2", names(events))]
    if (identical(case$random, two_factors)) events <- c(events, random_effect_events(out))
    if (identical(case$random, one_factor)) {
      rows <- nrow(out$random[[1]]$Sigma) - rev(seq_len(nrow(out$constant))) + 1
      S <- out$random[[1]]$Sigma[rows, ]
      # IW(3, I) on two columns: each diagonal entry is IG(1, 1/2); the level's slope given
      # Sigma has sd sqrt(Sigma[2, 2]).
      b <- out$random[[1]]$b[, 1, 2]
      events <- c(events, list(
        S_median = list(hit = S[, 1] < 1 / stats::qgamma(0.5, shape = 1, rate = 0.5),
                        prob = 0.5),
        b_iqr = list(hit = abs(b) < stats::qnorm(0.75) * sqrt(S[, 4]), prob = 0.5)))
    }
    expect_geweke_scores(events, case$name)
  }
})
