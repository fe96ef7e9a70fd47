# Turning the user's data into what the native routines take: the design matrix with its
# standardisation, modifiers as [-1, 1] continuous values and 0-based level codes, level graphs
# as edge matrices, and subjects as 0-based indices.

# ---------------------------------------------------------------- modifiers

is_categorical <- function(x) is.factor(x) || is.character(x) || is.logical(x)

categorical_levels <- function(x) {
  if (is.factor(x)) return(levels(x))
  if (is.logical(x)) return(c("FALSE", "TRUE"))
  sort(unique(as.character(x)))
}

# Describes every modifier from the training values, so that new data can be coded the same way.
describe_modifiers <- function(columns, cutpoints = NULL, graphs = NULL) {
  quantile_cuts <- identical(cutpoints, "quantile")
  if (quantile_cuts || identical(cutpoints, "uniform")) cutpoints <- NULL
  if (is.character(cutpoints)) {
    stop("`cutpoints` must be \"uniform\", \"quantile\" or a named list of cutpoints.",
         call. = FALSE)
  }
  check_named_list(cutpoints, "cutpoints", names(columns))
  check_named_list(graphs, "graphs", names(columns))
  info <- lapply(names(columns), function(name) {
    x <- columns[[name]]
    if (is_categorical(x)) {
      if (!is.null(cutpoints[[name]])) {
        stop(sprintf("`cutpoints` are given for `%s`, which is categorical.", name), call. = FALSE)
      }
      levels <- categorical_levels(x)
      if (length(levels) < 2) {
        stop(sprintf("The categorical modifier `%s` has fewer than two levels.", name),
             call. = FALSE)
      }
      # An ordered factor's levels form a path in their order, so that every split sends the
      # levels below one point of the order one way and the rest the other (each edge of a
      # path is a bridge: the cut is one of its edges, chosen uniformly).
      graph <- graphs[[name]]
      if (is.null(graph) && is.ordered(x)) graph <- ordered_path(levels)
      list(name = name, type = "categorical", levels = levels,
           class = if (is.factor(x)) "factor" else class(x)[1],
           ordered = is.ordered(x),
           edges = if (is.null(graph)) NULL else graph_edges(graph, levels, name))
    } else if (is.numeric(x)) {
      if (!is.null(graphs[[name]])) {
        stop(sprintf("`graphs` gives a graph for `%s`, which is continuous.", name),
             call. = FALSE)
      }
      if (any(!is.finite(x))) {
        stop(sprintf("The modifier `%s` has infinite values.", name), call. = FALSE)
      }
      lo <- min(x); hi <- max(x)
      if (hi <= lo) stop(sprintf("The modifier `%s` is constant.", name), call. = FALSE)
      if (!is.finite(hi - lo)) {
        stop(sprintf(paste0("The modifier `%s` spans too wide a range (%g to %g: the width ",
                            "overflows). Rescale it, for example divide it by 1e10."),
                     name, lo, hi), call. = FALSE)
      }
      item <- list(name = name, type = "continuous", min = lo, max = hi)
      if (!is.null(cutpoints[[name]])) {
        cp <- cutpoints[[name]]
        if (!is.numeric(cp) || any(!is.finite(cp)) || length(unique(cp)) < 2) {
          stop(sprintf("`cutpoints$%s` must hold at least two distinct finite numbers.", name),
               call. = FALSE)
        }
        # Cutpoints outside the training range separate no observations: with none inside,
        # the trees could never split on the modifier.
        if (!any(cp > lo & cp < hi)) {
          stop(sprintf(paste0("`cutpoints$%s` has no value inside the range of `%s` in the ",
                              "data (%g to %g), so trees could never split on it. Give ",
                              "cutpoints on the modifier's own scale, within that range."),
                       name, name, lo, hi), call. = FALSE)
        }
        item$cutpoints <- sort(unique(cp))
      } else if (quantile_cuts) {
        item$cutpoints <- quantile_cutpoints(x)
      }
      item
    } else {
      stop(sprintf(paste0("The modifier `%s` must be numeric (continuous) or a factor, ",
                          "character or logical (categorical); it is of class %s."),
                   name, class(x)[1]), call. = FALSE)
    }
  })
  names(info) <- names(columns)
  info
}

