# The response families: a Gaussian response, a binary one with a probit link fitted through
# latent normal variables, and the logistic families (a binomial outcome under the logit link, a
# negative-binomial count under the log link) fitted through Polya-Gamma precisions. Each is an
# internal record of what differs between families, so that a new family adds a record rather
# than branches through the package:
#   name           the family's name in the fit object (the names of family_records)
#   chain_family   its name in the chain's settings (settings$errors$family)
#   glm_family     the stats family object, for family() and printing
#   error_scale    whether the model has an error scale sigma with its prior (and with it
#                  weights, a within-subject variance to check, negative within-subject
#                  correlations and prediction intervals)
#   response       the frame's response as the model's numbers and their labels, checked
#   check          the data's checks that concern the family (response, offset, weights)
#   scaling        the centre and scale of the response and covariates that the chain sees
#   chain_response the response as the chain takes it
#   latent_shift   the known part of a latent model's means per training row (NULL: none)
#   default_coef_sd  the prior sd of each coefficient function when coef_sd is not given
#   describe       the line that print() and summary() give the family (NULL: none)
#   latent_mean    the mean response from the linear predictor's draws at new rows, given each
#                  row's latent variance factor from its subject's training errors (or NULL)
#                  and the random effects' variance of unseen levels (or NULL)
#   log_lik        the pointwise log-likelihood of the training data, draws x observations
#   replicate_scale, new_responses  new responses at the training data: the scale of the
#                  centre they are drawn about ("response" or "link"), and the draw from that
#                  centre and unit-variance errors (correlated within subjects as the fit's are)
#   predict_new    new responses at new data from the draws `which`
#   pearson        response residuals divided by the square root of the variance function
#   deviance       deviance residuals as glm() gives them (NULL: not offered)
#   predictive     new responses from draws of the mean response (posterior-predictive
#                  intervals of a family without an error scale; NULL: none)
#   trials, chain_trials  binomial families: the trials from the response and weights (which
#                  then are not weights), and as the chain takes them
#   pp_check_type  the default plot of pp_check() (or a function of the fit giving it)
#   y_accepts, y_expected  the matrix interface's check of `y`, and its message

# `family` as quorle() takes it (a family object as for glm(), or a name) reduced to
# "gaussian", "probit", "logit" or "negbin".
resolve_family <- function(family) {
  if (is.function(family)) family <- family()
  if (inherits(family, "family")) {
    name <- family$family
    link <- family$link
  } else if (is.character(family) && length(family) == 1 && !is.na(family)) {
    name <- family
    link <- switch(family, gaussian = "identity", probit = "probit", binomial = "logit",
                   negbin = "log", NA_character_)
    if (is.na(link)) {
      stop(sprintf(paste0("`family = \"%s\"` is not a family QUORLE fits: give gaussian(), ",
                          "binomial(), binomial(link = \"probit\") or mgcv::nb(), or the names ",
                          "\"gaussian\", \"binomial\", \"probit\" and \"negbin\"."), family),
           call. = FALSE)
    }
    if (family == "probit") name <- "binomial"
  } else {
    stop(paste0("`family` must be gaussian(), binomial(), binomial(link = \"probit\") or ",
                "mgcv::nb() (or the names \"gaussian\", \"binomial\", \"probit\" and ",
                "\"negbin\")."), call. = FALSE)
  }
  if (identical(name, "gaussian") && identical(link, "identity")) return("gaussian")
  if (is.character(name) && grepl("^negative binomial", tolower(name)) ||
      identical(name, "negbin")) {
    if (!identical(link, "log") && !is.na(link)) {
      stop(sprintf("QUORLE fits the negative binomial with the log link, not the %s link.",
                   link), call. = FALSE)
    }
    return("negbin")
  }
  if (identical(name, "poisson")) {
    stop(paste0("QUORLE does not fit poisson() yet: use family = \"negbin\" (or mgcv::nb()), ",
                "whose learnt size grows large when the counts are not overdispersed, ",
                "approaching the Poisson model."), call. = FALSE)
  }
  if (identical(name, "binomial") && identical(link, "probit")) return("probit")
  if (identical(name, "binomial") && identical(link, "logit")) return("logit")
  if (identical(name, "binomial")) {
    stop(sprintf(paste0("QUORLE fits binomial outcomes with the logit or probit link, not the ",
                        "%s link: use family = binomial() or binomial(link = \"probit\")."),
                 link), call. = FALSE)
  }
  stop(sprintf(paste0("QUORLE fits the gaussian family (identity link), binomial() with ",
                      "the logit or probit link and the negative binomial (\"negbin\") with ",
                      "the log link, not %s(link = \"%s\")."), name, link),
       call. = FALSE)
}

