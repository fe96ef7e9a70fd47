#' MCMC settings for a QUORLE fit
#'
#' @section What a fit keeps:
#' A fit keeps, per observation, the posterior mean and standard deviation of every coefficient
#' and of the fit; per kept draw, sigma (and rho), each coefficient's average over the data and
#' the fitted values at a few monitored rows; and the sampled trees in a compact table. Its size
#' grows with the number of trees and kept draws, not with the number of observations times the
#' draws. Everything that needs draws at particular points (credible and prediction intervals,
#' [plot.quorle()] curves, coefficient draws) is computed from the trees when asked for.
#' `keep_draws = TRUE` also keeps every draw of every coefficient and fit at every training
#' (and test) observation, `n_draws * n * (p + 1)` numbers: faster repeated access, at a cost
#' in memory that grows quickly (at 20,000 observations, 1,000 draws and three coefficients,
#' 640 MB).
#'
#' @section Convergence:
#' At the end of a fit, rank-normalised split R-hat and bulk and tail effective sample sizes
#' (ESS; Vehtari et al. 2021, computed with the posterior package) are computed over the chains
#' for what the summary and the plots report: sigma, rho, each coefficient's average over the
#' data, the random effects' standard deviations and correlations, each coefficient function
#' and the fitted value at five monitored training rows, and the fitted values and coefficients
#' at the three rows whose fits the chains disagree on most. The monitored rows represent the
#' range of the data: the least-squares fit of the response on the covariates (without
#' modifiers) is computed, and the rows whose fitted values lie nearest to its 10%, 30%, 50%,
#' 70% and 90% quantiles are monitored. The hardest rows are those with the largest ratio of
#' pooled to within-chain posterior variance of their fits, found from what every chain keeps
#' for every row. (The coefficient functions are diagnosed only in fits that keep their trees
#' or draws.)
#'
#' Two levels judge each quantity. The reporting level is Vehtari et al.'s: R-hat at most 1.01
#' and bulk and tail ESS at least 100 per chain; the summary lists every quantity short of it.
#' The fit warns when a quantity is past a softer level, R-hat above 1.05 (the pooled variance
#' 10% above the within-chain one: chains that visibly disagree) or an ESS below 100 over all
#' chains (the Monte Carlo error of a mean above a tenth of a posterior standard deviation),
#' naming the quantities worst first with their figures. The learnt coefficient scales are
#' shown but not judged. A single chain is judged by split R-hat within it (its two halves),
#' but agreement between chains is then not checked, and the summary says so instead of
#' reporting convergence. `summary(fit)$convergence` has the full table, and
#' [as_draws.quorle] gives the draws to the posterior and bayesplot packages.
#'
#' @section Defaults:
#' Each default was chosen by a measurement (the other settings at their defaults); the studies
#' are in the source repository under `bench/`, and `bench/README.md` lists them with their
#' questions and answers.
#' - `n_trees = 50`: fewer trees lost accuracy from 2,000 observations on, more trees cost time
#'   and gained none (the accuracy study, `bench/accuracy/`).
#' - `n_burn = 1000`, `n_draws = 1000`: shorter chains lost accuracy on smooth coefficients,
#'   longer ones gained little for twice the time (`bench/accuracy/`).
#' - Four chains ([quorle()]'s `chains = 4`): a single chain can look converged within
#'   itself (split R-hat) while chains started apart disagree; on `MASS::Boston`, for one, the
#'   trees' shapes change slowly. Under the default sequential [future::plan()] they run one
#'   after another (four times one chain's time); under a parallel plan (`multisession`,
#'   `multicore`) at once, with the same results (`bench/studies/2027-01-03-mixing/`).
#' - `moves = c(grow = 0.5, prune = 0.5, change = 0, swap = 0)`, `warm_start = 0` and
#'   `ensemble_every = 0`: change and swap moves, the warm start and the joint ensemble redraw
#'   did not pay for their cost per CPU second over 4 chains (change and swap gained on one data
#'   set of four and lost on the others; `bench/studies/2027-01-03-mixing/`).
#' - `scale_moves` both on: they mix the learnt coefficient scales better at about a tenth more
#'   CPU time (the same study).
#' - `subject_terms` on where it applies: the same effective sample sizes of sigma and rho as
#'   the integrated chain at a fraction of its CPU time (`bench/studies/2027-01-03-cs-terms/`).
#' - No parallel tempering: tempered replicas gained nothing that parallel chains do not give at
#'   the same cost, and they hide the chains' disagreement from the convergence check (the
#'   mixing study). Run several chains instead.
#'
#' When the chains must agree more than the coefficient functions must be sharp, `n_trees =
#' 200` with `quorle_prior(learn_coef_sd = FALSE)` mixes far better at about four times the CPU
#' time, at some cost in accuracy (the mixing study and [quorle_prior()]).
#'
#' @references
#' Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and Bürkner, P.-C. (2021).
#' Rank-normalization, folding, and localization: an improved R-hat for assessing convergence
#' of MCMC. *Bayesian Analysis*, 16(2), 667--718.
#'
#' Gelman, A., Roberts, G. O. and Gilks, W. R. (1996). Efficient Metropolis jumping rules.
#' *Bayesian Statistics 5*, 599--607.
#'
#' @param n_trees Number of trees in each coefficient's ensemble, at most 10,000 (every tree is
#'   updated at every iteration, and each takes memory for the whole fit).
#' @param n_draws Number of posterior draws kept per chain.
#' @param n_burn Number of warm-up iterations discarded before the first kept draw.
#' @param thin Number of iterations between kept draws.
#' @param keep_draws Also keep every draw of the coefficients and fits at every training (and
#'   test) observation (see the section What a fit keeps). Not needed for any method.
#' @param keep_trees Keep the sampled trees, which `predict()` at new data, `plot()` curves and
#'   intervals at the training data need.
#' @param progress Show a progress bar with the time remaining (through the progressr package;
#'   shown only for fits that take more than a few seconds). Handlers set with
#'   [progressr::handlers()] are used when set; otherwise a bar from the progress package, when
#'   it is installed. Chains run by future workers report to the same bar.
#' @param convergence_warning Warn at the end of the fit when the chains show signs of not
#'   having converged (see the section Convergence).
#' @param verbose Deprecated: `TRUE` shows the progress bar, as `progress = TRUE` does.
#' @param print_every Deprecated and unused: the progress bar is updated a few times a second.
#' @param rho_update How the error parameters of compound-symmetry fits are redrawn after each
#'   sweep over the trees. `"joint"` (the default) takes `rho_steps` random-walk steps for the
#'   correlation rho on the logit scale with sigma integrated out, then draws sigma given rho:
#'   sigma and rho are strongly correlated a posteriori (only the within-subject variance
#'   `sigma^2 (1 - rho)` is tightly determined), and updating rho with sigma held fixed moves
#'   them along that ridge very slowly. `"conditional"` draws sigma given rho and then rho given
#'   sigma.
#' @param rho_steps Random-walk steps for rho per iteration, from 1 to 1,000 (each step passes
#'   over every subject).
#' @param rho_step Standard deviation of the random walk on the logit scale, or `NULL` (the
#'   default) to tune it during warm-up towards an acceptance rate of 0.44, the usual optimum
#'   for a one-dimensional random walk. The step is then kept fixed for every kept draw, and
#'   the fit reports it with the acceptance rate (`fit$rho_tuning`). `rho_update =
#'   "conditional"`, `rho_steps = 1` and `rho_step = 0.1` give the package's earlier update (one
#'   step of fixed size 0.1 with sigma held fixed), which mixes much more slowly.
#' @param moves Probabilities of the moves that propose a new shape for a tree of several nodes
#'   (a single leaf always grows): `grow` (split a leaf), `prune` (collapse two sibling
#'   leaves), `change` (redraw the rule of an interior node, rerouting the observations below
#'   it) and `swap` (exchange the rules of a node and its parent). A named vector with these
#'   four names, or unnamed in that order; it is normalised to sum to 1, and grow and prune
#'   must be positive. Change and swap are not available with `random_combinations` or
#'   level graphs.
#' @param warm_start Number of grow-from-root sweeps before the chain: each tree is regrown
#'   from its root, every split drawn in proportion to its prior probability times the
#'   likelihood of the data it separates (the leaf values integrated out), and sigma redrawn
#'   after each tree, so that the chain starts near a mode of the posterior rather than from
#'   single leaves. Each chain draws its own warm start. `0` starts from single leaves.
#' @param ensemble_every Every this many iterations, after the sweep over a coefficient's trees,
#'   all leaf values of its ensemble are redrawn jointly given the trees' shapes, and a learnt
#'   coefficient scale (`learn_coef_sd` in [quorle_prior()]) takes random-walk steps with the
#'   leaf values integrated out. The tree-by-tree updates move the leaf values of overlapping
#'   trees, and a scale that every leaf value informs, only slowly; this joint step costs one
#'   dense factorisation per step of a matrix with one row per leaf of the ensemble. `0`
#'   never. Independent errors only (compound-symmetry fits ignore it).
#' @param scale_moves With learnt coefficient scales (`learn_coef_sd` in [quorle_prior()]), the
#'   moves that help each scale mix, besides its draw given its leaf values after the sweep over
#'   its trees (a character vector, possibly empty). `"shares"`: that draw integrates out how
#'   the function's level is shared among the trees (adding a constant to every leaf of one tree
#'   and taking it from another leaves the function unchanged), and then redraws the shares; the
#'   tree-by-tree updates move those shares, on which the scale depends, only slowly.
#'   `"interweave"`: a second draw of the scale given the data with the leaf values held
#'   standardised, which rescales the whole coefficient function (ancillarity-sufficiency
#'   interweaving; Yu and Meng, 2011); it costs one pass over the data per coefficient.
#' @param level_proposal How a split of a categorical modifier's levels is proposed.
#'   `"random"` sends each level left or right at random. `"informed"` orders the node's levels
#'   by the current evidence for the coefficient being updated (each level's weighted
#'   least-squares value of the partial residual, shrunk towards the leaf prior's mean) and
#'   proposes a cut of that order, which for a factor with hundreds of levels whose effects
#'   fall into groups finds the groups where random level sets almost never do; a share
#'   `level_mix` of the proposals stays random, so that every split remains reachable. Both
#'   leave the same posterior invariant (the acceptance ratios carry the proposal's
#'   probabilities). Level graphs and ordered factors keep their own splits.
#' @param level_mix With `level_proposal = "informed"`, the share of proposed level splits
#'   drawn at random, in (0, 1].
#' @param subject_terms Compound-symmetry fits: how the trees see the correlated errors. `TRUE`
#'   keeps each subject's shared error term (for rho >= 0 the errors of a subject are one
#'   shared `N(0, sigma^2 rho)` term plus independent `N(0, sigma^2 (1 - rho))` ones) as part
#'   of the chain's state, redrawn after sigma and rho at every iteration, so that the trees
#'   are updated as under independent errors given the terms; exact moves trade the terms with
#'   the intercept's level and with the values of its trees' leaves that hold whole subjects
#'   (leaves reached through splits on subject-level modifiers). The same model and priors, a
#'   different chain, at close to the cost of independent errors and, on the data sets
#'   measured, with the same effective sample sizes of sigma and rho. `FALSE` updates every
#'   tree with the subjects' correlation in its leaf posterior (the terms integrated out), the
#'   package's earlier chain, which costs several times as much per iteration. `NULL` (the
#'   default) takes `TRUE` where it applies: every fit without `negative_rho` in
#'   [quorle_prior()], Gaussian or binary (for a binary outcome the terms are part of the
#'   latent errors, and each latent value is then redrawn given its subject's term); a negative
#'   correlation has no shared term and keeps the integrated form, and `TRUE` there is an
#'   error.
#' @param threads Threads for each chain's passes over the observations, a number (used as
#'   given) or `"auto"`. The draws are the same, bit for bit, for any number of threads: the
#'   observations are cut into blocks of 16,384 rows whatever `threads` is, and the blocks'
#'   sums are added in a fixed order. A fit with fewer rows than two blocks runs on one thread.
#'   Extra threads pay only on cores that are otherwise idle (on a machine busy with other
#'   work they made iterations slower), hence the default of 1; run several chains in
#'   parallel first. `"auto"` takes the cores this R process may use
#'   ([future::availableCores()], which gives 1 inside a future worker, so that chains run in
#'   parallel take one thread each) up to 4, and no more than the environment variable
#'   `OMP_THREAD_LIMIT` or the option `Ncpus` allow when they are set.
#' @return A list of class `quorle_control`.
#' @seealso [quorle()], [quorle_prior()]
#' @examples
#' quorle_control(n_trees = 20, n_draws = 500, n_burn = 500)
#' @export
quorle_control <- function(n_trees = 50, n_draws = 1000, n_burn = 1000, thin = 1,
                           keep_draws = FALSE, keep_trees = TRUE, progress = interactive(),
                           convergence_warning = TRUE, verbose = FALSE, print_every = 100,
                           rho_update = c("joint", "conditional"), rho_steps = 5,
                           rho_step = NULL,
                           moves = c(grow = 0.5, prune = 0.5, change = 0, swap = 0),
                           warm_start = 0, ensemble_every = 0,
                           scale_moves = c("shares", "interweave"),
                           level_proposal = c("random", "informed"), level_mix = 0.5,
                           subject_terms = NULL, threads = 1) {
  verbose <- validate_flag(verbose, "verbose")
  if (!is.null(rho_step)) {
    rho_step <- validate_number(rho_step, "rho_step", 0, 10, lower_open = TRUE)
  }
  control <- structure(list(n_trees = validate_repeat_count(n_trees, "n_trees", 1e4,
                                                            "trees in each ensemble"),
                            n_draws = validate_count(n_draws, "n_draws"),
                            n_burn = validate_count(n_burn, "n_burn", min = 0),
                            thin = validate_count(thin, "thin"),
                            keep_draws = validate_flag(keep_draws, "keep_draws"),
                            keep_trees = validate_flag(keep_trees, "keep_trees"),
                            progress = validate_flag(progress, "progress") || verbose,
                            convergence_warning = validate_flag(convergence_warning,
                                                                "convergence_warning"),
                            verbose = verbose,
                            print_every = validate_count(print_every, "print_every"),
                            rho_update = validate_choice(rho_update, c("joint", "conditional"),
                                                         "rho_update"),
                            rho_steps = validate_repeat_count(rho_steps, "rho_steps", 1000,
                                                              "random-walk steps per iteration"),
                            rho_step = rho_step,
                            moves = validate_moves(moves),
                            warm_start = validate_count(warm_start, "warm_start", min = 0),
                            ensemble_every = validate_count(ensemble_every, "ensemble_every",
                                                            min = 0),
                            scale_moves = validate_scale_moves(scale_moves),
                            level_proposal = validate_choice(level_proposal,
                                                             c("random", "informed"),
                                                             "level_proposal"),
                            level_mix = validate_number(level_mix, "level_mix", 0, 1,
                                                        lower_open = TRUE),
                            subject_terms = if (!is.null(subject_terms)) {
                              validate_flag(subject_terms, "subject_terms")
                            }),
                       class = "quorle_control")
  # Left out at its default, so that a control made without it is the one made before it
  # existed.
  threads <- validate_threads(threads)
  if (!identical(threads, 1L)) control$threads <- threads
  if (control$warm_start > 1000) {
    stop("`warm_start` must be at most 1000 sweeps.", call. = FALSE)
  }
  iterations <- total_iterations(control)
  if (iterations > .Machine$integer.max) {
    stop(sprintf(paste0("The chain would run n_burn + (n_draws - 1) * thin + 1 = %.4g ",
                        "iterations, more than the largest count R can hold (%d). Reduce ",
                        "`thin`, `n_burn` or `n_draws`."), iterations, .Machine$integer.max),
         call. = FALSE)
  }
  control
}

