# Developer entry points. Everything installs into the project library .lib/, never into the
# user's own R library.
R_LIB := $(CURDIR)/.lib
export R_LIBS := $(R_LIB)

.PHONY: setup install test sanitize fuzz demo check bench accuracy docs format clean

setup:
	@bash dev/setup.sh

# R CMD INSTALL rebuilds only sources it sees changed; a changed header must rebuild them all.
# The objects it leaves in src/ are the ones the native tests link. dev/Makevars turns the
# compiler's warnings on (any warning is printed here) and precompiles RcppArmadillo.h into
# build/pch.
install: setup
	@mkdir -p $(R_LIB)
	@if [ -f $(R_LIB)/QUORLE/libs/QUORLE.so ] && \
	    [ -n "$$(find src -name '*.h' -newer $(R_LIB)/QUORLE/libs/QUORLE.so)" ]; then \
	  rm -f src/*.o src/*.so; fi
	@mkdir -p build
	@R_MAKEVARS_USER=$(CURDIR)/dev/Makevars QUORLE_PCH_DIR=$(CURDIR)/build/pch MAKEFLAGS=-j2 \
	  R CMD INSTALL --no-multiarch --library=$(R_LIB) . >build/install.log 2>&1 || \
	  { cat build/install.log; exit 1; }
	@if grep -q 'warning:' build/install.log; then \
	  echo "compiler warnings (build/install.log):"; grep -A4 'warning:' build/install.log; fi
	@echo "QUORLE installed into $(R_LIB)"

test: install
	@bash dev/run-tests.sh

# Both suites on a build instrumented with AddressSanitizer and UndefinedBehaviorSanitizer
# (package in .lib-san, native tests in build/native-san); fails on any sanitizer report.
# SANITIZE_SCOPE=ci runs the subset that continuous integration runs (see dev/sanitize.sh).
sanitize: setup
	@bash dev/sanitize.sh $(SANITIZE_SCOPE)

# Mutated tree strings from real fits through the prediction routine, on the instrumented
# build; FUZZ_INPUTS sets the number of inputs (default 300000).
fuzz: setup
	@bash dev/fuzz.sh

# The demo installs from a built source package: R CMD INSTALL of the source tree does not build
# the vignettes that ?quorle points to, R CMD build does (it compiles the package once more in a
# temporary library to run them).
demo: setup
	@rm -rf build/demo && mkdir -p build/demo
	@cd build/demo && R CMD build $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }
	@MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library=$(R_LIB) build/demo/QUORLE_*.tar.gz \
	  >build/demo/install.log 2>&1 || { cat build/demo/install.log; exit 1; }
	@Rscript --vanilla -e 'v <- vignette(package = "QUORLE")$$results[, "Item"]; if (!length(v)) stop("no vignettes installed"); cat("Vignettes:", v, "\n")'
	@Rscript --vanilla dev/demo.R

docs:
	@bash dev/setup.sh roxygen2
	@Rscript -e 'roxygen2::roxygenise(load_code = roxygen2::load_source)'

check: setup
	@rm -rf build/check && mkdir -p build/check
	@cd build/check && R CMD build $(CURDIR) && R_LIBS=$(R_LIB) R CMD check --as-cran --no-manual QUORLE_*.tar.gz

bench: install
	@bash dev/setup.sh dbarts stochtree $$( [ "$${BENCH_BART:-0}" = 1 ] && echo BART )
	@bash bench/run.sh

# The accuracy study against varying-coefficient peers, Gaussian and binary outcomes (hours;
# ACCURACY_QUICK=1 for a smoke run, ACCURACY_PARTS=gaussian or binary for one part).
accuracy: install
	@bash dev/setup.sh mgcv dbarts grf stochtree MASS nlme lme4
	@bash bench/accuracy/run.sh

format:
	@clang-format -i src/*.h src/*.cpp tests/native/*.h tests/native/*.cpp

clean:
	@rm -rf build .lib-san src/*.o src/*.so