family_records <- list(
  gaussian = list(
    name = "gaussian", chain_family = "gaussian", glm_family = function() stats::gaussian(),
    error_scale = TRUE,
    response = function(y) list(y = y, labels = NULL),
    check = function(y, offset, weights, frame) {
      warn_binary_gaussian(y)
      if (!is.null(weights)) validate_fit_weights(weights)
    },
    scaling = function(data) standardise(response_less_offset(data), data$X),
    chain_response = function(data, scaling) {
      (response_less_offset(data) - scaling$y_mean) / scaling$y_sd
    },
    latent_shift = function(data, scaling) NULL,
    # The response is standardised to sd 1; 0.5 was chosen by the accuracy study.
    default_coef_sd = function(p) 0.5,
    describe = function(errors, summary = FALSE) NULL,
    latent_mean = function(eta, var_factor, extra_var) eta,
    log_lik = function(object, y) gaussian_log_lik(object, y),
    replicate_scale = "response",
    new_responses = function(object, centre, errors, which) {
      sd <- draw_values(object$sigma, object)[which]
      w <- if (is.null(object$weights)) rep(1, ncol(centre)) else object$weights
      centre + sweep(errors * sd, 2, sqrt(w), "/")
    },
    predict_new = function(object, newdata, which, subject, weights) {
      out <- predict.quorle(object, newdata, interval = "prediction", draws = TRUE,
                            subject = subject, weights = weights)
      out[which, , drop = FALSE]
    },
    pearson = function(object, r) {
      if (is.null(object$weights)) r else r * sqrt(object$weights)
    },
    pp_check_type = "dens_overlay",
    y_accepts = function(y) is.numeric(y),
    y_expected = "`y` must be a numeric vector."),
  probit = list(
    name = "probit", chain_family = "probit",
    glm_family = function() stats::binomial(link = "probit"),
    error_scale = FALSE,
    response = function(y) {
      binary <- binary_response(y)
      check_both_classes(binary$y)
      binary
    },
    check = function(y, offset, weights, frame) {
      check_probit_offset(y, offset, frame)
      if (!is.null(weights)) {
        stop(paste0("`weights` are not used with a binary outcome: the Bernoulli likelihood ",
                    "has no error variance to scale. For outcomes observed several times at ",
                    "the same covariates and modifiers, give one row per trial."),
             call. = FALSE)
      }
    },
    scaling = function(data) binary_scaling(data$y, data$offset, data$X),
    # A binary outcome reaches the chain as it is; its centre and offset enter the latent mean.
    chain_response = function(data, scaling) data$y,
    latent_shift = function(data, scaling) {
      if (data$has_offset) data$offset + scaling$y_mean else rep(scaling$y_mean, data$n)
    },
    # With p coefficients, 1 / sqrt(p) on the probit scale: with standardised covariates the
    # linear predictor at a typical observation then has prior sd 1 about the centre, and
    # eta ~ N(0, 1) gives Phi(eta) a uniform prior on (0, 1), so the prior neither piles the
    # probabilities at 0 and 1 nor holds them near the overall rate.
    default_coef_sd = function(p) 1 / sqrt(p),
    describe = function(errors, summary = FALSE) {
      if (!summary) return("Binary outcome, probit link")
      paste0("Binary outcome, probit link: coefficients on the probit scale",
             if (errors != "independent") "; latent errors correlated within subjects")
    },
    # P(y = 1) = Phi(eta / sd) with the latent error's sd given the subject's latent errors
    # (1 for rows of subjects not seen in training), and averaged over the random effects of
    # levels not seen in training: Phi(eta / sqrt(1 + w' Sigma w)).
    latent_mean = function(eta, var_factor, extra_var) {
      if (!is.null(var_factor)) {
        eta[, var_factor$rows] <- eta[, var_factor$rows] / sqrt(var_factor$factor)
      }
      if (!is.null(extra_var)) eta <- eta / sqrt(1 + extra_var)
      stats::pnorm(eta)
    },
    log_lik = function(object, y) {
      eta <- mean_draws(object, NULL, "link", NULL)
      if (object$errors == "compound_symmetry") return(binary_subject_log_lik(object, eta, y))
      sign <- ifelse(y == 1, 1, -1)
      stats::pnorm(sweep(eta, 2, sign, "*"), log.p = TRUE)
    },
    replicate_scale = "link",
    new_responses = function(object, centre, errors, which) {
      matrix(as.numeric(centre + errors > 0), nrow(centre))
    },
    predict_new = function(object, newdata, which, subject, weights) {
      if (!is.null(weights)) {
        stop("`weights` apply to a Gaussian response, not to a binary outcome.", call. = FALSE)
      }
      p <- mean_draws(object, newdata, "response", subject)[which, , drop = FALSE]
      bernoulli_draws(p)
    },
    # As for glm(): the variance function of a Bernoulli outcome is p (1 - p).
    pearson = function(object, r) {
      p <- object$fitted.values
      r / sqrt(pmax(p * (1 - p), .Machine$double.eps))
    },
    pp_check_type = "bars",
    y_accepts = function(y) is.numeric(y) || is.logical(y) || is.factor(y) || is.character(y),
    y_expected = "`y` must be a vector of 0/1 numbers, a logical or a factor with two levels."),
  logit = list(
    name = "logit", chain_family = "logit",
    glm_family = function() stats::binomial(),
    error_scale = FALSE,
    # 0/1, logical or two-level factor rows, or cbind(successes, failures): the proportion of
    # successes, with the trials beside it (as glm() keeps y and its prior weights).
    response = function(y) binomial_response(y),
    check = function(y, offset, weights, frame) invisible(),
    trials = function(response, weights, frame) binomial_trials(response, weights, frame),
    scaling = function(data) {
      binary_scaling(data$y, data$offset, data$X, link = "logit", trials = data$trials)
    },
    # The chain takes the successes; its centre and offset enter the linear predictor.
    chain_response = function(data, scaling) data$y * trials_of(data),
    chain_trials = function(data) data$trials,
    latent_shift = function(data, scaling) {
      if (data$has_offset) data$offset + scaling$y_mean else rep(scaling$y_mean, data$n)
    },
    # With p coefficients, sqrt(2 / p) on the log-odds scale: with standardised covariates the
    # linear predictor at a typical observation then has prior sd sqrt(2) about the centre. The
    # logit-normal law of plogis(eta) is unimodal for a variance below 2 and piles towards 0
    # and 1 above it, so sqrt(2) is the widest prior that keeps the probabilities' prior off the
    # boundaries (its density is flat around the centre), as the probit's sd 1 does on its scale.
    default_coef_sd = function(p) sqrt(2 / p),
    describe = function(errors, summary = FALSE) {
      if (!summary) return("Binomial outcome, logit link")
      paste0("Binomial outcome, logit link: coefficients on the log-odds scale ",
             "(exp() of a coefficient is an odds ratio)")
    },
    # Independent errors only: no subject's latent errors to condition on; the random effects'
    # variance of unseen levels does not arise either.
    latent_mean = function(eta, var_factor, extra_var) stats::plogis(eta),
    log_lik = function(object, y) {
      eta <- mean_draws(object, NULL, "link", NULL)
      n <- trials_of(object)
      p <- stats::plogis(eta)
      matrix(stats::dbinom(rep(round(y * n), each = nrow(p)), rep(n, each = nrow(p)), p,
                           log = TRUE), nrow(p))
    },
    replicate_scale = "response",
    new_responses = function(object, centre, errors, which) {
      binomial_draws(centre, trials_of(object))
    },
    predict_new = function(object, newdata, which, subject, weights) {
      p <- mean_draws(object, newdata, "response", subject)[which, , drop = FALSE]
      n <- if (is.null(weights)) rep(1, ncol(p)) else validate_trials(weights, ncol(p))
      binomial_draws(p, n)
    },
    # As for glm(): the variance function of a binomial proportion is p (1 - p) / trials.
    pearson = function(object, r) {
      p <- object$fitted.values
      r * sqrt(trials_of(object)) / sqrt(pmax(p * (1 - p), .Machine$double.eps))
    },
    deviance = function(object, y, mu) binomial_deviance_residuals(y, mu, trials_of(object)),
    predictive = function(object, p, trials) binomial_draws(p, trials),
    # Proportions of several trials are not whole numbers, which bayesplot's bars refuse.
    pp_check_type = function(object) if (is.null(object$trials)) "bars" else "dens_overlay",
    y_accepts = function(y) is.numeric(y) || is.logical(y) || is.factor(y) || is.character(y),
    y_expected = "`y` must be a vector of 0/1 numbers, a logical or a factor with two levels."),
  negbin = list(
    name = "negbin", chain_family = "negbin",
    glm_family = function() negbin_family(),
    error_scale = FALSE,
    response = function(y) {
      check_count_response(y)
      list(y = as.numeric(y), labels = NULL)
    },
    check = function(y, offset, weights, frame) {
      if (!is.null(weights)) {
        stop(paste0("`weights` are not used with counts: the negative binomial has no error ",
                    "variance to scale; give exposures as an offset, such as offset(log(time))."),
             call. = FALSE)
      }
    },
    scaling = function(data) count_scaling(data$y, data$offset, data$X),
    chain_response = function(data, scaling) data$y,
    latent_shift = function(data, scaling) {
      if (data$has_offset) data$offset + scaling$y_mean else rep(scaling$y_mean, data$n)
    },
    # With p coefficients, 1 / sqrt(p) on the log scale: the log mean at a typical observation
    # then has prior sd 1 about the centre, which puts the mean within a factor e^2 (7.4) of
    # the overall rate with probability 0.95: neither held at the overall rate nor spread over
    # orders of magnitude, which a count model's means rarely span within one data set.
    default_coef_sd = function(p) 1 / sqrt(p),
    describe = function(errors, summary = FALSE) {
      if (!summary) return("Count outcome, negative binomial (log link), size learnt")
      paste0("Count outcome, negative binomial (log link): coefficients on the log scale ",
             "(exp() of a coefficient is a rate ratio); size learnt (fit$size)")
    },
    latent_mean = function(eta, var_factor, extra_var) exp(eta),
    log_lik = function(object, y) {
      mu <- mean_draws(object, NULL, "response", NULL)
      size <- draw_values(object$size, object)
      matrix(stats::dnbinom(rep(y, each = nrow(mu)), size = size, mu = mu, log = TRUE),
             nrow(mu))
    },
    replicate_scale = "response",
    new_responses = function(object, centre, errors, which) {
      size <- draw_values(object$size, object)[which]
      matrix(stats::rnbinom(length(centre), size = size, mu = centre), nrow(centre))
    },
    predict_new = function(object, newdata, which, subject, weights) {
      if (!is.null(weights)) stop("`weights` are not used with counts.", call. = FALSE)
      mu <- mean_draws(object, newdata, "response", subject)[which, , drop = FALSE]
      size <- draw_values(object$size, object)[which]
      out <- matrix(stats::rnbinom(length(mu), size = size, mu = mu), nrow(mu))
      dimnames(out) <- dimnames(mu)
      out
    },
    # As for glm.nb(): the variance function mu + mu^2 / theta, at the posterior mean size.
    pearson = function(object, r) {
      mu <- object$fitted.values
      theta <- mean(draw_values(object$size, object))
      r / sqrt(mu + mu^2 / theta)
    },
    deviance = function(object, y, mu) {
      theta <- mean(draw_values(object$size, object))
      term <- ifelse(y > 0, y * log(y / mu), 0)
      d <- 2 * (term - (y + theta) * log((y + theta) / (mu + theta)))
      sign(y - mu) * sqrt(pmax(d, 0))
    },
    predictive = function(object, mu, w) {
      size <- draw_values(object$size, object)
      out <- matrix(stats::rnbinom(length(mu), size = size, mu = mu), nrow(mu))
      dimnames(out) <- dimnames(mu)
      out
    },
    pp_check_type = "bars",
    y_accepts = function(y) is.numeric(y),
    y_expected = "`y` must be a vector of counts (whole numbers of at least 0)."))

