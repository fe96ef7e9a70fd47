#' Fit a Bayesian varying-coefficient model with regression tree ensembles
#'
#' The response is linear in the covariates, and every coefficient, the intercept included, is
#' an unknown function of the effect modifiers:
#' \deqn{y_i = o_i + \beta_0(z_i) + \sum_k x_{ik} \beta_k(z_i) + e_i,}
#' with an optional known offset \eqn{o_i}. Each coefficient function is a sum of `n_trees`
#' Bayesian regression trees over the modifiers, fitted by MCMC backfitting. Errors are
#' independent, or correlated within subjects with a common correlation `rho` (compound
#' symmetry).
#'
#' Numeric modifiers are continuous; factor, character and logical modifiers are categorical,
#' and their splits send sets of levels left and right. A categorical modifier may carry a graph
#' over its levels (`graphs`); its splits then keep connected groups of levels together. A
#' modifier term with several columns (such as `poly(z, 2)` or a matrix column of `data`) gives
#' one continuous modifier per column.
#'
#' The response and the covariates are standardised internally and continuous modifiers are
#' mapped to \[-1, 1\]; all results are reported on the original scales. Transforms that depend
#' on the data (`poly()`, `splines::ns()`, `scale()`, ...) are stored with the fit, as in [lm()],
#' so that [predict.quorle()] applies the training basis to new data.
#'
#' @section The formula:
#' `response ~ covariates | modifiers`. Covariates follow the usual formula rules (factors give
#' dummy columns, `poly()`, interactions, `offset()` terms). Modifiers are single variables or
#' transforms of one variable. A `.` may stand on one side of the bar: on the covariate side
#' (`y ~ . | z1 + z2`) it means every column of `data` not used as the response, as a modifier,
#' or by `subject`, `weights` or `offset`; on the modifier side (`y ~ x1 + x2 | .`) every column
#' not used as the response, as a covariate, or by those arguments. `y ~ . | .` is refused.
#'
#' A variable used both as a covariate and as a modifier, covariate columns that are linear
#' combinations of others, modifiers that order the observations identically (a duplicated
#' column, or `z` and `log(z)`) and levels of a categorical modifier that no observation has are
#' accepted with a warning that gives the reason: each makes some coefficient functions or
#' modifier summaries not separately identified by the data.
#'
#' @section Binary outcomes:
#' With `family = binomial(link = "probit")` the response is 0/1 (numbers, a logical, or a factor
#' with two levels whose second counts as 1, as for [glm()]) and
#' \deqn{P(y_i = 1) = \Phi(\eta_i), \qquad \eta_i = o_i + \beta_0(z_i) +
#'       \sum_k x_{ik} \beta_k(z_i).}
#' The chain augments each observation with a latent \eqn{u_i = \eta_i + e_i},
#' \eqn{y_i = 1\{u_i > 0\}}, whose errors have variance 1 (the probit scale is not
#' identified otherwise); the trees are fitted to the latent values, which are redrawn from
#' their truncated normal distributions after every sweep (Albert and Chib, 1993). Under
#' `errors = "compound_symmetry"` the latent errors of a subject are equicorrelated with
#' correlation `rho`, redrawn one observation at a time from their conditional distributions,
#' and rho is updated with the error scale held at 1; rho is then the intra-class correlation
#' on the latent scale (that of a probit random-intercept model, sigma_b^2 / (1 + sigma_b^2)).
#' The coefficient functions are centred at the probit of the share of ones and, unless
#' `coef_sd` is given in [quorle_prior()], the linear predictor has prior sd 1 on the probit
#' scale at a typical observation (see there). An offset enters \eqn{\eta}. `weights` are refused: they have no meaning for a
#' Bernoulli likelihood. `fitted()` gives probabilities; there is no sigma. A Gaussian model of a
#' response that only takes the values 0 and 1 gives a warning that points here.
#'
#' @section Binomial outcomes with the logit link:
#' With `family = binomial()` (the logit link, also given as `"binomial"`) the response is 0/1
#' (numbers, a logical or a two-level factor), `cbind(successes, failures)`, or proportions with
#' the numbers of trials as `weights`, as for [glm()]; \eqn{y_i} successes of \eqn{n_i} trials
#' have probability \eqn{\mathrm{logit}^{-1}(\eta_i)} each, with \eqn{\eta_i} as above. After
#' every sweep each row draws a Polya-Gamma precision \eqn{\omega_i \sim PG(n_i, \eta_i)} (Polson,
#' Scott and Windle, 2013), given which the trees fit the working response
#' \eqn{(y_i - n_i / 2) / \omega_i} as a Gaussian regression with precisions \eqn{\omega_i}. The
#' coefficients are on the log-odds scale: `exp()` of a coefficient draw (from
#' `predict(type = "coefficients", draws = TRUE)`) is an odds ratio. The intercept is centred
#' at the log-odds of the share of successes and, unless `coef_sd` is given, the linear
#' predictor has prior sd \eqn{\sqrt{2}} at a typical observation: the widest normal prior
#' under which the prior of the probability has no modes at 0 and 1. `fitted()` and
#' `residuals()` are on the scale of proportions (response, pearson and deviance residuals as
#' for glm()). Independent errors only, without random effects, for now.
#'
#' @section Counts (negative binomial):
#' With `family = "negbin"` (or `mgcv::nb()`, or `MASS::negative.binomial(theta)`, whose theta
#' is not used: the size is learnt) the response is a count (whole numbers of at least 0) with
#' mean \eqn{\mu_i = \exp(\eta_i)} and variance \eqn{\mu_i + \mu_i^2 / r}; exposures enter as an
#' offset, such as `offset(log(time))`. The size r has the prior \eqn{1 / \sqrt{r} \sim}
#' half-Cauchy(0, 1) (median 1, shrinking towards the Poisson limit of large r) and is redrawn
#' every iteration by a random walk on log r given the trees (tuned during warm-up); its draws
#' are in `fit$size` (iterations x chains). The chain fits the negative binomial as a logistic
#' likelihood in \eqn{\eta_i - \log r} with Polya-Gamma precisions of shape \eqn{y_i + r}. The
#' coefficients are on the log scale: `exp()` of a coefficient draw is a rate ratio. Unless
#' `coef_sd` is given, the log mean has prior sd 1 at a typical observation about the log of
#' the mean count. `predict(interval = "prediction")` gives posterior-predictive intervals of
#' new counts. `poisson()` is not offered yet: the negative binomial's size grows large when
#' the counts are not overdispersed. Independent errors only, without random effects, for now.
#'
#' @section Random effects:
#' With `random`, the mean of observation i gains \eqn{\sum_g w_{gi}' b_{g,l(i)}}, where
#' \eqn{w_{gi}} holds the random-effect columns of grouping factor g (built from the left-hand
#' side of its `random` formula, an intercept unless `0 +`) and the effects of level l are
#' \eqn{b_{g,l} \sim N(0, \Sigma_g)}, independently over levels and factors. Each sweep takes
#' a few Metropolis steps for \eqn{\Sigma_g} with the effects integrated out (one entry of
#' its log-Cholesky factor at a time, steps tuned during warm-up), draws every level's effects
#' from their normal full conditional given the residuals of the trees, then \eqn{\Sigma_g}
#' from its inverse-Wishart full conditional, and finally trades the mean of each random-effect
#' column over the levels with the coefficient functions whose covariates make up that column
#' (an intercept with the intercept function, a slope on `x` with the intercept and `x`'s
#' coefficient), an exact draw along a direction in which the likelihood does not change.
#' Without these two steps the effects and their covariance, and the effects' mean and the
#' coefficient functions, trade only through their separate conditionals, which is slow when a
#' component is weakly identified (with random intercepts and slopes on `lme4::sleepstudy` and
#' `nlme::Orthodont`, the smallest bulk effective sample size of a variance component over five
#' seeds rose from 104 and 27 to 473 and 304 per 1,000 draws; see
#' bench/studies/2026-12-17-random-effects in the source repository). The prior of \eqn{\Sigma_g}
#' is inverse-Wishart with q + 1 degrees of freedom (q columns) and 0.1 times the identity as
#' scale, on the standardised scale of the response and of centred and scaled columns: when the
#' term has an intercept, every other column less its mean over the data, divided by its
#' standard deviation (without one, divided only). The intercept's variance there is that of
#' a level's effect at the columns' means, inside the data, and the draws of the effects and of
#' \eqn{\Sigma_g} are carried back to the columns as given (for \eqn{\tilde W = W A}:
#' \eqn{b = A \tilde b}, \eqn{\Sigma_g = A \tilde\Sigma_g A'}), so that the fit is the same
#' model whatever the origin and units of a slope's covariate (`age` or `age - 11` give the
#' same posterior of every subject's effect at every age), as lme4's fit is. The prior on the
#' intercept's variance at an age far from the data, as `VarCorr()` reports it for `~ 1 + age`,
#' is then the one this implies. q + 1 degrees of freedom make every correlation uniform
#' on (-1, 1) a priori, and the scale puts each standard deviation's prior median near 0.27
#' standard deviations of the response with a heavy tail, weakly informative and scale-free
#' (see `random_scale` in [quorle_prior()]). Random effects combine with
#' binary outcomes (on the latent scale) but not with compound-symmetry errors, which are the
#' random-intercept model with the intercept integrated out. [ranef()] and [VarCorr()] give
#' the posterior means, [summary.quorle()] the variance components with intervals and
#' convergence diagnostics. `fitted()` includes the random effects of each training
#' observation's levels; [predict.quorle()] predicts conditionally on levels seen in training
#' or at the population level. In lme4's vocabulary: [fixef.quorle()], `coef(fit, by =
#' "Subject")`, `as.data.frame(VarCorr(fit))`, `predict(re.form = NA, allow.new.levels =)`;
#' `random` also takes nlme's list form, `list(Subject = ~ 1 + age)`. The vignette
#' `vignette("grouped-data", package = "QUORLE")` puts such fits beside `lme4::lmer()`.
#'
#' @section Weights:
#' With `weights` \eqn{w_i}, the error of observation i has variance \eqn{\sigma^2 / w_i}
#' (independent errors, as in [lm()]). Under compound symmetry the scaled errors
#' \eqn{\sqrt{w_i} e_i} have variance \eqn{\sigma^2} and correlation `rho` within a subject,
#' the structure of `nlme::varFixed(~ 1 / w)` combined with `nlme::corCompSymm()`. The fit
#' multiplies each row of the standardised response and design by \eqn{\sqrt{w_i}}; weights all
#' equal to 1 give exactly the chain of an unweighted fit. Weights must be positive and finite:
#' drop observations you want to give weight zero (for example with `subset`). The largest
#' weight may be at most 1e10 times the smallest: further apart, the linear algebra of the leaf
#' updates loses the information of the light observations. Fitted values, residuals and
#' coefficients are on the scale of the data.
#'
#' @param x A formula `response ~ covariates | modifiers` (for example `y ~ x1 + x2 | z1 + g`;
#'   use `y ~ 1 | z` for a model with only a varying intercept), or, for the matrix interface, a
#'   numeric matrix or data frame of covariates (without the intercept column; `NULL` for none).
#'   A formula without `|`, such as `y ~ x1 + x2`, makes every coefficient constant (the
#'   intercept included): with `random = ~ x1 | g` it is lme4's `lmer(y ~ x1 + (x1 | g))` as a
#'   Bayesian linear mixed model, fitted without trees.
#' @param constant Covariates whose coefficients do not vary with the modifiers, beside the
#'   varying ones of the formula: a one-sided formula such as `constant = ~ x2 + x3` (factors,
#'   interactions, `poly()` and `I()` as in any model formula; it has no intercept of its own,
#'   since the formula's intercept varies). Each constant coefficient has a normal prior
#'   (`constant_sd` in [quorle_prior()]) and is drawn in its own Gibbs block from its conjugate
#'   normal full conditional: with the random effects of a single grouping factor (or, under
#'   compound symmetry, the subjects' shared terms or their correlation) integrated out, so that
#'   it and the effects are drawn jointly. A covariate cannot be both varying and constant, a
#'   constant term cannot depend on the modifiers alone (the varying intercept already
#'   represents any function of them), and columns that the other covariates determine are
#'   refused. Their draws are `fit$constant` (draws x coefficients, on the data's scale);
#'   `summary()`, `coef()`, `fixef()`, `predict()` and `as_draws()` include them. Without `|`
#'   in the formula, list the covariates there instead.
#' @param data A data frame holding the variables of the formula.
#' @param y The response (matrix interface).
#' @param modifiers A data frame (or numeric matrix) of effect modifiers (matrix interface).
#' @param subject Subject of each observation, for compound-symmetry errors: a vector with one
#'   entry per row, a column name of `data`, or a one-sided formula such as `~ id`.
#' @param errors `"independent"` or `"compound_symmetry"`. Compound symmetry needs a subject
#'   with at least two observations (otherwise the data say nothing about the correlation, and
#'   the fit stops with an error).
#' @param random Random effects of grouping factors, in nlme's notation: `~ 1 | g` (a random
#'   intercept), `~ 1 + x | g` (intercept and slope of x, correlated), `~ 1 | a/b` (nested: a
#'   and b within a), or a list of such formulas (crossed factors); see the section Random
#'   effects.
#' @param family `gaussian()` (the default); for a binary outcome `binomial(link =
#'   "probit")` (also given as `"probit"`), see the section Binary outcomes; or `binomial()`
#'   (the logit link, also `"binomial"`) for binary or binomial outcomes, see the section
#'   Binomial outcomes with the logit link; or `"negbin"` (also `mgcv::nb()`) for counts, see
#'   the section Counts (negative binomial).
#' @param weights Optional positive observation weights (see the section Weights); in the
#'   formula interface evaluated in `data`, like `lm()`'s.
#' @param offset Optional known component of the mean, subtracted from the response before the
#'   fit and added to fitted values and predictions; in the formula interface evaluated in
#'   `data` (and in `newdata` by [predict.quorle()]). `offset()` terms in the covariates do the
#'   same and may be combined with it.
#' @param newdata Optional test data (a data frame with the covariates and modifiers, or for the
#'   matrix interface a list with elements `x` and `modifiers`, and `offset` if the fit has one)
#'   evaluated during the fit.
#' @param cutpoints Where trees may split continuous modifiers: `NULL` or `"uniform"` (the
#'   default) draws a proposed cutpoint uniformly within the interval of the modifier that the
#'   node's ancestors leave open, so the spacing of the values matters (a modifier crowded into
#'   a small part of its range, such as `exp(8 * z)`, gets few splits where most observations
#'   lie);
#'   `"quantile"` uses the midpoints between consecutive distinct training values (at most 100,
#'   at evenly spaced ranks), so that only the order of the values matters, as for a monotone
#'   transform of the modifier; or a named list giving, for some continuous modifiers, the
#'   values at which trees may split (on the modifier's own scale), the others uniform. The
#'   uniform draw is the default after a paired study of the two (10 replicates of 8 simulated
#'   designs, and 3 real data sets): on evenly spread modifiers they gave the same coefficient
#'   error within 2 standard errors (quantile at most 3% higher), on log-normal modifiers
#'   quantile cutpoints gave 17% less (0.193 against 0.233) and better coverage, at about 10%
#'   more computing time; pooled, the gain of 1.9 standard errors fell short of the 2 asked
#'   for a change. Prefer `"quantile"` for strongly skewed modifiers.
#' @param graphs Optional named list giving, for categorical modifiers, a graph over their
#'   levels: a symmetric adjacency matrix (rows and columns in level order, or named by level)
#'   with finite non-negative entries, or a data frame of edges whose first two columns name
#'   levels and whose optional third column holds positive weights. Without a graph, a
#'   proposed split sends each level that reaches the node left or right with probability
#'   one half. With one, the split draws a random spanning tree of the graph on those levels
#'   (Wilson's algorithm, with probability proportional to the product of its edge weights)
#'   and cuts it at one of its edges, chosen with probability proportional to the edge's
#'   weight, so that both sides are connected groups of levels; when those levels' graph is
#'   not connected, whole components go to either side. A heavier edge is therefore more often
#'   in the spanning tree and also more often the edge that is cut: weights do not hold
#'   strongly connected levels together. With equal weights (a 0/1 adjacency, or an edge list
#'   without weights) every spanning tree and every edge of it are equally likely. An edge on
#'   no cycle (a bridge, such as every edge of a path) is in every spanning tree and may have
#'   any weight; the walks of Wilson's algorithm run only between bridges and slow down in
#'   proportion to the ratio of the weights they meet, so edges that lie on cycles through the
#'   same levels must have weights within a factor of 1000 of each other. The idea
#'   of partitioning a graph by cutting random spanning trees follows Teixeira et al. (2019) and
#'   Luo et al. (2021).
#' @param prior Prior settings from [quorle_prior()].
#' @param control MCMC settings from [quorle_control()].
#' @param chains Number of independent chains, four by default (as brms, rstanarm and dbarts'
#'   `bart2()` run): chains started apart that agree are what the convergence check certifies
#'   (see the section Convergence in [quorle_control()]). `chains = 1` runs one chain, whose
#'   summary says that agreement between chains was not checked. With more than one, each chain
#'   runs as a
#'   [future::future()] with its own stream of random numbers (L'Ecuyer-CMRG streams from one
#'   seed drawn with R's generator), so the chains run in parallel under any [future::plan()]
#'   and give the same result for a given seed whatever the plan. Each
#'   chain returns only its compact results (see [quorle_control()]). When the R session is
#'   interrupted while chains run in future workers, the chains stop within a fraction of a
#'   second: they watch for a stop file that the interrupted session writes in its temporary
#'   directory, which workers on the same machine (`multisession`, `multicore`) see; workers on
#'   other machines run their chains to the end.
#' @param subset An optional expression selecting rows of `data`.
#' @param na.action What to do with incomplete rows. The default stops with a message naming
#'   the variables with missing values; `na.omit` drops incomplete rows; `na.exclude` drops them
#'   too, but `fitted()`, `residuals()`, `coef()` and `predict()` without new data then give
#'   `NA` at their positions, as for [lm()].
#' @param ... Not used: an argument that matches none of the above is an error that names it
#'   (MCMC and prior settings go into [quorle_control()] and [quorle_prior()]).
#' @return An object of class `quorle`, used through [predict.quorle()], [summary.quorle()],
#'   [plot.quorle()], [coef.quorle()], [fitted.quorle()], [residuals.quorle()],
#'   [as_draws_df.quorle()] and the standard generics `nobs()`, `formula()`, `terms()`,
#'   `model.frame()`, `sigma()`, `weights()` and `update()`. Its components (n training
#'   observations after missing-data handling, p coefficients including the intercept, D kept
#'   draws over all chains; per-observation components carry the row names of the data):
#'   \describe{
#'   \item{`coefficients`, `coefficient_sd`}{n x p matrices: posterior mean and standard
#'     deviation of every coefficient at every training observation.}
#'   \item{`fitted.values`, `fitted_sd`}{Posterior mean and standard deviation of the mean
#'     response at each training observation (offset included).}
#'   \item{`residuals`}{Response minus `fitted.values`.}
#'   \item{`y`, `X`, `offset`, `weights`}{The response, the covariate design matrix (with the
#'     intercept column), and the offset and weights (`NULL` when not given).}
#'   \item{`subject`, `subject_levels`}{Compound-symmetry fits: the subject index of each
#'     observation (counted from 0) and the subjects' labels.}
#'   \item{`sigma`, `rho`}{Matrices with one row per iteration (warm-up included) and one column
#'     per chain: the error standard deviation and, for compound-symmetry fits, the
#'     within-subject correlation (`NULL` otherwise).}
#'   \item{`kept`}{The iterations whose draws are kept (row indices into `sigma` and `rho`).}
#'   \item{`draw_chain`}{The chain of each of the D kept draws, in the order of every per-draw
#'     component below.}
#'   \item{`coef_average`}{D x p matrix: each coefficient's average over the training
#'     observations, per kept draw.}
#'   \item{`monitor`}{The monitored training rows (`rows`), a D x 5 matrix of their fitted
#'     values per kept draw (`fitted`), and the rows whose fits the chains disagree on most
#'     (`hardest`; none with one chain), used by the convergence diagnostics.}
#'   \item{`diagnostics`}{A data frame of R-hat and bulk and tail effective sample sizes of
#'     sigma, rho, the coefficient averages, the random effects' scales, the learnt coefficient
#'     scales, and the fits and coefficients at the monitored and hardest rows (see the section
#'     Convergence in [quorle_control()]).}
#'   \item{`acceptance`}{Per kept draw, coefficient and chain: the share of trees whose proposed
#'     change was accepted.}
#'   \item{`split_counts`}{Per iteration, modifier, coefficient and chain: the number of splits
#'     on that modifier in the coefficient's trees (modifiers in the sampler's order: continuous
#'     first, then categorical).}
#'   \item{`theta`}{Fits with `sparse = TRUE`: the splitting probabilities of each modifier,
#'     arranged as `split_counts`.}
#'   \item{`subject_terms`}{Compound-symmetry fits: `TRUE` when the chain kept the subjects'
#'     shared error terms in its state, `FALSE` when it integrated them out of every tree update
#'     (see `subject_terms` in [quorle_control()]).}
#'   \item{`rho_tuning`}{Compound-symmetry fits with a tuned rho step: the final step and the
#'     acceptance rate over the kept draws, per chain.}
#'   \item{`trees`}{With `keep_trees = TRUE`: the kept trees as a compact table, one row per
#'     node (printed as a summary), from which prediction, intervals and coefficient curves are
#'     computed.}
#'   \item{`draws`}{With `keep_draws = TRUE`: a list with `coefficients` (D x n x p array) and
#'     `fitted` (D x n matrix) of every kept draw at every training observation; `NULL`
#'     otherwise.}
#'   \item{`test`}{With `newdata`: a list with `coefficients`, `coefficient_sd`, `fitted` and
#'     `fitted_sd` at its rows (and `draws` with `keep_draws = TRUE`). With random effects these
#'     leave the effects out (set to zero, as `lme4`'s `predict(re.form = NA)` does): for a
#'     Gaussian response that is the population-level prediction of
#'     `predict(fit, newdata, random = NA)`, but a binary outcome's `fitted` is then
#'     \eqn{\Phi(\eta)}, the probability at zero effects, not the probability averaged over them
#'     that `predict(fit, newdata, random = NA)` gives, nor a seen level's conditional one.}
#'   \item{`n`, `p`, `chains`, `coef_names`, `errors`}{Sizes, coefficient names and the error
#'     model.}
#'   \item{`call`, `formula`, `terms`, `model`, `na.action`}{As in [lm()]: the call, the formula,
#'     the terms with their data-dependent bases (`predvars`) for prediction, the model frame
#'     and the rows dropped for missing values.}
#'   \item{`design`, `scaling`}{The modifiers' encoding (types, levels, ranges, cutpoints,
#'     graphs) and the standardisation of the response and covariates.}
#'   \item{`prior`, `prior_resolved`, `control`}{The settings as given and as applied.}
#'   \item{`version`}{The layout version of the object; fits saved by this version are read
#'     by later ones.}
#'   }
#' @references
#' Hastie, T. and Tibshirani, R. (1993). Varying-coefficient models. *Journal of the Royal
#' Statistical Society: Series B*, 55(4), 757--796.
#'
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (2010). BART: Bayesian additive
#' regression trees. *The Annals of Applied Statistics*, 4(1), 266--298.
#'
#' Pinheiro, J. C. and Bates, D. M. (2000). *Mixed-Effects Models in S and S-PLUS*. Springer.
#'
#' Wilson, D. B. (1996). Generating random spanning trees more quickly than the cover time.
#' *Proceedings of the 28th Annual ACM Symposium on Theory of Computing*, 296--303.
#'
#' Teixeira, L. V., Assunção, R. M. and Loschi, R. H. (2019). Bayesian space-time
#' partitioning by sampling and pruning spanning trees. *Journal of Machine Learning
#' Research*, 20(85), 1--35.
#'
#' Albert, J. H. and Chib, S. (1993). Bayesian analysis of binary and polychotomous response
#' data. *Journal of the American Statistical Association*, 88(422), 669--679.
#'
#' Polson, N. G., Scott, J. G. and Windle, J. (2013). Bayesian inference for logistic models
#' using Polya-Gamma latent variables. *Journal of the American Statistical Association*,
#' 108(504), 1339--1349.
#'
#' Luo, Z. T., Sang, H. and Mallick, B. (2021). BAST: Bayesian additive regression spanning
#' trees for complex constrained domain. *Advances in Neural Information Processing Systems*,
#' 34.
#' @seealso The vignettes: `vignette("quorle", package = "QUORLE")` (the model and a first
#'   analysis), `vignette("correlated-categorical", package = "QUORLE")` and
#'   `vignette("scaling-up", package = "QUORLE")`.
#' @examples
#' set.seed(1)
#' n <- 200
#' df <- data.frame(x = rnorm(n), z = runif(n), g = factor(sample(c("a", "b"), n, TRUE)))
#' df$y <- 1 + (2 * df$z) * df$x + (df$g == "b") + rnorm(n, sd = 0.3)
#' # Short chains keep the example quick; they do not converge, and the fit warns so.
#' fit <- quorle(y ~ x | z + g, data = df,
#'               control = quorle_control(n_trees = 20, n_draws = 200, n_burn = 200))
#' fit
#' head(coef(fit))
#'
#' # Compound-symmetry errors: growth curves whose slope varies with sex
#' if (requireNamespace("nlme", quietly = TRUE)) {
#'   orth <- as.data.frame(nlme::Orthodont)
#'   cs <- quorle(distance ~ age | Sex, data = orth, subject = ~ Subject,
#'                errors = "compound_symmetry",
#'                control = quorle_control(n_trees = 10, n_draws = 200, n_burn = 200))
#'   summary(cs)
#' }
#' @importFrom stats gaussian binomial
#' @export
quorle <- function(x, ...) UseMethod("quorle")

