# Binary designs of the accuracy study: the smooth, step and interaction coefficient functions of
# designs.R, on the probit scale. P(y = 1) = Phi(eta), eta = beta_0(z) + sum_k x_k beta_k(z),
# with x1, x2, x3 ~ N(0, 1) (x3's coefficient zero), five modifiers uniform on [0, 1] (two of
# them used). So that the probabilities are spread over (0, 1) rather than piled at 0 and 1,
# every coefficient function is multiplied by one constant per shape and the intercept shifted
# by one constant, which give eta mean 0 and standard deviation 1 over the design's population
# (constants from 200,000 draws, rounded: binary_scaling below). Then about 5% of the
# true probabilities lie below 0.05 and 5% above 0.95, and the share of ones is about 0.5.
# Test sets hold 1,000 fresh rows with their outcomes, true probabilities and coefficients.

# The Gaussian designs (bench/lib/designs.R) are sourced by the caller first.
stopifnot(exists("design_coefficients"))

# Per shape: the mean of the Gaussian design's eta (its intercept's mean, the covariates having
# mean 0) and 1 / its standard deviation.
binary_scaling <- list(
  smooth = c(shift = 1.2732, scale = 0.5253),       # shift: 4 / pi
  step = c(shift = 1, scale = 0.4432),
  interaction = c(shift = 1.0488, scale = 0.7292)
)

binary_designs <- function() {
  rbind(
    data.frame(design = "bin_smooth", shape = "smooth", R = 5, levels = 0, N = 500),
    data.frame(design = "bin_step", shape = "step", R = 5, levels = 0, N = 500),
    data.frame(design = "bin_interaction", shape = "interaction", R = 5, levels = 0, N = 500),
    data.frame(design = "bin_smooth_N2000", shape = "smooth", R = 5, levels = 0, N = 2000),
    data.frame(design = "bin_step_N2000", shape = "step", R = 5, levels = 0, N = 2000),
    data.frame(design = "bin_interaction_N2000", shape = "interaction", R = 5, levels = 0,
               N = 2000),
    data.frame(design = "bin_interaction_N10000", shape = "interaction", R = 5, levels = 0,
               N = 10000)
  )
}

simulate_binary_rows <- function(n, shape, R) {
  rows <- simulate_rows(n, shape, R, 0)
  s <- binary_scaling[[shape]]
  beta <- rows$beta * s[["scale"]]
  beta[, 1] <- beta[, 1] - s[["shift"]] * s[["scale"]]
  eta <- beta[, 1] + rowSums(as.matrix(rows$data[c("x1", "x2", "x3")]) * beta[, -1])
  list(data = rows$data, beta = beta, eta = eta, prob = stats::pnorm(eta))
}

# One replicate: the seed depends on the design and the replicate only, so every method sees
# the same data (and the seeds differ from those of the Gaussian designs).
simulate_binary <- function(row, rep, n_test = 1000) {
  set.seed(7000 + 1000 * rep + match(row$design, binary_designs()$design))
  train <- simulate_binary_rows(row$N, row$shape, row$R)
  train$data$y <- as.numeric(stats::runif(row$N) < train$prob)
  test <- simulate_binary_rows(n_test, row$shape, row$R)
  test$data$y <- as.numeric(stats::runif(n_test) < test$prob)
  list(train = train$data, test = test$data, beta = test$beta, prob = test$prob,
       covariates = c("x1", "x2", "x3"), modifiers = paste0("z", seq_len(row$R)),
       response = "y")
}