# The family object of a negative-binomial fit: MASS's, whose size the fit learns (printed as
# NA, as mgcv's nb() leaves theta to be estimated).
negbin_family <- function() {
  if (requireNamespace("MASS", quietly = TRUE)) return(MASS::negative.binomial(NA))
  structure(list(family = "Negative Binomial(NA)", link = "log"), class = "family")
}

# Counts as whole numbers of at least 0, the rows that are not named; not all zero.
check_count_response <- function(y) {
  if (!is.numeric(y) || !is.null(dim(y))) {
    stop("A count response must be a numeric vector of whole numbers of at least 0.",
         call. = FALSE)
  }
  if (any(!is.finite(y))) stop("The response has infinite values.", call. = FALSE)
  bad <- which(y < 0 | y != round(y))
  if (length(bad)) {
    stop(sprintf("A count response must be whole numbers of at least 0, but %s %s not.",
                 show_rows(bad), if (length(bad) > 1) "are" else "is"), call. = FALSE)
  }
  if (all(y == 0)) {
    stop("The count response is 0 for every observation: a model of the rate needs counts.",
         call. = FALSE)
  }
  invisible()
}

# The chain's scales for counts: the log scale is not standardised; its centre is the log of
# the mean count less the median offset (the median, as for the binary families, so that one
# far-out exposure does not carry the others), and the covariates are standardised.
count_scaling <- function(y, offset, X) {
  scaling <- standardise(y, X)
  scaling$y_mean <- log(mean(y)) - if (is.null(offset)) 0 else stats::median(offset)
  scaling$y_sd <- 1
  scaling$probit <- TRUE
  scaling
}

