# Fuzzing the stored-tree reader through the prediction routine (make fuzz runs dev/fuzz.sh,
# which drives this script).
#   Rscript dev/fuzz-trees.R corpus <corpus.rds>
#       seeded fits of both error models with every kind of rule (axis-aligned, categorical with
#       and without a level graph, random combinations); saves their tree strings and the
#       modifiers of 200 training observations.
#   Rscript dev/fuzz-trees.R batch <corpus.rds> <seed> <count> <out.rds> <context> [trace-file]
#       `count` mutated strings, each predicted in its own call (one coefficient, one tree per
#       draw) at the corpus's modifiers. With context "fit" the mutated tree is the last draw
#       after two untouched trees of the fits whose roots split the two categorical modifiers,
#       as in a prediction from a fit whose stored trees were damaged; with "alone" it is the
#       only draw. Every call must return or stop with an R error; a returned value should be
#       finite for every observation, since the modifiers hold only levels and values the fits
#       saw. (A lone tree can name the wrong levels of a modifier with the right count, which
#       only the other trees of its fit reveal.) With a trace file, each input is written there
#       before its call, so that the input of a crash can be found.
args <- commandArgs(TRUE)
here <- getwd()
suppressPackageStartupMessages(library(QUORLE))
source(file.path(here, "tests/testthat/helper-fit.R"))

make_corpus <- function(path) {
  set.seed(1)
  n_obs <- 400
  d <- simulate_vc(n_obs)
  # A second categorical modifier with 9 levels (3-digit masks) along a path graph, and
  # non-contiguous codes for the first one.
  Zk <- cbind(c(0L, 2L, 3L, 5L)[d$Zk[, 1] + 1], sample(0:8, n_obs, replace = TRUE))
  d$Y <- d$Y + ifelse(Zk[, 2] > 4, 1, -1) * d$X[, 2]
  level_path <- cbind(0:7, 1:8)
  subj <- rep(0:99, each = 4)
  args <- fit_args(d$Y, d$X, d$Zc, Zk, subj = subj, cat_levels = list(c(0L, 2L, 3L, 5L), 0:8),
                   edge_mat_list = list(matrix(0, 0, 3), level_path), graph_split = c(FALSE, TRUE),
                   rc_split = TRUE, prob_rc = 0.2, M = 10L, nd = 60L, burn = 100L, thin = 2L)
  set.seed(2)
  ind <- call_ind_fit(args)
  set.seed(3)
  cs <- call_cs_fit(args, rho_init = 0.3)
  strings <- unique(c(unlist(ind$trees), unlist(cs$trees)))
  reference <- vapply(0:1, function(v) grep(sprintf("^1 r 0 1 %d ", v), strings, value = TRUE)[1],
                      "")
  stopifnot(!anyNA(reference))
  keep <- seq_len(200)
  saveRDS(list(strings = strings, reference = reference, Zc = t(d$Zc[keep, ]),
               Zk = t(Zk[keep, ])), path)
  cat(sprintf("corpus: %d distinct tree strings from two fits\n", length(strings)))
}

# ---------------------------------------------------------------------------------- mutations

alphabet <- strsplit("0123456789 \n.-+eEabcdefrmAxn", "")[[1]]
interesting <- c("0", "-1", "1", "2", "3", "4", "7", "8", "9", "16", "99", "2147483647",
                 "-2147483648", "4294967296", "1e308", "-1e308", "1.7e308", "1e-320", "nan",
                 "inf", "-inf", "0.5", "-0", "1073741824", "")
hex <- c(0:9, letters[1:6])

pick <- function(x) x[sample.int(length(x), 1)]

mutate_chars <- function(s) {
  n <- nchar(s)
  if (n == 0) return(pick(alphabet))
  at <- sample.int(n, 1)
  switch(sample.int(3, 1),
         paste0(substr(s, 1, at - 1), pick(alphabet), substr(s, at + 1, n)),
         paste0(substr(s, 1, at - 1), pick(alphabet), substr(s, at, n)),
         paste0(substr(s, 1, at - 1), substr(s, at + sample.int(6, 1), n)))
}

