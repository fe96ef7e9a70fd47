routines <- function() {
  r <- getDLLRegisteredRoutines("QUORLE")$.Call
  setNames(vapply(r, function(x) x$numParameters, integer(1)), names(r))
}

test_that("the registered routines and their argument counts are the documented ones", {
  # The five fixed routines, and the R interface's own fit (data and settings as two lists) and
  # prediction from its tree table (table, two modifier matrices, draws), and that prediction
  # for levels the fit never saw (the same, plus the training modifiers' two matrices), and the
  # binary compound-symmetry subject log-likelihood (predictors, signs, subjects, rho, count).
  expected <- c(`_QUORLE_predict_quorle` = 6L, `_QUORLE_rescale_beta_mean` = 5L,
                `_QUORLE_rescale_beta` = 5L, `_QUORLE_quorle_cs_fit` = 35L,
                `_QUORLE_quorle_ind_fit` = 34L, `_QUORLE_quorle_fit` = 2L,
                `_QUORLE_predict_tree_table` = 4L, `_QUORLE_predict_tree_table_unseen` = 6L,
                `_QUORLE_binary_subject_log_lik` = 5L)
  got <- routines()
  expect_setequal(names(got), names(expected))
  expect_equal(got[names(expected)], expected)
})

test_that("dynamic symbol lookup is off", {
  dll <- getLoadedDLLs()[["QUORLE"]]
  expect_false(unclass(dll)[["dynamicLookup"]])
})

test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call("_QUORLE_rescale_beta_mean", matrix(1), 0, 1, 0, 1, 2, PACKAGE = "QUORLE"),
               "Incorrect number of arguments")
  expect_error(.Call("_QUORLE_rescale_beta", array(1, c(1, 1, 1)), 0, 1, PACKAGE = "QUORLE"),
               "Incorrect number of arguments")
})

test_that("scalar and matrix arguments are checked by the conversion layer", {
  m <- matrix(1:4 / 3, 2, 2)
  expect_error(.Call("_QUORLE_rescale_beta_mean", m, c(0, 1), 1, c(0, 0), c(1, 1),
                     PACKAGE = "QUORLE"),
               "Expecting a single value: [extent=2].", fixed = TRUE)
  expect_error(.Call("_QUORLE_rescale_beta_mean", m, numeric(0), 1, c(0, 0), c(1, 1),
                     PACKAGE = "QUORLE"),
               "Expecting a single value: [extent=0].", fixed = TRUE)
  expect_error(.Call("_QUORLE_rescale_beta_mean", c(1, 2), 0, 1, c(0, 0), c(1, 1),
                     PACKAGE = "QUORLE"),
               "Not a matrix.", fixed = TRUE)
})