#' @rdname quorle
#' @export
quorle.formula <- function(x, data = NULL, subject = NULL,
                           errors = c("independent", "compound_symmetry"),
                           family = gaussian(), random = NULL, weights = NULL,
                           offset = NULL, newdata = NULL, cutpoints = NULL, graphs = NULL,
                           prior = quorle_prior(), control = quorle_control(), chains = 4,
                           subset, na.action = stats::na.fail, constant = NULL, ...) {
  check_unused_arguments(..., .method = "quorle")
  constant <- parse_constant(constant)
  call <- fit_call(match.call())
  offset_expr <- substitute(offset)
  if (!is.null(data) && !is.data.frame(data)) data <- as.data.frame(data)
  env <- parent.frame()
  random_terms <- parse_random(random)
  exclude <- c(subject_columns(subject, data), all.vars(substitute(weights)),
               all.vars(substitute(offset)), random_variables(random_terms))
  if (all_constant_formula(x)) {
    formula <- x
    parts <- constant_parts(x, constant)
  } else {
    formula <- expand_dots(x, data, exclude)
    parts <- split_formula(formula, constant)
    parts$constant <- constant
  }
  check_formula_variables(parts, data)
  labels <- modifier_labels(parts$modifiers)

  frame_call <- call("model.frame", formula = parts$all, data = quote(data),
                     na.action = quote(stats::na.pass), drop.unused.levels = FALSE)
  if (!missing(subset)) frame_call$subset <- substitute(subset)
  frame_call$weights <- substitute(weights)
  frame_call$offset <- offset_expr
  subject_values <- subject_vector(subject, data, env)
  if (!is.null(subject_values)) {
    n_rows <- if (is.null(data)) NROW(eval(formula[[2]], environment(formula))) else nrow(data)
    if (length(subject_values) != n_rows) {
      stop("`subject` must have one entry per row of `data`.", call. = FALSE)
    }
    frame_call$subject <- subject_values  # stored by model.frame as "(subject)"
  }
  if (!is.null(random_terms)) {
    if (is.null(data)) stop("`random` needs `data`.", call. = FALSE)
    check_random_variables(random_terms, data)
    columns <- random_columns(random_terms, data)
    for (k in seq_along(columns)) {
      # kept for building the columns of new data alike
      random_terms[[k]]$xlevels <- columns[[k]]$xlevels
      random_terms[[k]]$contrasts <- columns[[k]]$contrasts
      # stored by model.frame as "(random_group<k>)" and "(random_columns<k>)"
      frame_call[[sprintf("random_group%d", k)]] <- columns[[k]]$group
      frame_call[[sprintf("random_columns%d", k)]] <- columns[[k]]$W
    }
  }
  frame_call[[1]] <- quote(stats::model.frame)
  frame <- eval(frame_call, list(data = data), env)
  frame <- apply_na_action(frame, na.action,
                           vapply(random_terms, function(t) t$label, character(1)))

  warn_text_numbers(frame, setdiff(all.vars(parts$all), all.vars(parts$all[[2]])))
  source <- list(formula = formula, parts = parts, labels = labels, interface = "formula",
                 data_names = names(data), env = environment(formula),
                 offset_call = offset_expr, random = random_terms)
  validate_fit_prior(prior)
  fit_model(call = call, frame = frame, source = source, errors = errors, family = family,
            newdata = newdata, cutpoints = cutpoints, graphs = graphs, prior = prior,
            control = control, chains = chains)
}

