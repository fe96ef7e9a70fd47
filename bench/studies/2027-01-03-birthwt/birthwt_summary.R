# Tables of the birthwt variants study (BIRTHWT.md): QUORLE's variants from
# birthwt_variants_pred.csv against the peers' test probabilities in binary_pred.csv (same folds
# and rows), paired by held-out row: per row the loss averaged over the repeats (seeds) both
# have, then mean ± sd / sqrt(rows). Log-loss and Brier per method: the loss over all rows of one
# repeat (seed), mean ± se over repeats, and so is the calibration slope of those rows; CPU
# seconds: mean ± se over fits.
#   Rscript bench/studies/2027-01-03-birthwt/birthwt_summary.R
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)))
source(file.path(here, "..", "..", "lib", "tables.R"))
fits <- read_results(file.path(here, "birthwt_variants.csv"))
# The per-prediction lines (1.9 MB) are not kept in the tree; git has them.
vp <- read_results(file.path(here, "birthwt_variants_pred.csv"))
if (is.null(vp)) stop("birthwt_variants_pred.csv is missing: rerun birthwt_variants.R, or restore ",
                      "the committed lines with\n  git show b4a503e:bench/accuracy/",
                      "birthwt_variants_pred.csv > ", file.path(here, "birthwt_variants_pred.csv"))
# Only fits whose line was written (a stopped run may leave predictions without one); the last
# copy of a row if a fit was rerun.
vp <- vp[paste(vp$design, vp$rep, vp$variant) %in% paste(fits$design, fits$rep, fits$variant), ]
vp <- vp[!duplicated(vp[c("design", "rep", "variant", "row")], fromLast = TRUE), ]
acc <- file.path(here, "..", "..", "accuracy")
pp <- read_results(file.path(acc, "binary_pred.csv"))
peers <- c("mgcv", "dbarts", "stochtree")
pp <- pp[pp$method %in% peers & pp$design %in% c("pima", "birthwt"), ]
names(pp)[names(pp) == "method"] <- "variant"
vp$variant[vp$variant == "dbarts"] <- "dbarts_refit"
pred <- rbind(vp[c("design", "rep", "variant", "row", "y", "prob")],
              pp[c("design", "rep", "variant", "row", "y", "prob")])
p <- pmin(pmax(pred$prob, 1e-12), 1 - 1e-12)
pred$logloss <- -(pred$y * log(p) + (1 - pred$y) * log(1 - p))
pred$brier <- (pred$prob - pred$y)^2
pred$repeat_id <- ifelse(pred$design == "pima", pred$rep, pred$rep %/% 10)

variants <- c("default", "bent", "bart", "default_sd0.3", "bent_sd0.3", "bent_fixed",
              "default_long", "bent_200", "bart_200", "bart_dense", "default_dense",
              "bart_200_dense", "bart_codes")
ms <- function(x, digits = 4) {
  x <- x[!is.na(x)]
  if (!length(x)) return("-")
  if (length(x) == 1) return(formatC(x, digits = digits, format = "f"))
  sprintf("%.*f ± %.*f", digits, mean(x), digits, stats::sd(x) / sqrt(length(x)))
}
# a minus b, paired by row over the repeats both have; returns c(mean, se, text).
paired <- function(d, a, b, score = "logloss", repeats = NULL) {
  x <- d[d$variant == a, ]
  y <- d[d$variant == b, ]
  common <- intersect(x$repeat_id, y$repeat_id)
  if (!is.null(repeats)) common <- intersect(common, repeats)
  if (!length(common)) return(list(mean = NA, text = "-", n = 0))
  fx <- stats::aggregate(x[x$repeat_id %in% common, score], x[x$repeat_id %in% common, "row",
                                                               drop = FALSE], mean)
  fy <- stats::aggregate(y[y$repeat_id %in% common, score], y[y$repeat_id %in% common, "row",
                                                               drop = FALSE], mean)
  m <- merge(fx, fy, by = "row")
  diff <- m$x.x - m$x.y
  list(mean = mean(diff), text = ms(diff), n = length(common))
}
# Calibration slope of all held-out rows of one repeat (seed) together: slope of a logistic
# regression of the outcome on the logit of the prediction (1 calibrated, below 1 too extreme).
calib_pooled <- function(x) {
  vapply(split(x, x$repeat_id), function(r) {
    lp <- stats::qlogis(pmin(pmax(r$prob, 1e-12), 1 - 1e-12))
    unname(stats::coef(suppressWarnings(stats::glm(r$y ~ lp, family = stats::binomial())))[2])
  }, 0)
}
md <- function(df) {
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", paste(rep("---", ncol(df)), collapse = "|"), "|\n", sep = "")
  for (i in seq_len(nrow(df))) cat("| ", paste(df[i, ], collapse = " | "), " |\n", sep = "")
  cat("\n")
}