# The edges of the path through an ordered factor's levels, as an edge data frame.
ordered_path <- function(levels) {
  K <- length(levels)
  data.frame(from = levels[-K], to = levels[-1])
}

# Data-based cutpoints: the midpoints between consecutive distinct values, at most 100 of
# them, taken at evenly spaced ranks when there are more, so that every cutpoint separates
# observations and the trees see the modifier through the order of its values alone.
quantile_cutpoints <- function(x, max_cuts = 100) {
  u <- sort(unique(x))
  gaps <- seq_len(length(u) - 1)
  if (length(gaps) > max_cuts) gaps <- unique(round(seq(1, length(u) - 1, length.out = max_cuts)))
  (u[gaps] + u[gaps + 1]) / 2
}

check_named_list <- function(x, name, modifier_names) {
  if (is.null(x)) return(invisible())
  if (!is.list(x) || is.null(names(x)) || any(names(x) == "")) {
    stop(sprintf("`%s` must be a named list with one element per modifier it concerns.", name),
         call. = FALSE)
  }
  unknown <- setdiff(names(x), modifier_names)
  if (length(unknown)) {
    stop(sprintf("`%s` names unknown modifiers: %s. The modifiers are: %s.", name,
                 paste(unknown, collapse = ", "), paste(modifier_names, collapse = ", ")),
         call. = FALSE)
  }
}

to_unit_interval <- function(x, item) 2 * (x - item$min) / (item$max - item$min) - 1

# Codes modifier columns (named like `info`) as the native routines expect: continuous values
# on [-1, 1] (new data may fall outside) and categorical 0-based level codes, both transposed.
# With `new_levels = "average"`, a level of a categorical modifier that the fit does not know is
# coded NA (the prediction routine then averages over the splits on that modifier) and the
# unknown levels are listed per modifier in the attribute "unseen"; with "error" it stops.
encode_modifiers <- function(info, columns, new_levels = "error", continuous = TRUE) {
  unseen <- list()
  cont <- Filter(function(m) m$type == "continuous", info)
  cat <- Filter(function(m) m$type == "categorical", info)
  n <- if (length(info)) NROW(columns[[info[[1]]$name]]) else 0L
  # Each modifier is written into its row of the result as it is coded, so that the coded
  # columns are never all held twice (a list of them and the matrix bound from it).
  # With `continuous = FALSE` (the chain's training data) the continuous modifiers are left
  # uncoded: the chain codes them into its own copy (continuous_columns()).
  if (!continuous) cont <- list()
  Z_cont <- if (length(cont)) matrix(0, length(cont), n) else matrix(0, 1, 1)
  for (k in seq_along(cont)) {
    m <- cont[[k]]
    x <- columns[[m$name]]
    if (!is.numeric(x)) {
      stop(sprintf("The modifier `%s` must be numeric, as in the fitted data.", m$name),
           call. = FALSE)
    }
    Z_cont[k, ] <- to_unit_interval(as.numeric(x), m)
  }
  Z_cat <- if (length(cat)) matrix(0L, length(cat), n) else matrix(0L, 1, 1)
  for (k in seq_along(cat)) {
    m <- cat[[k]]
    x <- as.character(columns[[m$name]])
    codes <- match(x, m$levels) - 1L
    unknown <- unique(x[is.na(codes)])
    if (length(unknown) && new_levels == "error") {
      stop(sprintf(paste0("The modifier `%s` has levels the fit does not know: %s. Recode ",
                          "those rows to a level of the training data, or drop them."),
                   m$name, paste(unknown, collapse = ", ")), call. = FALSE)
    }
    if (length(unknown)) unseen[[m$name]] <- unknown
    Z_cat[k, ] <- codes
  }
  structure(list(Z_cont = Z_cont, Z_cat = Z_cat), unseen = if (length(unseen)) unseen)
}

