# Pins the chains users run through quorle(): every fit of helper-interface-chains.R (each kind
# of model, error structure, family, move, scale, cutpoint and result the interface offers) must
# give the fit object whose components hash as stored in fixtures/interface-chains.txt, bit for
# bit. Refactoring and optimisation must leave them so; a change that has to alter a chain is its
# own commit saying why, with the fixture regenerated:
#   R_LIBS=.lib Rscript tests/testthat/fixtures/make-interface-fixtures.R [fit ... | --grep=RE]
# The hashes are of exact doubles from this build, compiler and (reference) BLAS and LAPACK, so
# the test is skipped on CRAN, whose machines differ in all three.
# The sanitized CI run (dev/sanitize.sh) runs it too: its instrumented -O1 build gives the same
# hashes as the plain build (checked when the fixture was made).
stored <- read_interface_chain_hashes(test_path("fixtures", "interface-chains.txt"))

test_that("every interface chain has its stored hashes, and the set of fits is the stored one", {
  expect_setequal(names(interface_chain_definitions()), unique(stored$fit))
})

test_that("every seeded quorle() fit gives its stored chain, component by component", {
  skip_on_cran()
  fits <- interface_chain_fits()
  for (name in names(fits)) {
    changes <- interface_chain_changes(interface_chain_hashes(fits[[name]]),
                                       stored[stored$fit == name, ])
    expect(!length(changes),
           sprintf("the chain of fit `%s` changed; %s", name, paste(changes, collapse = "; ")))
  }
})