# The trials of a binomial data set or fit (NULL: one per row).
trials_of <- function(data) if (is.null(data$trials)) rep(1, data$n) else data$trials

# A binomial response: 0/1, logical or a two-level factor (one trial per row), a two-column
# matrix cbind(successes, failures), or proportions (with the trials as `weights`, see
# binomial_trials()). The proportion of successes is kept as the response; a matrix's trials
# come along.
binomial_response <- function(y) {
  if (is.numeric(y) && length(dim(y)) == 2 && ncol(y) == 2) {
    if (any(!is.finite(y))) stop("The response has missing or infinite counts.", call. = FALSE)
    check_counts(y[, 1], "successes")
    check_counts(y[, 2], "failures")
    trials <- y[, 1] + y[, 2]
    if (any(trials == 0)) {
      stop(sprintf(paste0("Every row needs at least one trial, but successes + failures is 0 ",
                          "in %s."), show_rows(which(trials == 0))), call. = FALSE)
    }
    prop <- as.numeric(y[, 1] / trials)
    check_binomial_classes(prop, trials)
    return(list(y = prop, labels = NULL, trials = as.numeric(trials), counts = TRUE))
  }
  if (is.numeric(y) && is.null(dim(y)) && any(y != 0 & y != 1, na.rm = TRUE)) {
    if (any(!is.finite(y))) stop("The response has infinite values.", call. = FALSE)
    if (any(y < 0 | y > 1)) {
      bad <- which(y < 0 | y > 1)
      stop(sprintf(paste0("A binomial response must be 0/1, proportions between 0 and 1 (with ",
                          "the trials as `weights`) or cbind(successes, failures), but %s ",
                          "%s outside [0, 1]."), show_rows(bad),
                   if (length(bad) > 1) "are" else "is"), call. = FALSE)
    }
    return(list(y = as.numeric(y), labels = NULL, trials = NULL, proportions = TRUE))
  }
  binary <- binary_response(y)
  check_both_classes(binary$y)
  binary
}

