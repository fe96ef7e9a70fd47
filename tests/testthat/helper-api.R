# Data frames and settings for the tests of the exported interface.

# A small data frame from a varying-coefficient model with known coefficient functions:
#   y = 1 + 1{g == "hi"} + 2 z x1 + 0 x2 + e,  e ~ N(0, sigma^2),
# with a continuous modifier z on [0, 1] and a factor g whose levels are in a non-alphabetical
# order and, with `empty_level`, include a level ("none") that no row uses (a fit warns about
# it). `id` groups the rows four at a time.
api_data <- function(n = 80, sigma = 0.3, empty_level = FALSE) {
  z <- runif(n)
  g <- factor(sample(c("lo", "mid", "hi"), n, replace = TRUE),
              levels = c("lo", "mid", "hi", if (empty_level) "none"))
  x1 <- rnorm(n)
  x2 <- rnorm(n)
  y <- 1 + (g == "hi") + 2 * z * x1 + rnorm(n, sd = sigma)
  id <- rep(seq_len(ceiling(n / 4)), each = 4)[seq_len(n)]
  data.frame(y = y, x1 = x1, x2 = x2, z = z, g = g, id = id)
}

# MCMC settings small enough for a fit to take a fraction of a second. Chains this short do not
# converge, so the end-of-fit convergence check is off unless a test turns it on.
tiny_control <- function(..., convergence_warning = FALSE) {
  quorle_control(n_trees = 5, n_draws = 20, n_burn = 20,
                 convergence_warning = convergence_warning, ...)
}

# The kept trees of a fit in the text form of the registered fits (one list per draw, of p
# character vectors of M strings), for checks written against that form.
text_trees <- function(fit) tree_table_text(fit$trees)

# Runs `code` under a future plan and restores the previous plan afterwards.
with_plan <- function(plan, code) {
  old <- future::plan(plan)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}