#' @rdname quorle
#' @export
quorle.default <- function(x, y, modifiers, subject = NULL,
                           errors = c("independent", "compound_symmetry"),
                           family = gaussian(), weights = NULL,
                           offset = NULL, newdata = NULL, cutpoints = NULL, graphs = NULL,
                           prior = quorle_prior(), control = quorle_control(), chains = 4,
                           na.action = stats::na.fail, ...) {
  formula_only <- intersect(names(match.call(expand.dots = FALSE)$...),
                            setdiff(names(formals(quorle.formula)), names(formals(quorle.default))))
  if (length(formula_only)) {
    stop(sprintf(paste0("%s belong%s to the formula interface, quorle(y ~ covariates | ",
                        "modifiers, data = ), which the matrix interface (x, y, modifiers) does ",
                        "not offer: put the variables in a data frame and give a formula."),
                 paste(sprintf("`%s`", formula_only), collapse = " and "),
                 if (length(formula_only) == 1) "s" else ""), call. = FALSE)
  }
  check_unused_arguments(..., .method = "quorle")
  call <- fit_call(match.call())
  response <- family_record(resolve_family(family))
  if (missing(y) || !is.null(dim(y)) && NCOL(y) != 1 || !response$y_accepts(y)) {
    stop(response$y_expected, call. = FALSE)
  }
  if (!is.factor(y)) y <- as.vector(y)
  covariates <- matrix_part(x, "x", length(y), numeric_only = TRUE)
  if (missing(modifiers) || is.null(modifiers)) {
    stop("`modifiers` must give the effect modifiers (a data frame or numeric matrix).",
         call. = FALSE)
  }
  mods <- matrix_part(modifiers, "modifiers", length(y), numeric_only = FALSE, prefix = "z")
  clash <- intersect(names(covariates), c(names(mods), ".response"))
  if (length(clash)) {
    stop(sprintf("Covariates and modifiers share the names %s.", paste(clash, collapse = ", ")),
         call. = FALSE)
  }
  data <- cbind(data.frame(.response = y), covariates, mods)
  for (arg in c("subject", "weights", "offset")) {
    value <- get(arg)
    if (!is.null(value) && length(value) != length(y)) {
      stop(sprintf("`%s` must have one entry per observation.", arg), call. = FALSE)
    }
  }
  formula <- matrix_formula(names(covariates), names(mods))
  parts <- split_formula(formula)
  frame_args <- list(formula = parts$all, data = data, na.action = stats::na.pass,
                     drop.unused.levels = FALSE)
  frame_args$subject <- subject  # stored by model.frame as "(subject)"
  frame_args$weights <- weights
  frame_args$offset <- offset
  frame <- do.call(stats::model.frame, frame_args)
  # model.frame() copied the columns: the data frame it was built from (a copy of `x` and
  # `modifiers`) is dropped so as not to hold the data twice during the fit; only names remain.
  data_names <- names(data)
  covariates <- covariates[0, , drop = FALSE]
  mods <- mods[0, , drop = FALSE]
  rm(data, frame_args)
  frame <- apply_na_action(frame, na.action)
  warn_text_numbers(frame, names(mods))
  if (!is.null(newdata)) newdata <- matrix_newdata(newdata, covariates, mods, !is.null(offset))
  source <- list(formula = formula, parts = parts, labels = names(mods), interface = "matrix",
                 data_names = c(data_names, if (!is.null(offset)) ".offset"), env = baseenv(),
                 offset_call = if (!is.null(offset)) quote(.offset))
  validate_fit_prior(prior)
  fit_model(call = call, frame = frame, source = source, errors = errors, family = family,
            newdata = newdata, cutpoints = cutpoints, graphs = graphs, prior = prior,
            control = control, chains = chains)
}

