# Pins one seeded chain of each fit routine (see helper-characterization.R; the fixtures are
# made by fixtures/make-fixtures.R). Optimisations must leave these chains unchanged; a change
# that only alters rounding must be shown not to change any accept decision, and the fixtures
# are then regenerated in a commit of their own that states that evidence.
test_that("the seeded independent-error chain is unchanged", {
  expected <- readRDS(test_path("fixtures", "ind-fit.rds"))
  expect_identical(characterization_summary(characterization_fit("independent")), expected)
})

test_that("the seeded compound-symmetry chain is unchanged", {
  expected <- readRDS(test_path("fixtures", "cs-fit.rds"))
  expect_identical(characterization_summary(characterization_fit("compound_symmetry")), expected)
})