# The trials of a binomial response: a matrix's own, or `weights` with proportions (whole
# numbers of successes, as glm() warns when they are not); weights with 0/1 rows are trials too.
binomial_trials <- function(response, weights, frame) {
  if (isTRUE(response$counts)) {
    if (!is.null(weights)) {
      stop(paste0("`weights` are not used with a response cbind(successes, failures), which ",
                  "gives the trials itself."), call. = FALSE)
    }
    return(list(y = response$y, trials = response$trials))
  }
  if (is.null(weights)) {
    if (isTRUE(response$proportions)) {
      stop(paste0("A response of proportions needs the number of trials of each row as ",
                  "`weights` (or give cbind(successes, failures))."), call. = FALSE)
    }
    return(list(y = response$y, trials = NULL))
  }
  trials <- validate_trials(weights, length(response$y))
  successes <- response$y * trials
  off <- which(abs(successes - round(successes)) > 1e-7 * pmax(1, trials))
  if (length(off)) {
    stop(sprintf(paste0("With `weights` as the trials, proportion times trials must be a ",
                        "whole number of successes, but it is not in %s."), show_rows(off)),
         call. = FALSE)
  }
  prop <- round(successes) / trials
  check_binomial_classes(prop, trials)
  list(y = prop, trials = trials)
}