# The call as stored for print() and update(): the generic's name and the formula unnamed.
fit_call <- function(call) {
  call[[1]] <- as.name("quorle")
  if (identical(names(call)[2], "x")) names(call)[2] <- ""
  call
}

matrix_formula <- function(covariate_names, modifier_names) {
  terms_of <- function(vars) {
    if (!length(vars)) return("1")
    paste(vapply(vars, function(v) deparse(as.name(v), backtick = TRUE), ""), collapse = " + ")
  }
  stats::as.formula(paste(".response ~", terms_of(covariate_names), "|",
                          terms_of(modifier_names)), env = baseenv())
}

# A matrix or data frame argument of the matrix interface as a data frame with names.
matrix_part <- function(x, name, n, numeric_only, prefix = "x") {
  if (is.null(x)) return(data.frame(row.names = seq_len(n))[, FALSE, drop = FALSE])
  if (is.vector(x) && !is.list(x)) x <- matrix(x, ncol = 1)
  if (!is.matrix(x) && !is.data.frame(x)) {
    stop(sprintf("`%s` must be a matrix or a data frame.", name), call. = FALSE)
  }
  if (NROW(x) != n) {
    stop(sprintf("`%s` must have one row per observation (%d), but has %d.", name, n, NROW(x)),
         call. = FALSE)
  }
  if (name %in% c("modifiers", "newdata$modifiers") && NCOL(x) == 0) {
    stop(sprintf("`%s` has no columns: give at least one effect modifier.", name),
         call. = FALSE)
  }
  df <- as.data.frame(x, stringsAsFactors = FALSE)
  if (is.null(colnames(x))) names(df) <- paste0(prefix, seq_len(ncol(df)))
  if (numeric_only && !all(vapply(df, is.numeric, logical(1)))) {
    stop(sprintf("`%s` must hold numeric covariates.", name), call. = FALSE)
  }
  df
}

