library(testthat)
library(QUORLE)

test_check("QUORLE")
