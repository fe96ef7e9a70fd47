# The demo run by `make demo`.
library(QUORLE)
set.seed(1)
draws <- array(rnorm(3 * 4 * 2), dim = c(3, 4, 2))
cat("Coefficient draws on the standardised scale (3 draws x 4 observations x 2 coefficients):\n")
print(round(draws, 3))
back <- .Call("_QUORLE_rescale_beta", draws, 10, 2, c(0, 5), c(1, 0.5), PACKAGE = "QUORLE")
cat("\nThe same draws on the original scale (y mean 10, sd 2; x mean 5, sd 0.5):\n")
print(round(back, 3))
