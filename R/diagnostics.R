# Convergence diagnostics of the error parameters across chains: potential scale reduction
# (R-hat) and effective sample size, from coda or posterior when one of them is installed.
chain_diagnostics <- function(object) {
  params <- list(sigma = object$sigma)
  if (!is.null(object$rho)) params$rho <- object$rho
  rows <- lapply(names(params), function(name) {
    kept <- params[[name]][object$kept, , drop = FALSE]
    data.frame(parameter = name, rhat = rhat_of(kept), ess = ess_of(kept))
  })
  do.call(rbind, rows)
}

rhat_of <- function(draws) {
  if (ncol(draws) < 2 || nrow(draws) < 4) return(NA_real_)
  if (requireNamespace("coda", quietly = TRUE)) {
    chains <- coda::mcmc.list(lapply(seq_len(ncol(draws)), function(c) coda::mcmc(draws[, c])))
    return(unname(coda::gelman.diag(chains, autoburnin = FALSE)$psrf[1, 1]))
  }
  if (requireNamespace("posterior", quietly = TRUE)) return(posterior::rhat(draws))
  NA_real_
}

ess_of <- function(draws) {
  if (nrow(draws) < 4) return(NA_real_)
  if (requireNamespace("coda", quietly = TRUE)) {
    chains <- coda::mcmc.list(lapply(seq_len(ncol(draws)), function(c) coda::mcmc(draws[, c])))
    return(unname(coda::effectiveSize(chains)))
  }
  if (requireNamespace("posterior", quietly = TRUE)) return(posterior::ess_bulk(draws))
  NA_real_
}