validate_threads <- function(threads) {
  if (identical(threads, "auto")) return(threads)
  if (!is.numeric(threads)) stop("`threads` must be a whole number or \"auto\".", call. = FALSE)
  threads <- validate_count(threads, "threads")
  if (threads > max_threads) {
    stop(sprintf("`threads` must be at most %d.", max_threads), call. = FALSE)
  }
  threads
}

max_threads <- 1024L

# The threads = "auto" of a chain, found in the process that runs it, capped at 4 (see
# bench/studies/2027-01-05-threads).
default_threads <- function() {
  caps <- c(4L, future::availableCores())
  limit <- suppressWarnings(as.integer(Sys.getenv("OMP_THREAD_LIMIT", "")))
  if (!is.na(limit) && limit >= 1) caps <- c(caps, limit)
  ncpus <- getOption("Ncpus")
  if (is.numeric(ncpus) && length(ncpus) == 1 && !is.na(ncpus) && ncpus >= 1) {
    caps <- c(caps, ncpus)
  }
  max(1L, as.integer(min(caps)))
}

# A count of work repeated at every iteration, bounded where more could not help but could
# run for hours or exhaust the memory before the first iteration ends: 10^7 trees took 13 GB
# and 37 s before a one-second time limit could stop them, 10^6 rho steps 3.6 s per iteration.
validate_repeat_count <- function(x, name, max, what) {
  x <- validate_count(x, name)
  if (x > max) {
    stop(sprintf("`%s` must be at most %s %s, not %s.", name,
                 format(max, big.mark = ",", scientific = FALSE), what,
                 format(x, big.mark = ",", scientific = FALSE)), call. = FALSE)
  }
  x
}

