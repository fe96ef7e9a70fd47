#' QUORLE: Bayesian varying-coefficient models with regression tree ensembles
#'
#' QUORLE fits regression models whose response is linear in a set of covariates while every
#' coefficient, the intercept included, is an unknown function of effect modifiers:
#' \deqn{y_i = \beta_0(z_i) + \sum_{k=1}^{p-1} x_{ik} \beta_k(z_i) + e_i.}
#' Each coefficient function \eqn{\beta_k} is a sum of Bayesian regression trees over the
#' modifiers \eqn{z} (continuous and categorical), fitted jointly by Markov chain Monte Carlo
#' backfitting. The errors are independent, or correlated within subjects with a common
#' correlation (compound symmetry), as in repeated measures and growth curves; grouping factors
#' may add random intercepts and slopes (`random = ~ 1 + age | Subject`), and a binary outcome
#' has a probit link.
#'
#' @section Overview:
#' * [quorle()] fits a model from a formula `y ~ covariates | modifiers` (or from matrices),
#'   with MCMC settings from [quorle_control()] and priors from [quorle_prior()]. Several
#'   chains run in parallel under any [future::plan()].
#' * [summary.quorle()] reports the coefficient functions, sigma (and rho) and the convergence
#'   diagnostics; a fit warns at the end when its chains show signs of not having converged.
#' * [coef.quorle()], [fitted.quorle()] and [residuals.quorle()] give posterior means per
#'   observation; [predict.quorle()] gives predictions, coefficients and credible or
#'   prediction intervals at new data; [plot.quorle()] draws coefficient functions against a
#'   modifier, and trace plots.
#' * [as_draws_df.quorle()] hands the draws to the posterior and bayesplot packages.
#' * Random effects are read in lme4's vocabulary: [ranef()], [VarCorr()] (printed and
#'   converted as lme4's), [fixef.quorle()], `coef(fit, by = "Subject")`, and
#'   `predict(re.form = NA)`.
#' * Categorical modifiers may carry a graph over their levels (argument `graphs` of
#'   [quorle()]), so that splits keep connected groups of levels together; a Dirichlet prior
#'   can learn which modifiers matter (`sparse` in [quorle_prior()]).
#'
#' The vignettes explain the model and its use: `vignette("quorle", package = "QUORLE")`,
#' `vignette("correlated-categorical", package = "QUORLE")`,
#' `vignette("grouped-data", package = "QUORLE")` (random effects beside lme4) and
#' `vignette("scaling-up", package = "QUORLE")`.
#'
#' @references
#' Hastie, T. and Tibshirani, R. (1993). Varying-coefficient models. *Journal of the Royal
#' Statistical Society: Series B*, 55(4), 757--796.
#'
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (1998). Bayesian CART model search.
#' *Journal of the American Statistical Association*, 93(443), 935--948.
#'
#' Chipman, H. A., George, E. I. and McCulloch, R. E. (2010). BART: Bayesian additive
#' regression trees. *The Annals of Applied Statistics*, 4(1), 266--298.
#'
#' Linero, A. R. (2018). Bayesian regression trees for high-dimensional prediction and variable
#' selection. *Journal of the American Statistical Association*, 113(522), 626--636.
#'
#' Wilson, D. B. (1996). Generating random spanning trees more quickly than the cover time.
#' *Proceedings of the 28th Annual ACM Symposium on Theory of Computing*, 296--303.
#'
#' Teixeira, L. V., Assunção, R. M. and Loschi, R. H. (2019). Bayesian space-time
#' partitioning by sampling and pruning spanning trees. *Journal of Machine Learning
#' Research*, 20(85), 1--35.
#'
#' Luo, Z. T., Sang, H. and Mallick, B. (2021). BAST: Bayesian additive regression spanning
#' trees for complex constrained domain. *Advances in Neural Information Processing Systems*,
#' 34.
#'
#' @examples
#' # The price of one more room in a Boston neighbourhood, as a function of the
#' # neighbourhood's share of lower-status residents and its distance to employment
#' # (small settings for a quick example, too short to converge: the fit warns so).
#' if (requireNamespace("MASS", quietly = TRUE)) {
#'   set.seed(1)
#'   fit <- quorle(medv ~ rm | lstat + dis, data = MASS::Boston,
#'                 control = quorle_control(n_trees = 20, n_burn = 200, n_draws = 200))
#'   summary(fit)
#'   plot(fit, coef = "rm", modifier = "lstat")
#' }
#' @useDynLib QUORLE, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