# The continuous modifiers as the chain takes them for its training data: the columns
# themselves (the model frame's vectors, not copied) and each one's range (2 x modifiers), from
# which the chain codes them to [-1, 1] as to_unit_interval() does, into the one copy it keeps;
# an observation-major copy coded here would double the data's size for the length of the fit.
continuous_columns <- function(info, columns) {
  cont <- Filter(function(m) m$type == "continuous", info)
  if (!length(cont)) return(NULL)
  list(columns = unname(lapply(cont, function(m) as.numeric(columns[[m$name]]))),
       range = vapply(cont, function(m) c(m$min, m$max), numeric(2), USE.NAMES = FALSE))
}

# The native routines take a matrix with a single entry for "no such modifiers", so a single
# observation is coded as two identical ones, and callers keep the first result.
duplicate_single <- function(codes, info) {
  types <- vapply(info, function(m) m$type, "")
  if (any(types == "continuous")) codes$Z_cont <- codes$Z_cont[, c(1, 1), drop = FALSE]
  if (any(types == "categorical")) codes$Z_cat <- codes$Z_cat[, c(1, 1), drop = FALSE]
  codes
}

# A level graph as a 0-based edge matrix (from, to, weight). Accepted forms: a symmetric
# adjacency matrix over the levels (non-zero entries are edges, their values the weights), or a
# data frame whose first two columns name levels and whose optional third column holds weights.
graph_edges <- function(graph, levels, name) {
  what <- sprintf("`graphs$%s`", name)
  K <- length(levels)
  if (is.matrix(graph)) {
    if (nrow(graph) != K || ncol(graph) != K) {
      stop(sprintf("%s must be a %d x %d adjacency matrix over the levels of `%s`.", what, K, K,
                   name), call. = FALSE)
    }
    if (!is.null(dimnames(graph))) {
      if (!setequal(rownames(graph), levels) || !setequal(colnames(graph), levels)) {
        stop(sprintf("The row and column names of %s must be the levels of `%s`.", what, name),
             call. = FALSE)
      }
      graph <- graph[levels, levels]
    }
    graph <- unname(graph) * 1
    if (!is.numeric(graph) || any(!is.finite(graph))) {
      stop(sprintf("%s must hold finite numbers (edge weights, or 0 for no edge).", what),
           call. = FALSE)
    }
    if (any(graph < 0) || !isSymmetric(graph)) {
      stop(sprintf("%s must be symmetric with non-negative entries.", what), call. = FALSE)
    }
    idx <- which(upper.tri(graph) & graph > 0, arr.ind = TRUE)
    edges <- cbind(idx[, 1] - 1, idx[, 2] - 1, graph[idx])
  } else if (is.data.frame(graph)) {
    if (ncol(graph) < 2 || ncol(graph) > 3) {
      stop(sprintf("%s must have two columns (levels) or three (levels and weight).", what),
           call. = FALSE)
    }
    from <- match(as.character(graph[[1]]), levels)
    to <- match(as.character(graph[[2]]), levels)
    unknown <- unique(c(as.character(graph[[1]])[is.na(from)], as.character(graph[[2]])[is.na(to)]))
    if (length(unknown)) {
      stop(sprintf("%s names levels that `%s` does not have: %s.", what, name,
                   paste(unknown, collapse = ", ")), call. = FALSE)
    }
    weight <- if (ncol(graph) == 3) as.numeric(graph[[3]]) else rep(1, nrow(graph))
    if (anyNA(weight) || any(!is.finite(weight)) || any(weight <= 0)) {
      stop(sprintf("The weights in %s must be positive finite numbers.", what), call. = FALSE)
    }
    edges <- cbind(from - 1, to - 1, weight)
  } else {
    stop(sprintf("%s must be an adjacency matrix or an edge data frame.", what), call. = FALSE)
  }
  if (!nrow(edges)) stop(sprintf("%s has no edges.", what), call. = FALSE)
  unname(edges)
}