validate_scale_moves <- function(scale_moves) {
  known <- c("shares", "interweave")
  if (is.null(scale_moves)) scale_moves <- character()
  if (!is.character(scale_moves) || anyNA(scale_moves) || !all(scale_moves %in% known) ||
      anyDuplicated(scale_moves)) {
    stop("`scale_moves` must name some of \"shares\" and \"interweave\" (or none).",
         call. = FALSE)
  }
  scale_moves
}

# The move probabilities as a named vector (grow, prune, change, swap) that sums to 1.
validate_moves <- function(moves) {
  move_names <- c("grow", "prune", "change", "swap")
  if (!is.numeric(moves) || length(moves) != 4 || anyNA(moves) || any(!is.finite(moves)) ||
      any(moves < 0)) {
    stop("`moves` must be four non-negative numbers: grow, prune, change and swap.",
         call. = FALSE)
  }
  if (!is.null(names(moves))) {
    if (!setequal(names(moves), move_names)) {
      stop("`moves` must be named grow, prune, change and swap (or unnamed, in that order).",
           call. = FALSE)
    }
    moves <- moves[move_names]
  }
  names(moves) <- move_names
  if (moves[["grow"]] <= 0 || moves[["prune"]] <= 0) {
    stop("`moves` must give grow and prune positive probabilities.", call. = FALSE)
  }
  moves / sum(moves)
}

