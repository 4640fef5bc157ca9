# Builds and installs both packages into a library inside the project.
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
export R_LIBS := $(LIB)
# R CMD INSTALL (and build and check, which install) compiles JOBS objects
# at once: its make takes -j from MAKEFLAGS. .ci/run gives it the
# processors it may use.
JOBS    ?= 1
RCMD    := MAKEFLAGS=-j$(JOBS) $(R) CMD

.PHONY: all install stale-objects demo test check bench clean install-asan check-asan test-asan \
  fuzz-asan check-valgrind fuzz install-noomp test-noomp test-slurm test-browser

all: install

# The package, then its vignettes built with it into inst/doc (again only
# when a vignette's source changed) and the package installed once more with
# them, so that vignette(package = "morvelan") finds them.
install:
	@mkdir -p $(LIB)
	@$(MAKE) --no-print-directory stale-objects
	$(RCMD) INSTALL --no-test-load --library=$(LIB) sibling/Corvenkit
	$(RCMD) INSTALL --library=$(LIB) .
	@built=$$($(RSCRIPT) tools/vignettes.R) || exit 1; \
	if [ "$$built" = built ]; then \
	  echo "vignettes built into inst/doc; installing them"; \
	  $(RCMD) INSTALL --library=$(LIB) . ; fi

# R's build of a package knows no header dependencies: an object older than
# a header of its package is removed, so that a changed header rebuilds what
# may include it (a struct laid out anew would otherwise meet objects built
# with the old layout).
stale-objects:
	@for d in src sibling/Corvenkit/src; do \
	  h=$$(find $$d -name '*.h' -exec ls -t {} + | head -n 1); \
	  [ -n "$$h" ] && find $$d -name '*.o' ! -newer "$$h" -delete; \
	  [ -n "$$h" ] && find $$d -name '*.so' ! -newer "$$h" -delete; \
	done; true

demo: install
	$(RSCRIPT) inst/scripts/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

# The tests of sweeps and fits on Slurm (tests/testthat/test-slurm.R),
# against a real one-node Slurm started for them (tools/slurm-local.sh:
# Debian's slurmctld, slurmd, slurm-client and munge, everything under a
# temporary folder, on 127.0.0.1) and stopped by its pids after them,
# whatever happens; a skipped test counts as failed.
test-slurm: install
	@d=$$(mktemp -d "$${TMPDIR:-/tmp}/morvelan-slurm.XXXXXX"); \
	trap 'bash tools/slurm-local.sh stop "$$d"; rm -rf "$$d"' EXIT; \
	bash tools/slurm-local.sh start "$$d" || exit 1; \
	. "$$d/env"; export MORVELAN_SLURM="$$d"; \
	$(RSCRIPT) tools/run-tests.R --filter=slurm --no-skips

# The explorer's tests (tests/testthat/test-explorer*.R): its server
# through shiny::testServer, its page in a real browser through shinytest2
# driving Chromium. They read the library .lib-browser first, where
# `Rscript tools/r-packages.R --browser=.lib-browser` puts the packages
# they need in the versions they ask for; the app's child R process finds
# both libraries through R_LIBS. A skipped test counts as failed.
BROWSER_LIB := $(CURDIR)/.lib-browser
test-browser: install
	R_LIBS=$(BROWSER_LIB):$(LIB) NOT_CRAN=true $(RSCRIPT) tools/run-tests.R --filter=explorer --no-skips

# R CMD check as CRAN runs it (--as-cran), on the built tarball and offline:
# the incoming checks make no remote look-ups. tools/check-log.R then fails
# on every ERROR and WARNING, and on every NOTE but those that a machine
# without network cannot avoid. It needs every suggested package: those
# that only the browser tests' library holds are found there, after the
# machine's own (whose testthat the suite runs on, as in make test). The
# shared object is installed without its debug information, as R's --strip
# and binary packages have it (with -g that is most of its size; the
# symbols stay for the check of the compiled code). The manual
# (PDF and HTML) takes pdflatex: where it is missing the manual is left
# out, and said so; CHECK_MANUAL=yes insists on it (.ci/run, which installs
# LaTeX). Without the Inconsolata font that R's manual asks for (Debian's
# texlive-fonts-extra, half a gigabyte) the manual is typeset in Times.
CHECK_MANUAL ?= $(if $(shell command -v pdflatex 2>/dev/null),yes,no)
SITE_LIBS = $(shell $(RSCRIPT) -e 'cat(.Library.site, sep = ":")' 2>/dev/null)
CHECK_ENV = R_LIBS_SITE=$(SITE_LIBS):$(BROWSER_LIB) \
  _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
  _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_FORCE_SUGGESTS_=false \
  $(if $(shell kpsewhich inconsolata.sty 2>/dev/null),,R_RD4PDF="times,hyper")
check: install
	@$(CHECK_ENV) $(RSCRIPT) tools/suggested.R
	@rm -rf .check && mkdir -p .check
	cd .check && $(RCMD) build --no-manual $(CURDIR)
	@[ "$(CHECK_MANUAL)" = yes ] || echo "make check: no pdflatex, so the manual is not checked (CHECK_MANUAL=yes checks it)"
	cd .check && rc=0; $(CHECK_ENV) $(RCMD) check --as-cran $(if $(filter yes,$(CHECK_MANUAL)),,--no-manual) \
	  morvelan_*.tar.gz || rc=$$?; \
	  $(RSCRIPT) $(CURDIR)/tools/check-log.R morvelan.Rcheck/00check.log && exit $$rc