# Trials as whole numbers of at least 1, one per row.
validate_trials <- function(w, n) {
  if (!is.numeric(w) || length(w) != n || any(!is.finite(w))) {
    stop(sprintf("The trials (`weights`) must be %d finite numbers.", n), call. = FALSE)
  }
  bad <- which(w < 1 | w != round(w))
  if (length(bad)) {
    stop(sprintf("The trials (`weights`) must be whole numbers of at least 1, but %s %s not.",
                 show_rows(bad), if (length(bad) > 1) "are" else "is"), call. = FALSE)
  }
  if (any(w > .Machine$integer.max)) stop("The trials (`weights`) are too large.", call. = FALSE)
  as.numeric(w)
}

check_counts <- function(v, what) {
  bad <- which(v < 0 | v != round(v))
  if (length(bad)) {
    stop(sprintf("The %s must be whole numbers of at least 0, but %s %s not.", what,
                 show_rows(bad), if (length(bad) > 1) "are" else "is"), call. = FALSE)
  }
}

show_rows <- function(rows) {
  shown <- utils::head(rows, 5)
  paste0(if (length(rows) > 1) "rows " else "row ", paste(shown, collapse = ", "),
         if (length(rows) > length(shown)) sprintf(" and %d more", length(rows) - length(shown)))
}

# All successes or all failures leave the log-odds' centre infinite.
check_binomial_classes <- function(prop, trials) {
  if (all(prop == 0) || all(prop == 1)) {
    stop(sprintf(paste0("Every trial is a %s: a model of the probability needs both ",
                        "outcomes in the data."), if (prop[1] == 1) "success" else "failure"),
         call. = FALSE)
  }
}

binomial_draws <- function(p, trials) {
  n <- rep(trials, each = nrow(p))
  out <- matrix(stats::rbinom(length(p), n, p) / n, nrow(p), ncol(p))
  dimnames(out) <- dimnames(p)
  out
}

# glm()'s deviance residuals of a binomial proportion y with mean mu and n trials.
binomial_deviance_residuals <- function(y, mu, n) {
  term <- function(a, b) ifelse(a > 0, a * log(a / b), 0)
  d <- 2 * n * (term(y, mu) + term(1 - y, 1 - mu))
  sign(y - mu) * sqrt(pmax(d, 0))
}

# The record of a family by its name (as resolve_family() gives it and fits store it).
family_record <- function(family) family_records[[family]]

# The family object of a fit, for family() and for printing.
family_object <- function(family) family_record(family)$glm_family()

# A binary response as 0/1 numbers: 0/1 numbers, a logical, or a factor (or character) with two
# values, whose second level (in sorted order for characters) counts as 1, as for glm().
binary_response <- function(y) {
  if (is.character(y)) y <- factor(y)
  if (is.factor(y)) {
    present <- levels(droplevels(y))
    if (length(present) > 2) {
      stop(sprintf(paste0("A binary response needs two values, but the response has %d: ",
                          "%s."), length(present), show_values(present)), call. = FALSE)
    }
    labels <- levels(y)
    if (length(labels) > 2) labels <- present
    if (length(labels) < 2) labels <- c(labels, "(absent)")[1:2]
    return(list(y = as.numeric(as.character(y) == labels[2]), labels = labels))
  }
  if (is.logical(y)) return(list(y = as.numeric(y), labels = c("FALSE", "TRUE")))
  if (!is.numeric(y) || !is.null(dim(y))) {
    counts <- is.numeric(y) && length(dim(y)) == 2 && ncol(y) == 2
    stop(paste0("A binary response must be 0/1 numbers, a logical, or a factor with two ",
                "levels", if (counts) {
                  paste0(", not a matrix of counts such as cbind(successes, failures), which ",
                         "this model does not take: give one row per trial with a 0/1 response")
                }, "."), call. = FALSE)
  }
  values <- sort(unique(y))
  if (!all(values %in% c(0, 1))) {
    stop(sprintf(paste0("A binary response must be 0 or 1 (or a logical, or a factor with two ",
                        "levels), but the response has the values %s."),
                 show_values(values)), call. = FALSE)
  }
  list(y = as.numeric(y), labels = c("0", "1"))
}

show_values <- function(values) {
  shown <- utils::head(values, 6)
  paste0(paste(format(shown, trim = TRUE), collapse = ", "), if (length(values) > 6) ", ...")
}

