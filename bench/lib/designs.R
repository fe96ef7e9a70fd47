# Simulation designs of the accuracy study. Every design has an intercept and three covariates
# x1, x2, x3 ~ N(0, 1), continuous modifiers uniform on [0, 1] (most of them noise in the
# larger designs), and N(0, 1) errors. x3's coefficient is zero everywhere: a null coefficient
# shows whether a method shrinks what the data do not support. Each simulator returns the
# training and test data and the true coefficients and mean at the test points.

design_coefficients <- list(
  # Smooth, additive in the modifiers: the shapes penalised splines are made for.
  smooth = function(z, g) {
    cbind(2 * sin(pi * z[, 1]),
          1 + z[, 1] + 2 * (z[, 2] - 0.5)^2,
          2 * exp(-8 * (z[, 2] - 0.5)^2) - 1,
          0)
  },
  # Jumps at thresholds: the shapes trees are made for.
  step = function(z, g) {
    cbind(2 * (z[, 1] > 0.5),
          1 + 1.5 * (z[, 2] > 0.3) - 1.5 * (z[, 2] > 0.7),
          2 * (z[, 1] < 0.25) - 1,
          0)
  },
  # Functions of two modifiers jointly, which additive smooths cannot represent.
  interaction = function(z, g) {
    cbind(2 * sin(pi * z[, 1] * z[, 2]),
          2 * (z[, 1] > 0.5) * (z[, 2] > 0.5),
          8 * (z[, 1] - 0.5) * (z[, 2] - 0.5),
          0)
  },
  # One shape of each kind; used for the scaling in N and for many noise modifiers.
  mixed = function(z, g) {
    cbind(2 * sin(pi * z[, 1]),
          1 + 1.5 * (z[, 2] > 0.5),
          8 * (z[, 1] - 0.5) * (z[, 3] - 0.5),
          0)
  },
  # A categorical modifier with 30 levels in three groups, and a smooth continuous part.
  categorical = function(z, g) {
    group <- (as.integer(g) - 1L) %% 3L
    cbind(c(-1, 0, 1)[group + 1L] + sin(pi * z[, 1]),
          1 + c(-1, 1, 0)[group + 1L],
          2 * z[, 1] - 1,
          0)
  }
)

# The designs of the study: shape, number of continuous modifiers, number of levels of the
# categorical modifier (0 for none), training size.
study_designs <- function() {
  rbind(
    data.frame(design = "smooth", shape = "smooth", R = 5, levels = 0, N = 500),
    data.frame(design = "step", shape = "step", R = 5, levels = 0, N = 500),
    data.frame(design = "interaction", shape = "interaction", R = 5, levels = 0, N = 500),
    data.frame(design = "many_modifiers", shape = "mixed", R = 25, levels = 0, N = 1000),
    data.frame(design = "categorical", shape = "categorical", R = 2, levels = 30, N = 1000),
    data.frame(design = "mixed_N200", shape = "mixed", R = 5, levels = 0, N = 200),
    data.frame(design = "mixed_N2000", shape = "mixed", R = 5, levels = 0, N = 2000),
    data.frame(design = "mixed_N10000", shape = "mixed", R = 5, levels = 0, N = 10000)
  )
}

simulate_rows <- function(n, shape, R, levels) {
  z <- matrix(stats::runif(n * R), n, R, dimnames = list(NULL, paste0("z", seq_len(R))))
  g <- if (levels > 0) factor(sample.int(levels, n, replace = TRUE), levels = seq_len(levels))
  x <- matrix(stats::rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  beta <- design_coefficients[[shape]](z, g)
  colnames(beta) <- c("(Intercept)", "x1", "x2", "x3")
  mean <- beta[, 1] + rowSums(x * beta[, -1])
  data <- data.frame(x, z)
  if (!is.null(g)) data$g <- g
  list(data = data, beta = beta, mean = mean)
}

# One replicate of a design row: the seed depends on the design and the replicate only, so
# every method and every setting sees the same data.
simulate_design <- function(row, rep, n_test = 500) {
  set.seed(1000 * rep + match(row$design, study_designs()$design))
  train <- simulate_rows(row$N, row$shape, row$R, row$levels)
  train$data$y <- train$mean + stats::rnorm(row$N)
  test <- simulate_rows(n_test, row$shape, row$R, row$levels)
  modifiers <- c(paste0("z", seq_len(row$R)), if (row$levels > 0) "g")
  list(train = train$data, test = test$data, beta = test$beta, mean = test$mean,
       covariates = c("x1", "x2", "x3"), modifiers = modifiers, response = "y")
}
