# Tables of the importance study from its results file (see run.R). Usage:
#   Rscript bench/importance/summarise.R [results.csv]
# A coefficient that truly varies "separates" in a replicate when every noise modifier's upper
# limit lies below the estimate of every modifier that truly changes it; a replicate passes when
# every such coefficient separates. Noise is judged two ways: the 20 added noise modifiers, and
# every modifier that does not change the coefficient (the designs' own noise modifiers too).
# The same check is made with the shares (upper share limit against share estimate), and with
# the use probabilities (largest noise use probability below the smallest of the true ones).
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
file <- if (length(args)) args[1] else file.path(here, "results.csv")
r <- utils::read.csv(file, stringsAsFactors = FALSE)

separates <- function(d, noise, value = "estimate", upper = "upper") {
  rel <- d[d$relevant, ]
  nz <- d[noise, ]
  if (!nrow(rel) || !nrow(nz)) return(NA)
  max(nz[[upper]]) < min(rel[[value]])
}


rows <- list()
for (key in unique(paste(r$design, r$setting, r$seed))) {
  d <- r[paste(r$design, r$setting, r$seed) == key, ]
  if (d$design[1] == "boston") next
  varying <- Filter(function(x) any(x$relevant), split(d, d$coefficient))
  all_of <- function(f) all(vapply(varying, f, logical(1)))
  rows[[key]] <- data.frame(
    design = d$design[1], setting = d$setting[1], seed = d$seed[1],
    index_added = all_of(function(x) separates(x, x$added_noise)),
    index_all = all_of(function(x) separates(x, !x$relevant)),
    share_added = all_of(function(x) separates(x, x$added_noise, "share", "share_upper")),
    use_added = all_of(function(x) separates(x, x$added_noise, "use_probability",
                                            "use_probability")),
    noise_use_mean = mean(d$use_probability[d$added_noise]),
    noise_use_over_half = mean(d$use_probability[d$added_noise] > 0.5),
    true_use_min = min(d$use_probability[d$relevant]),
    true_split_share = mean(vapply(varying, function(x) sum(x$split_share[x$relevant]),
                                   numeric(1))),
    cpu = d$cpu[1], stringsAsFactors = FALSE)
}
sim <- do.call(rbind, rows)
if (!is.null(sim)) {
  cat("Simulated designs: replicates (seeds) that pass, out of those run\n\n")
  agg <- stats::aggregate(cbind(index_added, index_all, share_added, use_added) ~ design + setting,
                          sim, sum)
  agg$seeds <- stats::aggregate(seed ~ design + setting, sim, length)$seed
  extra <- stats::aggregate(cbind(noise_use_mean, noise_use_over_half, true_use_min,
                                  true_split_share, cpu) ~ design + setting, sim, mean)
  print(merge(agg, extra), digits = 3, row.names = FALSE)
}

b <- r[r$design == "boston" & r$coefficient == "rm", ]
if (nrow(b)) {
  cat("\nBoston, rm's coefficient: the three original modifiers ranked highest, their smallest",
      "estimate, and the largest upper limit of the 20 noise modifiers\n\n")
  out <- do.call(rbind, lapply(split(b, paste(b$setting, b$seed)), function(d) {
    orig <- d[!d$added_noise, ]
    orig <- orig[order(-orig$estimate), ]
    nz <- d[d$added_noise, ]
    data.frame(setting = d$setting[1], seed = d$seed[1],
               top3 = paste(orig$modifier[1:3], collapse = ","),
               top3_min = orig$estimate[3], noise_max_upper = max(nz$upper),
               worst_noise = nz$modifier[which.max(nz$upper)],
               pass = max(nz$upper) < orig$estimate[3],
               top3_share_min = orig$share[3], noise_max_share_upper = max(nz$share_upper),
               noise_use_max = max(nz$use_probability), top3_use_min = min(orig$use_probability[1:3]),
               stringsAsFactors = FALSE)
  }))
  out <- out[order(out$setting, out$seed), ]
  print(out, digits = 3, row.names = FALSE)
  cat("\nPasses per setting:\n")
  print(tapply(out$pass, out$setting, function(p) sprintf("%d of %d", sum(p), length(p))))
}
