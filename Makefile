# Builds and installs both packages into a library inside the project.
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
export R_LIBS := $(LIB)

.PHONY: all install demo test check bench clean

all: install

install:
	@mkdir -p $(LIB)
	$(R) CMD INSTALL --no-test-load --library=$(LIB) sibling/Corvenkit
	$(R) CMD INSTALL --library=$(LIB) .

demo: install
	$(RSCRIPT) inst/scripts/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

check: install
	@rm -rf .check && mkdir -p .check
	cd .check && $(R) CMD build --no-build-vignettes --no-manual $(CURDIR)
	cd .check && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual morvelan_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' .check/morvelan.Rcheck/00check.log

bench: install
	$(RSCRIPT) bench/bench.R

clean:
	rm -rf .lib .check src/*/*.o src/*.so sibling/Corvenkit/src/*.o sibling/Corvenkit/src/*.so