table_for <- function(ds, repeats = NULL, peer_set = peers) {
  d <- pred[pred$design == ds, ]
  if (!is.null(repeats)) d <- d[d$repeat_id %in% repeats, ]
  f <- fits[fits$design == ds, ]
  if (!is.null(repeats)) f <- f[(if (ds == "pima") f$rep else f$rep %/% 10) %in% repeats, ]
  rows <- list()
  for (v in c(intersect(variants, unique(d$variant)), intersect(peer_set, unique(d$variant)))) {
    x <- d[d$variant == v, ]
    pooled <- function(score) tapply(x[[score]], x$repeat_id, mean)
    fv <- f[f$variant == v, ]
    cells <- list(variant = v, `repeats` = length(unique(x$repeat_id)),
                  `log-loss` = ms(pooled("logloss")), Brier = ms(pooled("brier")),
                  `calib slope (pooled)` = ms(calib_pooled(x), 2))
    diffs <- lapply(peer_set, function(pr) if (v == pr) NULL else paired(d, v, pr))
    for (k in seq_along(peer_set)) {
      cells[[paste("minus", peer_set[k])]] <- if (is.null(diffs[[k]])) "0" else diffs[[k]]$text
    }
    if (v %in% variants) {
      dd <- if (v == "default") NULL else paired(d, v, "default")
      cells[["minus default"]] <- if (is.null(dd)) "0" else dd$text
      worst <- max(vapply(diffs, function(z) if (is.null(z)) NA else z$mean, 0), na.rm = TRUE)
      cells[["meets"]] <- if (worst <= 0) "yes" else "no"
      cells[["warned"]] <- sprintf("%d/%d", sum(fv$convergence_warning), nrow(fv))
      cells[["CPU s"]] <- ms(fv$cpu_seconds, 2)
    } else {
      cells[c("minus default", "meets", "warned", "CPU s")] <- "-"
    }
    rows[[length(rows) + 1]] <- as.data.frame(cells, check.names = FALSE)
  }
  md(do.call(rbind, rows))
}

cat("### birthwt, repeats 1 to 5 (peers: binary_pred.csv; stochtree has repeats 1 to 3)\n\n")
table_for("birthwt", repeats = 1:5)
cat("### Pima (QUORLE seeds 1 to 5; peers' 3 seeds from binary_pred.csv)\n\n")
table_for("pima")
if (any(pred$design == "birthwt" & pred$repeat_id >= 6)) {
  cat("### birthwt, confirmation on fresh folds: repeats 6 to 10, dbarts refitted\n\n")
  table_for("birthwt", repeats = 6:10, peer_set = "dbarts_refit")
}
# Paired by fold (25 folds), as binary_scales_summary.txt: variant minus dbarts.
f <- fits[fits$design == "birthwt" & fits$rep < 60, ]
old <- read_results(file.path(acc, "binary.csv"))
db <- old[old$design == "birthwt" & old$method == "dbarts", c("rep", "logloss")]
cat("### birthwt, minus dbarts paired by fold (repeats 1 to 5)\n\n")
md(do.call(rbind, lapply(intersect(variants, f$variant), function(v) {
  m <- merge(f[f$variant == v, c("rep", "logloss")], db, by = "rep")
  data.frame(variant = v, folds = nrow(m), `log-loss minus dbarts` = ms(m$logloss.x -
                                                                          m$logloss.y),
             check.names = FALSE)
})))

# Repeats 1 to 10 together (dbarts: binary_pred.csv's fits on 1 to 5, refitted ones on 6 to 10,
# the same version and seed), and the sparsity prior's effect, paired by row.
if (any(pred$design == "birthwt" & pred$repeat_id >= 6)) {
  d <- pred[pred$design == "birthwt", ]
  d$variant[d$variant == "dbarts_refit"] <- "dbarts"
  conf <- intersect(variants, unique(d$variant[d$repeat_id >= 6]))
  cat("### birthwt, repeats 1 to 10 (the variants run on both), paired by row\n\n")
  md(do.call(rbind, lapply(conf, function(v) {
    data.frame(variant = v, repeats = length(unique(d$repeat_id[d$variant == v])),
               `log-loss minus dbarts` = paired(d, v, "dbarts")$text,
               `Brier minus dbarts` = paired(d, v, "dbarts", "brier")$text,
               `log-loss minus default` = if (v == "default") "0" else
                 paired(d, v, "default")$text, check.names = FALSE)
  })))
  cat("### The sparsity prior (`sparse = FALSE` minus `TRUE`), paired by row\n\n")
  pairs <- list(c("bart_dense", "bart"), c("bart_200_dense", "bart_200"),
                c("default_dense", "default"))
  md(do.call(rbind, lapply(pairs, function(ab) {
    rows <- lapply(c("birthwt", "pima"), function(ds) {
      x <- pred[pred$design == ds, ]
      z <- paired(x, ab[1], ab[2])
      sprintf("%s (%d)", z$text, z$n)
    })
    data.frame(comparison = paste(ab, collapse = " minus "),
               `birthwt (repeats)` = rows[[1]], `Pima (seeds)` = rows[[2]], check.names = FALSE)
  })))
}