mutate_lines <- function(s) {
  lines <- strsplit(s, "\n", fixed = TRUE)[[1]]
  if (length(lines) < 2) return(mutate_chars(s))
  k <- sample.int(length(lines), 2)
  lines <- switch(sample.int(4, 1),
                  lines[-k[1]],
                  append(lines, lines[k[1]], after = k[2]),
                  replace(lines, k, lines[rev(k)]),
                  replace(lines, k[1], sub("^[0-9]+", sub(" .*", "", lines[k[2]]), lines[k[1]])))
  paste0(paste(lines, collapse = "\n"), "\n")
}

# Replaces one whitespace-separated field of one line: a number by an interesting value, a
# mask by random digits of the same length or with one bit flipped.
mutate_field <- function(s) {
  lines <- strsplit(s, "\n", fixed = TRUE)[[1]]
  k <- sample.int(length(lines), 1)
  fields <- strsplit(lines[k], " ", fixed = TRUE)[[1]]
  if (length(fields) < 2) return(mutate_chars(s))
  f <- sample.int(length(fields), 1)
  is_mask <- length(fields) >= 8 && fields[2] == "r" && fields[4] == "1" && f >= 7
  if (is_mask && nchar(fields[f]) > 0) {
    digits <- strsplit(fields[f], "")[[1]]
    if (runif(1) < 0.5) {
      i <- sample.int(length(digits), 1)
      value <- strtoi(digits[i], 16L)
      digits[i] <- hex[bitwXor(value, 2^(sample.int(4, 1) - 1)) + 1]
    } else {
      digits <- sample(hex, length(digits), replace = TRUE)
    }
    fields[f] <- paste(digits, collapse = "")
  } else {
    fields[f] <- pick(interesting)
  }
  lines[k] <- paste(fields, collapse = " ")
  paste0(paste(lines, collapse = "\n"), "\n")
}

mutate <- function(s) {
  for (e in seq_len(sample.int(3, 1))) {
    s <- switch(sample.int(3, 1), mutate_chars(s), mutate_lines(s), mutate_field(s))
  }
  s
}

# ---------------------------------------------------------------------------------- batches

run_batch <- function(corpus_path, seed, count, out, context, trace = NULL) {
  corpus <- readRDS(corpus_path)
  before <- if (context == "fit") lapply(corpus$reference, list) else list()
  set.seed(seed)
  counts <- c(inputs = 0, errors = 0, accepted = 0, accepted_non_finite = 0)
  messages <- character(0)
  garbage <- character(0)
  Zc <- t(corpus$Zc)
  Zk <- t(corpus$Zk)
  sink(nullfile())  # the routines' diagnostic lines, thousands of them
  on.exit(sink(), add = TRUE)
  for (i in seq_len(count)) {
    s <- mutate(pick(corpus$strings))
    if (!is.null(trace)) writeLines(s, trace)
    counts["inputs"] <- counts["inputs"] + 1
    value <- tryCatch(call_predict(c(before, list(list(s))), 1L, 1L, Zc, Zk),
                      error = function(e) e)
    if (inherits(value, "error")) {
      counts["errors"] <- counts["errors"] + 1
      messages <- c(messages, conditionMessage(value))
    } else {
      counts["accepted"] <- counts["accepted"] + 1
      if (!all(is.finite(value[length(before) + 1, , ]))) {
        counts["accepted_non_finite"] <- counts["accepted_non_finite"] + 1
        garbage <- c(garbage, s)
      }
    }
  }
  saveRDS(list(counts = counts, messages = table(gsub("[0-9]+", "#", messages)),
               garbage = garbage), out)
}

if (args[1] == "corpus") {
  make_corpus(args[2])
} else if (args[1] == "batch") {
  run_batch(args[2], as.integer(args[3]), as.integer(args[4]), args[5], args[6],
            if (length(args) >= 7) args[7])
} else {
  stop("usage: fuzz-trees.R corpus <file> | batch <corpus> <seed> <count> <out> <context> [trace]")
}