# newdata = list(x = , modifiers = , offset = ) of the matrix interface as a data frame with the
# training column names.
matrix_newdata <- function(newdata, covariates, mods, has_offset) {
  if (!is.list(newdata) || is.data.frame(newdata) || is.null(newdata$modifiers)) {
    stop("`newdata` must be a list with elements `x` and `modifiers`.", call. = FALSE)
  }
  n_new <- NROW(newdata$modifiers)
  new_x <- matrix_part(newdata$x, "newdata$x", n_new, numeric_only = TRUE)
  new_m <- matrix_part(newdata$modifiers, "newdata$modifiers", n_new, numeric_only = FALSE,
                       prefix = "z")
  if (!identical(names(new_x), names(covariates)) || !identical(names(new_m), names(mods))) {
    stop("`newdata` must have the columns of `x` and `modifiers`.", call. = FALSE)
  }
  out <- if (ncol(new_x)) cbind(new_x, new_m) else new_m
  if (has_offset) {
    if (is.null(newdata$offset) || length(newdata$offset) != n_new) {
      stop("The fit has an offset: `newdata$offset` must give one value per new row.",
           call. = FALSE)
    }
    out$.offset <- newdata$offset
  }
  out
}

# `subject` as a vector: a one-sided formula or a column name is looked up in `data` (the fit's
# data, or `newdata` for predict(), named in messages by `data_name`).
subject_vector <- function(subject, data, env, data_name = "data") {
  if (is.null(subject)) return(NULL)
  if (inherits(subject, "formula")) {
    if (length(subject) != 2) stop("`subject` as a formula must be one-sided, as in ~ id.", call. = FALSE)
    absent <- absent_variables(all.vars(subject), data, environment(subject))
    if (length(absent)) {
      stop(sprintf(paste0("`subject` uses %s, found neither among the columns of `%s` nor in ",
                          "the environment of its formula."),
                   paste(sprintf("`%s`", absent), collapse = ", "), data_name), call. = FALSE)
    }
    return(eval(subject[[2]], data, environment(subject)))
  }
  if (is.character(subject) && length(subject) == 1 && !is.null(data)) {
    if (subject %in% names(data)) return(data[[subject]])
    if (NROW(data) != 1) {
      stop(sprintf("`subject` names no column of `%s`: %s.", data_name, subject), call. = FALSE)
    }
  }
  subject
}

# The columns of `data` that `subject` refers to (kept out of `.`).
subject_columns <- function(subject, data) {
  if (inherits(subject, "formula")) return(all.vars(subject))
  if (is.character(subject) && length(subject) == 1 && subject %in% names(data)) return(subject)
  character()
}
