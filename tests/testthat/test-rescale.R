test_that("rescaling matches the closed form on random inputs", {
  set.seed(11)
  for (p in c(1, 2, 5)) {
    B <- array(rnorm(4 * 7 * p), c(4, 7, p))
    xm <- rnorm(p); xs <- rexp(p) + 0.1
    ym <- rnorm(1); ys <- rexp(1) + 0.1
    expect_equal(rescale_draws(B, ym, ys, xm, xs), rescale_closed_form(B, ym, ys, xm, xs),
                 tolerance = 1e-13)
    Bm <- matrix(rnorm(9 * p), 9, p)
    expect_equal(rescale_mean(Bm, ym, ys, xm, xs), rescale_closed_form(Bm, ym, ys, xm, xs),
                 tolerance = 1e-13)
  }
})

test_that("the result keeps the shape of the input and the input is untouched", {
  B <- array(1:24 / 7, c(2, 3, 4)); B0 <- B
  out <- rescale_draws(B, 1, 2, 0:3, 1:4)
  expect_equal(dim(out), c(2, 3, 4))
  expect_identical(B, B0)
  expect_equal(dim(rescale_mean(matrix(1:6 / 7, 3, 2), 1, 2, 0:1, 1:2)), c(3, 2))
})

test_that("an intercept-only input needs no covariate scales", {
  B <- array(rnorm(6), c(2, 3, 1))
  expect_equal(rescale_draws(B, 3, 2, numeric(0), numeric(0)), 2 * B + 3)
  expect_equal(rescale_mean(matrix(1:3, 3, 1) + 0.5, 3, 2, numeric(0), numeric(0)),
               2 * (matrix(1:3, 3, 1) + 0.5) + 3)
})

test_that("entry 0 of the covariate scales is never read, NaN included", {
  B <- array(rnorm(12), c(2, 2, 3))
  a <- rescale_draws(B, 1, 2, c(NaN, 1, 2), c(NaN, 3, 4))
  b <- rescale_draws(B, 1, 2, c(99, 1, 2), c(-5, 3, 4))
  expect_identical(a, b)
  expect_false(anyNA(a))
})

test_that("the identity scales return the input, and zero means decouple the intercept", {
  B <- array(rnorm(24), c(2, 4, 3))
  expect_identical(rescale_draws(B, 0, 1, c(0, 0, 0), c(1, 1, 1)), B)
  out <- rescale_draws(B, 5, 3, c(0, 0, 0), c(1, 2, 4))
  expect_equal(out[, , 1], 3 * B[, , 1] + 5)
})

test_that("empty slices give an empty result of the same shape", {
  B <- array(numeric(0), c(0, 5, 3))
  out <- rescale_draws(B, 1, 2, c(0, 1, 2), c(1, 1, 1))
  expect_equal(dim(out), c(0, 5, 3))
  expect_equal(dim(rescale_mean(matrix(numeric(0), 0, 2), 1, 2, c(0, 1), c(1, 1))), c(0, 2))
})

test_that("the rescaled mean of the draws is the mean of the rescaled draws", {
  set.seed(3)
  B <- array(rnorm(50 * 6 * 4), c(50, 6, 4))
  xm <- rnorm(4); xs <- rexp(4) + 0.5
  mean_first <- rescale_mean(apply(B, c(2, 3), mean), 2, 3, xm, xs)
  draws_first <- apply(rescale_draws(B, 2, 3, xm, xs), c(2, 3), mean)
  expect_equal(mean_first, draws_first, tolerance = 1e-12)
})

test_that("covariate scales shorter than the number of coefficients are refused by name", {
  B <- array(rnorm(12), c(2, 2, 3))
  expect_error(rescale_draws(B, 0, 1, c(0, 1), c(1, 1, 1)), "x_mean")
  expect_error(rescale_draws(B, 0, 1, c(0, 1, 2), c(1, 1)), "x_sd")
  expect_error(rescale_mean(matrix(1, 2, 3), 0, 1, c(0, 1, 2), 1), "x_sd")
})

test_that("an input without coefficients is an error, not a crash", {
  expect_error(rescale_draws(array(numeric(0), c(2, 2, 0)), 0, 1, numeric(0), numeric(0)))
  expect_error(rescale_mean(matrix(numeric(0), 2, 0), 0, 1, numeric(0), numeric(0)))
})
