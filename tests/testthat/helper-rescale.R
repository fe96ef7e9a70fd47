# The closed form of the rescaling, written independently of the native code.
rescale_closed_form <- function(B, y_mean, y_sd, x_mean, x_sd) {
  p <- dim(B)[length(dim(B))]
  slice <- function(A, k) if (length(dim(A)) == 3) A[, , k] else A[, k]
  out <- B
  b0 <- y_sd * slice(B, 1) + y_mean
  for (k in seq_len(p)[-1]) {
    bk <- (y_sd / x_sd[k]) * slice(B, k)
    b0 <- b0 - (y_sd / x_sd[k]) * x_mean[k] * slice(B, k)
    if (length(dim(B)) == 3) out[, , k] <- bk else out[, k] <- bk
  }
  if (length(dim(B)) == 3) out[, , 1] <- b0 else out[, 1] <- b0
  out
}
rescale_draws <- function(B, ...) .Call("_QUORLE_rescale_beta", B, ..., PACKAGE = "QUORLE")
rescale_mean <- function(B, ...) .Call("_QUORLE_rescale_beta_mean", B, ..., PACKAGE = "QUORLE")
