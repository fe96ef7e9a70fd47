// Test driver: one embedded R session for the whole run, then every GoogleTest case.
#include <RcppArmadillo.h>
#include <RInside.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  RInside embedded_r(argc, argv);
  return RUN_ALL_TESTS();
}
