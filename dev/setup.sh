#!/usr/bin/env bash
# Installs what building and testing QUORLE needs, and only what is missing: R packages
# (Debian's r-cran-* builds when apt is available, CRAN sources into the project library
# otherwise), GoogleTest, CMake, pandoc and qpdf (vignettes, checks). Safe to run again; takes
# seconds when all is present.
#
#   dev/setup.sh                 build and test dependencies
#   dev/setup.sh pkg1 pkg2 ...   these R packages as well (demo, benchmarks)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
lib="${QUORLE_LIB:-$here/.lib}"
mkdir -p "$lib"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
cran="${QUORLE_CRAN:-https://cloud.r-project.org}"

r_packages=(Rcpp RcppArmadillo testthat RInside future.apply future posterior progressr progress
            bayesplot processx knitr rmarkdown rstantools loo "$@")

missing_r=$(Rscript --vanilla -e '
  pkgs <- commandArgs(TRUE)
  have <- vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)
  cat(pkgs[!have])' "${r_packages[@]}")

missing_deb=()
for pkg in $missing_r; do
  missing_deb+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')")
done
[ -f /usr/include/gtest/gtest.h ] || missing_deb+=(libgtest-dev)
command -v cmake >/dev/null 2>&1 || missing_deb+=(cmake)
# pandoc renders the vignettes (R CMD build, make check); qpdf is what R CMD check --as-cran
# uses to check the size of PDF files.
command -v pandoc >/dev/null 2>&1 || missing_deb+=(pandoc)
command -v qpdf >/dev/null 2>&1 || missing_deb+=(qpdf)

[ ${#missing_deb[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then sudo="sudo -n"; fi
if command -v apt-get >/dev/null 2>&1 && { [ "$(id -u)" -eq 0 ] || [ -n "$sudo" ]; }; then
  echo "setup: installing from Debian: ${missing_deb[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >/dev/null
  # Install one by one, so that an R package Debian does not carry falls back to CRAN below.
  for deb in "${missing_deb[@]}"; do
    $sudo apt-get install -y -qq --no-install-recommends "$deb" >/dev/null 2>&1 ||
      echo "setup: $deb is not available from Debian"
  done
fi

still_missing=$(Rscript --vanilla -e '
  pkgs <- commandArgs(TRUE)
  have <- vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)
  cat(pkgs[!have])' "${r_packages[@]}")
if [ -n "$still_missing" ]; then
  echo "setup: installing from CRAN into $lib: $still_missing"
  Rscript --vanilla -e '
    args <- commandArgs(TRUE)
    install.packages(args[-(1:2)], lib = args[1], repos = args[2], quiet = TRUE)
    left <- args[-(1:2)][!vapply(args[-(1:2)], requireNamespace, logical(1), quietly = TRUE)]
    if (length(left)) stop("could not install: ", paste(left, collapse = ", "))' \
    "$lib" "$cran" $still_missing
fi

if [ ! -f /usr/include/gtest/gtest.h ] || ! command -v cmake >/dev/null 2>&1; then
  echo "setup: GoogleTest and CMake are needed for the native tests; install libgtest-dev and cmake" >&2
  exit 1
fi