# One class only says nothing about how the probability varies; the latent centre would be
# infinite.
check_both_classes <- function(y) {
  if (all(y == y[1])) {
    stop(sprintf(paste0("The binary response is %d for every observation: a model of the ",
                        "probability needs both outcomes in the data."), y[1]), call. = FALSE)
  }
  invisible()
}

# A Gaussian model of a 0/1 response is legitimate (a linear probability model) but rarely
# what was meant.
warn_binary_gaussian <- function(y) {
  if (length(y) > 2 && all(y %in% c(0, 1)) && any(y == 0) && any(y == 1)) {
    warning(paste0("The response only takes the values 0 and 1 and is modelled as Gaussian; ",
                   "for a binary outcome use family = binomial() (or binomial(link = ",
                   "\"probit\"))."),
            call. = FALSE)
  }
  invisible()
}

# An offset under which a row's observed outcome has probability 0 in double precision (y = 1
# with pnorm(offset) == 0, or y = 0 with pnorm(-offset) == 0) is no model of that row: its
# likelihood is 0 whatever the coefficients, and its latent value would have to travel as far
# as the offset. Refused with the rows named by the frame's row names.
check_probit_offset <- function(y, offset, frame) {
  if (is.null(offset)) return(invisible())
  bad <- which(stats::pnorm(ifelse(y == 1, offset, -offset)) == 0)
  if (length(bad) == 0) return(invisible())
  rows <- row.names(frame)[bad]
  shown <- utils::head(rows, 5)
  stop(sprintf(paste0("The offset gives the observed outcome a probability of 0 on the probit ",
                      "scale (y = 1 with pnorm(offset) = 0, or y = 0 with pnorm(-offset) = 0) in ",
                      "%d row%s: %s%s. Check the offset's scale (it is added to the probit of ",
                      "the probability) or leave out these rows."),
               length(bad), if (length(bad) > 1) "s" else "", paste(shown, collapse = ", "),
               if (length(rows) > length(shown)) {
                 sprintf(", and %d more", length(rows) - length(shown))
               } else ""), call. = FALSE)
}

# The chain's scales for a binary response: the latent scale is fixed (error sd 1), so the
# response is not standardised; its centre is set by latent_centre(), so that the trees start
# near the overall rate, as the Gaussian response is centred at its mean. The covariates are
# standardised as for a Gaussian response.
binary_scaling <- function(y, offset, X, link = "probit", trials = NULL) {
  scaling <- standardise(y, X)
  scaling$y_mean <- if (link == "probit") latent_centre(y, offset) else {
    logit_centre(y, offset, trials)
  }
  scaling$y_sd <- 1
  scaling$probit <- TRUE
  scaling
}

# The probit of the share of ones less the median offset, both over the rows whose outcome the
# offset leaves open (pnorm(-abs(offset)) > 0; the others, which check_probit_offset() has let
# through, have the outcome their offset makes certain and say nothing about the rate of the
# rest). The median, not the mean: every row's latent mean holds the centre, so with the mean
# one row's far-out offset carried every other row as far out on the latent scale (an offset
# of -1e200 among 200 put the others' latent means near 5e197, and the chain failed). No single
# row moves the median far, and with equal offsets it is the mean. Where the open rows have one
# outcome only, their share is taken half a row from it, as for an empirical logit.
latent_centre <- function(y, offset) {
  if (is.null(offset)) return(stats::qnorm(mean(y)))
  open <- stats::pnorm(-abs(offset)) > 0
  if (!any(open)) return(stats::qnorm(mean(y)))
  m <- sum(open)
  share <- min(max(mean(y[open]), 0.5 / m), 1 - 0.5 / m)
  stats::qnorm(share) - stats::median(offset[open])
}

# The log-odds of the share of successes less the median offset, with the share taken half a
# trial from 0 and 1 (an empirical logit), as latent_centre() does for the probit.
logit_centre <- function(y, offset, trials) {
  n <- if (is.null(trials)) rep(1, length(y)) else trials
  total <- sum(n)
  share <- min(max(sum(y * n) / total, 0.5 / total), 1 - 0.5 / total)
  stats::qlogis(share) - if (is.null(offset)) 0 else stats::median(offset)
}

#' @rdname quorle-methods
#' @importFrom stats family
#' @export
family.quorle <- function(object, ...) family_object(fit_family(object))

# The family of a fit; fits made before binary outcomes were Gaussian.
fit_family <- function(object) if (is.null(object$family)) "gaussian" else object$family

fit_family_record <- function(object) family_record(fit_family(object))