# Sanitizers: both packages instrumented, the runtime preloaded into an
# unchanged R, leak detection off (R itself does not free at exit), and a
# malloc() that cannot be served returns NULL as without the sanitizer (the
# code handles that; the sanitizer would abort instead). The preloaded
# runtime reaches every program those processes start, and hangs procps'
# ps: tools/asan-bin, first on the PATH, runs ps without it. The test suite
# (with its short fuzzing), then a longer fuzzing.
ASAN_LIB := $(CURDIR)/.lib-asan
ASAN_RT  := $(shell gcc -print-file-name=libasan.so)
ASAN_ENV := R_LIBS=$(ASAN_LIB) LD_PRELOAD=$(ASAN_RT) PATH=$(CURDIR)/tools/asan-bin:$(PATH) \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  R_MAKEVARS_USER=$(CURDIR)/tools/asan.mk
ASAN_FUZZ_TIME ?= 60
install-asan:
	@test -f "$(ASAN_RT)" || { echo "no libasan.so for gcc: install the sanitizer runtime"; exit 1; }
	@mkdir -p $(ASAN_LIB)
	$(ASAN_ENV) $(RCMD) INSTALL --preclean --no-test-load --library=$(ASAN_LIB) sibling/Corvenkit
	$(ASAN_ENV) $(RCMD) INSTALL --preclean --no-test-load --library=$(ASAN_LIB) .
	@rm -f src/*.o src/*/*.o src/*/*/*.o src/*/*/*/*.o src/*.so sibling/Corvenkit/src/*.o sibling/Corvenkit/src/*.so

check-asan: install-asan
	$(MAKE) --no-print-directory test-asan && $(MAKE) --no-print-directory fuzz-asan

# The two halves of check-asan, on what install-asan installed.
test-asan:
	$(ASAN_ENV) MORVELAN_SANITIZED=1 $(RSCRIPT) tools/run-tests.R
fuzz-asan:
	$(ASAN_ENV) $(RSCRIPT) inst/fuzz/fuzz.R --time=$(ASAN_FUZZ_TIME) --seed=$(FUZZ_SEED)

# A build without OpenMP (as with a compiler that has none) and with
# -Wall -Wextra, through tools/noomp.mk, into a library of its own; then the
# test suite on it. The build lists the warnings in the code of both
# packages (the last line counts them: 0 is the aim; .ci/run fails on any)
# and keeps their logs in .lib-noomp/build-Corvenkit.log and
# .lib-noomp/build.log.
NOOMP_LIB := $(CURDIR)/.lib-noomp
NOOMP_ENV := R_LIBS=$(NOOMP_LIB) R_MAKEVARS_USER=$(CURDIR)/tools/noomp.mk
NOOMP_LOGS := $(NOOMP_LIB)/build-Corvenkit.log $(NOOMP_LIB)/build.log
WARNING_LINE := '^[^ ]+:[0-9]+:[0-9]+: warning:'
install-noomp:
	@mkdir -p $(NOOMP_LIB)
	$(NOOMP_ENV) $(RCMD) INSTALL --preclean --no-test-load --library=$(NOOMP_LIB) sibling/Corvenkit \
	  > $(NOOMP_LIB)/build-Corvenkit.log 2>&1 || { cat $(NOOMP_LIB)/build-Corvenkit.log; exit 1; }
	$(NOOMP_ENV) $(RCMD) INSTALL --preclean --library=$(NOOMP_LIB) . > $(NOOMP_LIB)/build.log 2>&1 \
	  || { cat $(NOOMP_LIB)/build.log; exit 1; }
	@rm -f src/*.o src/*/*.o src/*/*/*.o src/*/*/*/*.o src/*.so sibling/Corvenkit/src/*.o sibling/Corvenkit/src/*.so
	@grep -HE $(WARNING_LINE) $(NOOMP_LOGS) || true
	@echo "compiler warnings in the code of Corvenkit and morvelan: $$(cat $(NOOMP_LOGS) | grep -cE $(WARNING_LINE))"

test-noomp: install-noomp
	$(NOOMP_ENV) $(RSCRIPT) tools/run-tests.R

# Random and mutated calls of every routine R can call, in a child R.
FUZZ_TIME ?= 60
FUZZ_SEED ?= 1
fuzz: install
	$(RSCRIPT) inst/fuzz/fuzz.R --time=$(FUZZ_TIME) --seed=$(FUZZ_SEED)

# The test suite under valgrind's memcheck; fails on any error it reports.
# The fuzzing test runs its child under the same valgrind.
VALGRIND := valgrind --error-exitcode=9 --track-origins=no \
  --suppressions=$(CURDIR)/tools/valgrind.supp
check-valgrind: install
	R_LIBS=$(LIB) MORVELAN_VALGRIND=1 MORVELAN_VALGRIND_CMD="$(VALGRIND) -q" \
	  $(R) -d "$(VALGRIND) --log-file=$(CURDIR)/.valgrind.log" --vanilla -f tools/run-tests.R
	@grep -E 'ERROR SUMMARY' .valgrind.log | tail -1

bench: install
	sh tools/bench-blas.sh
	$(RSCRIPT) bench/bench.R

clean:
	rm -rf .lib .lib-asan .lib-noomp .check inst/doc .valgrind.log src/*/*.o src/*/*/*.o src/*/*/*/*.o src/*.so sibling/Corvenkit/src/*.o sibling/Corvenkit/src/*.so