# Iterations of one chain, warm-up included; in double precision, as it may exceed the integers.
total_iterations <- function(control) {
  as.numeric(control$n_burn) + (as.numeric(control$n_draws) - 1) * control$thin + 1
}

#' Prior settings for a QUORLE fit
#'
#' The response and the covariates are standardised before the fit, and every setting here
#' refers to that scale. Each coefficient function is a sum of `n_trees` trees whose leaf
#' values are a priori normal with mean `coef_mean / n_trees` and standard deviation
#' `coef_sd / sqrt(n_trees)`, so that the coefficient function itself has prior mean
#' `coef_mean` and standard deviation `coef_sd` at every point.
#'
#' @section Defaults:
#' `coef_sd = 0.5` and `sparse = TRUE` were chosen, with the defaults of [quorle_control()], by
#' an accuracy study over simulated designs (smooth, step and interaction coefficient
#' functions, 5 to 25 modifiers of which most are noise, a categorical modifier with 30 levels,
#' 200 to 10,000 observations; `bench/accuracy/` in the source repository), one setting for all
#' designs. On the standardised scale the coefficient functions of a model with several
#' covariates share a response of variance 1, so a scale of 1 for each lets the ensembles
#' chase noise: with 50 trees on five designs, `coef_sd` = 2, 1 and 0.5 gave a coefficient
#' RMSE of 0.342, 0.286 and 0.236, and learning the splitting probabilities (`sparse = TRUE`)
#' took the last to 0.181, most of all with 25 modifiers of which 22 are noise (0.273 to
#' 0.160). Over all eight designs of the study (two or three replicates each) the defaults
#' lowered the coefficient error from 0.273 (`coef_sd = 1`, `sparse = FALSE`) to 0.186 (RMSE
#' against the true functions, mean over designs), and the error of the fitted mean from
#' 0.547 to 0.367. A smaller scale (0.25) helped smooth coefficients but hurt large ones
#' (interaction design with 20 trees: 0.265 against 0.233, and 95% intervals covering 86% of
#' the true values instead of 95%), so for a covariate whose coefficient is known to be large
#' on the standardised scale, give it its own larger `coef_sd`. Intervals with these defaults
#' are on the conservative side: their coverage of the true coefficients was 0.94 to 0.99 over
#' the designs.
#'
#' Learning each coefficient's scale (`learn_coef_sd = TRUE`, a half-Cauchy prior with median
#' `coef_sd`) became the default after a paired comparison on the seven designs up to 2,000
#' observations (10 replicates each, 5 for the largest): it lowered the coefficient RMSE on six
#' of them, by 0.012 to 0.028 (3 to 8 standard errors of the paired difference; smooth 0.174
#' to 0.147, categorical 0.162 to 0.146, step 0.212 to 0.189), and changed it by
#' 0.002 +- 0.016 on the seventh (200 observations); over all 65 pairs by -0.015 +- 0.003. The
#' error of the fitted mean fell on the same six designs. Coverage of the true coefficients
#' stayed between 0.94 and 0.99 (0.935 on the 200-observation design). A later run of all
#' eight designs (10 replicates, 5 at 2,000 and 2 at 10,000 observations, with the scale moves
#' of [quorle_control()]) confirmed it: fixed scales raised the error by 0.019 +- 0.003 over the
#' 67 pairs and on every design, and fixed scales with 200 trees by 0.043 +- 0.003. Set
#' `learn_coef_sd = FALSE` for the earlier fixed scales, which mix faster (see
#' [quorle_control()]).
#'
#' @param coef_sd Prior standard deviation of each coefficient function (standardised scale;
#'   for a binary outcome, the probit scale). `NULL` (the default) gives 0.5 for a Gaussian
#'   response and 1 / sqrt(p) for a binary outcome with p coefficients: with standardised
#'   covariates the linear predictor at a typical observation then has prior sd 1 about the
#'   centre, and a linear predictor distributed N(0, 1) gives the probability a uniform prior on
#'   (0, 1), so the prior piles the probabilities neither at 0 and 1 nor at the overall rate.
#'   Otherwise one value,
#'   or one per coefficient, by position or by name (then every coefficient must be
#'   named, the intercept as `"(Intercept)"`). Values must lie in \[1e-8, 1e8\]: below, the coefficient is fixed at
#'   `coef_mean` to machine precision (and the leaf prior precision overflows near 1e-154);
#'   above, the prior no longer constrains leaves without data.
#' @param coef_mean Prior mean of each coefficient function (standardised scale), recycled like
#'   `coef_sd`.
#' @param sigma_df Degrees of freedom `nu` of the scaled inverse chi-square prior of the error
#'   variance.
#' @param sigma_quantile The prior scale `lambda` is chosen so that the error standard deviation
#'   of a linear least-squares fit of the response on the covariates is this quantile of the
#'   prior of sigma (as in BART).
#' @param sigma_scale Set `lambda` directly instead (standardised scale); overrides
#'   `sigma_quantile`.
#' @param sparse Learn each ensemble's probabilities of splitting on each modifier, with a
#'   sparsity-inducing Dirichlet prior.
#' @param sparse_a,sparse_b Shapes of the Beta prior of the sparsity parameter.
#' @param random_combinations Also propose rules that split a random linear combination of the
#'   continuous modifiers (needs at least two continuous modifiers).
#' @param prob_combination Probability that a proposed rule is such a combination.
#' @param rho_init Starting value of the within-subject correlation (compound-symmetry
#'   errors), in \[0.01, 0.99\]. The chain moves rho on the logit scale with small steps, so a
#'   start much closer to 0 or 1 would hold it (and sigma) there for many iterations.
#' @param negative_rho Let the within-subject correlation of compound-symmetry errors be
#'   negative. By default rho has a uniform prior on (0, 1), the range of a shared subject
#'   effect (a random intercept). With `TRUE` its uniform prior covers (-1 / (n_max - 1), 1),
#'   where n_max is the largest subject's number of observations: the whole range in which
#'   every subject's correlation matrix is positive definite, as `nlme::gls()` with
#'   `corCompSymm` allows. Negative within-subject correlations arise, for example, when a
#'   subject's observations compete for a fixed total. With large subjects the range below 0
#'   is narrow.
#' @param learn_coef_sd Learn each coefficient function's scale from the data: its prior
#'   standard deviation gets a half-Cauchy prior whose median is `coef_sd` (so its tail reaches
#'   several times it), updated by an exact Gibbs step after every sweep over the
#'   coefficient's trees. A coefficient the data show to be flat then gets a small scale and
#'   narrow intervals, a large one a large scale (the default; see the section Defaults).
#'   `coef_sd = "learn"` is the same as `learn_coef_sd = TRUE` with the default medians. The learnt scales are in `fit$coef_scale`,
#'   [summary.quorle()] and [as_draws_df.quorle()].
#' @param constant_sd Constant coefficients (`constant =` in [quorle()]): each has a normal
#'   prior with mean 0 and standard deviation `constant_sd` on the standardised scale (the
#'   response and each constant covariate divided by its standard deviation), that is sd
#'   `constant_sd * sd(y) / sd(x_k)` on the data's scale. The default (`NULL`) is 10, weakly
#'   informative:
#'   at any sample size where the coefficient is identified, its posterior is that of a flat
#'   prior to within a small fraction of its standard error. `Inf` gives the flat prior. One
#'   number, or one per constant column.
#' @param random_scale Random effects (`random =` in [quorle()]): each grouping factor's
#'   covariance matrix has an inverse-Wishart prior with q + 1 degrees of freedom (q columns),
#'   which makes every correlation uniform on (-1, 1), and scale matrix `random_scale` times the
#'   identity, on the standardised scale of the response and of centred and scaled columns
#'   (the intercept's variance is there that of the effect at the columns' means; see the
#'   section Random effects of [quorle()]). Each of those variances is then a priori inverse gamma with shape 1 and scale `random_scale / 2`: with the default
#'   0.1 a standard deviation's prior median is 0.27 standard deviations of the response, its
#'   tail heavy (no finite mean), and its density vanishes at 0, so a small component is
#'   neither pushed up by more than about `random_scale / L` in variance (L levels) nor held at
#'   0. A larger scale (1, say) biases small components upwards when there are few levels.
#' @param tree_base,tree_power The trees' depth prior: a node at depth d (the root has depth 0)
#'   splits with prior probability `tree_base * (1 + d)^(-tree_power)`. The defaults 0.95 and 2
#'   are those of Bayesian additive regression trees and keep most trees small (a root splits
#'   with probability 0.95, its children with 0.24, their children with 0.11).
#' @return A list of class `quorle_prior`.
#' @references
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (1998). Bayesian CART model search.
#' *Journal of the American Statistical Association*, 93(443), 935--948.
#'
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (2010). BART: Bayesian additive
#' regression trees. *The Annals of Applied Statistics*, 4(1), 266--298.
#'
#' Linero, A. R. (2018). Bayesian regression trees for high-dimensional prediction and variable
#' selection. *Journal of the American Statistical Association*, 113(522), 626--636.
#' @seealso [quorle()], [quorle_control()]
#' @examples
#' quorle_prior(coef_sd = c("(Intercept)" = 1, x = 0.5), sparse = TRUE)
#' @export
quorle_prior <- function(coef_sd = NULL, coef_mean = 0, sigma_df = 3, sigma_quantile = 0.9,
                         sigma_scale = NULL, sparse = TRUE, sparse_a = 0.5, sparse_b = 1,
                         random_combinations = FALSE, prob_combination = 0.2, rho_init = 0.2,
                         tree_base = 0.95, tree_power = 2, learn_coef_sd = TRUE,
                         random_scale = 0.1, negative_rho = FALSE, constant_sd = NULL) {
  validate_flag(learn_coef_sd, "learn_coef_sd")
  if (identical(coef_sd, "learn")) {
    if (!learn_coef_sd) {
      stop(paste0("`coef_sd = \"learn\"` asks for learnt scales and `learn_coef_sd = FALSE` ",
                  "for fixed ones: give one of them (fixed scales: a number for `coef_sd`, or ",
                  "leave it NULL)."), call. = FALSE)
    }
    coef_sd <- NULL
  }
  if (!is.null(coef_sd) && (!is.numeric(coef_sd) || length(coef_sd) == 0 || anyNA(coef_sd) ||
      any(!is.finite(coef_sd)) || any(coef_sd <= 0))) {
    stop("`coef_sd` must hold positive finite numbers, or be \"learn\".", call. = FALSE)
  }
  if (!is.null(coef_sd) && any(coef_sd < 1e-8 | coef_sd > 1e8)) {
    stop(paste0("`coef_sd` must lie between 1e-8 and 1e8 (it is on the scale of the ",
                "standardised response, whose sd is 1); to fix a coefficient, use a small ",
                "`coef_sd` such as 1e-4 with `coef_mean`."), call. = FALSE)
  }
  if (!is.numeric(coef_mean) || length(coef_mean) == 0 || anyNA(coef_mean) ||
      any(!is.finite(coef_mean))) {
    stop("`coef_mean` must hold finite numbers.", call. = FALSE)
  }
  if (!is.null(sigma_scale)) validate_number(sigma_scale, "sigma_scale", lower = 0)
  validate_number(rho_init, "rho_init", 0, 1, lower_open = TRUE, upper_open = TRUE)
  if (rho_init < 0.01 || rho_init > 0.99) {
    stop(paste0("`rho_init` must lie in [0.01, 0.99]: the chain moves rho in small steps on ",
                "the logit scale, so a start closer to 0 or 1 holds rho and sigma there for ",
                "many iterations."), call. = FALSE)
  }
  validate_sigma_quantile(sigma_quantile, sigma_df, sigma_scale)
  if (!is.null(constant_sd) && (!is.numeric(constant_sd) || !length(constant_sd) ||
                                anyNA(constant_sd) || any(constant_sd <= 0))) {
    stop("`constant_sd` must hold positive numbers (Inf for a flat prior).", call. = FALSE)
  }
  out <- structure(list(coef_sd = coef_sd, coef_mean = coef_mean,
                 sigma_df = validate_number(sigma_df, "sigma_df", lower = 0),
                 sigma_quantile = validate_number(sigma_quantile, "sigma_quantile", 0, 1,
                                                  lower_open = TRUE, upper_open = TRUE),
                 sigma_scale = sigma_scale,
                 sparse = validate_flag(sparse, "sparse"),
                 sparse_a = validate_number(sparse_a, "sparse_a", 0, lower_open = TRUE),
                 sparse_b = validate_number(sparse_b, "sparse_b", 0, lower_open = TRUE),
                 random_combinations = validate_flag(random_combinations, "random_combinations"),
                 prob_combination = validate_number(prob_combination, "prob_combination", 0, 1),
                 rho_init = validate_number(rho_init, "rho_init", 0, 1, lower_open = TRUE,
                                            upper_open = TRUE),
                 tree_base = validate_number(tree_base, "tree_base", 0, 1, lower_open = TRUE,
                                             upper_open = TRUE),
                 tree_power = validate_number(tree_power, "tree_power", 0, 100),
                 learn_coef_sd = learn_coef_sd,
                 negative_rho = validate_flag(negative_rho, "negative_rho"),
                 random_scale = validate_number(random_scale, "random_scale", lower = 0,
                                                lower_open = TRUE)),
            class = "quorle_prior")
  # Kept only when given, so that the settings of fits without it stay as they were.
  if (!is.null(constant_sd)) out$constant_sd <- constant_sd
  out
}

