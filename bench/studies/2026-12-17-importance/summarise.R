# Tables of the importance study from its results file (see run.R). Usage:
#   Rscript bench/studies/2026-12-17-importance/summarise.R [results.csv]
# A coefficient that truly varies "separates" in a replicate when every noise modifier's upper
# limit lies below the estimate of every modifier that truly changes it; a replicate passes when
# every such coefficient separates. Noise is judged two ways: the 20 added noise modifiers, and
# every modifier that does not change the coefficient (the designs' own noise modifiers too).
# The same check is made with the shares (upper share limit against share estimate), with the
# draws' total index (`total`, without taking out the departures from the mean change), and
# with the use probabilities (largest noise use probability below the smallest true one).
args <- commandArgs(TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
file <- if (length(args)) args[1] else file.path(here, "results.csv")
r <- utils::read.csv(file, stringsAsFactors = FALSE)
source(file.path(here, "..", "..", "lib", "designs.R"))

# True total indices of the designs' coefficient functions (sqrt of Jansen's total-effect
# variance, by Monte Carlo over 100,000 points): a weak true dependence (smooth design, x1 on
# z2: 0.15) can be below what a fit detects. Replicates are also judged on the modifiers whose
# true index is at least `detectable`.
detectable <- 0.2
true_index <- function(shape, m = 1e5) {
  set.seed(1)
  z <- matrix(stats::runif(3 * m), m, 3)
  g <- factor(sample.int(30, m, TRUE), levels = 1:30)
  base <- design_coefficients[[shape]](z, g)
  out <- list()
  for (v in c("z1", "z2", "z3", "g")) {
    zz <- z
    gg <- g
    if (v == "g") gg <- g[sample.int(m)] else zz[, match(v, c("z1", "z2", "z3"))] <- z[sample.int(m), match(v, c("z1", "z2", "z3"))]
    moved <- design_coefficients[[shape]](zz, gg)
    out[[v]] <- sqrt(colMeans((base - moved)^2) / 2)
  }
  t(do.call(rbind, out))
}
shapes <- c(smooth = "smooth", step = "step", interaction = "interaction",
            many_modifiers = "mixed", categorical = "categorical")
truths <- lapply(shapes, true_index)
r$true_index <- NA_real_
for (design in names(shapes)) {
  at <- r$design == design & r$modifier %in% c("z1", "z2", "z3", "g")
  coef_at <- match(r$coefficient[at], c("(Intercept)", "x1", "x2", "x3"))
  r$true_index[at] <- truths[[design]][cbind(coef_at, match(r$modifier[at], colnames(truths[[design]])))]
}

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
    index_detectable = all_of(function(x) {
      strong <- x$relevant & x$true_index >= detectable
      if (!any(strong)) return(TRUE)
      separates(transform(x, relevant = strong), x$added_noise)
    }),
    share_added = all_of(function(x) separates(x, x$added_noise, "share", "share_upper")),
    total_added = all_of(function(x) separates(x, x$added_noise, "total", "total_upper")),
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
  agg <- stats::aggregate(cbind(index_added, index_all, index_detectable, share_added,
                                total_added, use_added) ~
                            design + setting,
                          sim, sum)
  agg$seeds <- stats::aggregate(seed ~ design + setting, sim, length)$seed
  extra <- stats::aggregate(cbind(noise_use_mean, noise_use_over_half, true_use_min,
                                  true_split_share, cpu) ~ design + setting, sim, mean)
  print(merge(agg, extra), digits = 3, row.names = FALSE)
  cat(sprintf("\nTrue indices below %g (not counted in index_detectable):\n", detectable))
  weak <- unique(r[r$relevant & !is.na(r$true_index) & r$true_index < detectable,
                   c("design", "coefficient", "modifier", "true_index")])
  print(weak, digits = 3, row.names = FALSE)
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
               total_top3_min = sort(orig$total, decreasing = TRUE)[3],
               total_noise_max_upper = max(nz$total_upper),
               total_pass = max(nz$total_upper) < sort(orig$total, decreasing = TRUE)[3],
               top3_share_min = orig$share[3], noise_max_share_upper = max(nz$share_upper),
               noise_use_max = max(nz$use_probability), top3_use_min = min(orig$use_probability[1:3]),
               stringsAsFactors = FALSE)
  }))
  out <- out[order(out$setting, out$seed), ]
  print(out, digits = 3, row.names = FALSE)
  cat("\nPasses per setting:\n")
  print(tapply(out$pass, out$setting, function(p) sprintf("%d of %d", sum(p), length(p))))
  cat("\nPasses per setting with the draws' total index (total, total_upper):\n")
  print(tapply(out$total_pass, out$setting, function(p) sprintf("%d of %d", sum(p), length(p))))
}