# The split-set arguments of the native fit.
split_sets <- function(info) {
  cont <- Filter(function(m) m$type == "continuous", info)
  cat <- Filter(function(m) m$type == "categorical", info)
  unif_cuts <- vapply(cont, function(m) is.null(m$cutpoints), logical(1))
  # A modifier with two distinct values has one quantile cutpoint, a valid split set; the native
  # intake counts the values it is given and wants two, and keeps each value once, so the lone
  # cutpoint goes twice.
  cutpoints_list <- if (length(cont) && !all(unif_cuts)) {
    lapply(cont, function(m) {
      if (is.null(m$cutpoints)) return(NULL)
      cuts <- to_unit_interval(m$cutpoints, m)
      if (length(cuts) == 1) rep(cuts, 2) else cuts
    })
  }
  graph_split <- vapply(cat, function(m) !is.null(m$edges), logical(1))
  list(unif_cuts = unname(unif_cuts),
       cutpoints_list = if (!is.null(cutpoints_list)) unname(cutpoints_list),
       cat_levels_list = if (length(cat)) unname(lapply(cat, function(m) seq_along(m$levels) - 1L)),
       edge_mat_list = if (any(graph_split)) unname(lapply(cat, function(m) {
         if (is.null(m$edges)) matrix(0, 0, 3) else m$edges
       })),
       graph_split = unname(graph_split))
}

# ---------------------------------------------------------------- covariates and response

# Means and standard deviations of the response and of the covariate columns (the intercept
# column keeps mean 0 and sd 1). Values so large that a standard deviation overflows would give
# coefficients of exactly 0 after standardisation, and values so close together that it
# underflows would give noise, so both are refused.
standardise <- function(y, X) {
  if (length(y) < 2) stop("The model needs at least two observations.", call. = FALSE)
  y_sd <- stats::sd(y)
  y_mean <- mean(y)
  if (!is.finite(y_sd) || !is.finite(y_mean)) {
    stop(sprintf(paste0("The response is too large to standardise (largest absolute value %g: ",
                        "its standard deviation overflows). Divide it by a power of ten and ",
                        "scale the results back."), max(abs(y))), call. = FALSE)
  }
  if (y_sd <= 0 && length(unique(y)) == 1) {
    stop("The response is constant (once the offset, if any, is subtracted).", call. = FALSE)
  }
  if (!(y_sd > tiny_spread)) {
    stop(sprintf(paste0("The response is too small to standardise (its values differ by at ",
                        "most %g: its standard deviation underflows). Multiply it by a power ",
                        "of ten and scale the results back."), diff(range(y))), call. = FALSE)
  }
  x_mean <- c(0, colMeans(X[, -1, drop = FALSE]))
  x_sd <- c(1, apply(X[, -1, drop = FALSE], 2, stats::sd))
  overflow <- which(!is.finite(x_sd) | !is.finite(x_mean))
  if (length(overflow)) {
    stop(sprintf(paste0("The covariate column %s is too large to standardise (its standard ",
                        "deviation overflows). Divide it by a power of ten."),
                 paste(colnames(X)[overflow], collapse = ", ")), call. = FALSE)
  }
  constant <- which(!(x_sd > 0) & apply(X, 2, function(x) length(unique(x)) == 1))
  if (length(constant)) {
    stop(sprintf(paste0("The covariate column %s is constant; the intercept is already part of ",
                        "the model."), paste(colnames(X)[constant], collapse = ", ")),
         call. = FALSE)
  }
  tiny <- which(!(x_sd > tiny_spread))
  if (length(tiny)) {
    stop(sprintf(paste0("The covariate column %s is too small to standardise (its standard ",
                        "deviation underflows). Multiply it by a power of ten."),
                 paste(colnames(X)[tiny], collapse = ", ")), call. = FALSE)
  }
  list(y_mean = y_mean, y_sd = y_sd, x_mean = unname(x_mean), x_sd = unname(x_sd))
}

# Below this standard deviation the squares behind it are subnormal numbers, which carry few
# significant digits, so the standardised values would be noise.
tiny_spread <- 1e-150

scale_covariates <- function(X, scaling) {
  Xs <- X
  for (k in seq_len(ncol(X))[-1]) Xs[, k] <- (X[, k] - scaling$x_mean[k]) / scaling$x_sd[k]
  unname(Xs)
}

# Subjects as 0-based indices in order of first appearance, and their observation counts.
encode_subjects <- function(subject) {
  codes <- match(subject, unique(subject)) - 1L
  list(subj_id = codes, ni = tabulate(codes + 1L))
}