#' @export
print.quorle_control <- function(x, ...) {
  cat("QUORLE MCMC settings\n")
  utils::str(unclass(x), give.head = FALSE, no.list = TRUE)
  invisible(x)
}

#' @export
print.quorle_prior <- function(x, ...) {
  cat("QUORLE prior settings\n")
  utils::str(unclass(x), give.head = FALSE, no.list = TRUE)
  invisible(x)
}

# The prior scale of sigma^2 is proportional to qchisq(1 - sigma_quantile, sigma_df), which is
# infinite or zero for quantiles too close to 0 or 1.
validate_sigma_quantile <- function(q, nu, sigma_scale) {
  validate_number(q, "sigma_quantile", 0, 1, lower_open = TRUE, upper_open = TRUE)
  validate_number(nu, "sigma_df", lower = 0)
  if (!is.null(sigma_scale) || nu == 0) return(invisible())
  chi <- stats::qchisq(1 - q, nu)
  if (!is.finite(chi) || chi <= 0) {
    stop(sprintf(paste0("`sigma_quantile` = %g is too close to %s: the prior scale of sigma it ",
                        "implies is %s. Use a value such as 0.5 to 0.99 (default 0.9), or set ",
                        "`sigma_scale`."), q, if (q < 0.5) 0 else 1,
                 if (!is.finite(chi)) "infinite" else "zero"), call. = FALSE)
  }
  invisible()
}
