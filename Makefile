# Builds and installs both packages into a library inside the project.
R       ?= R
RSCRIPT ?= Rscript
LIB     := $(CURDIR)/.lib
export R_LIBS := $(LIB)

.PHONY: all install demo test check bench clean install-asan check-asan check-valgrind fuzz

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
	cd .check && $(R) CMD build --no-manual $(CURDIR)
	cd .check && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual morvelan_*.tar.gz
	@! grep -E '^Status: .*(ERROR|WARNING)' .check/morvelan.Rcheck/00check.log

# Sanitizers: both packages instrumented, the runtime preloaded into an
# unchanged R, leak detection off (R itself does not free at exit), and a
# malloc() that cannot be served returns NULL as without the sanitizer (the
# code handles that; the sanitizer would abort instead). The test suite
# (with its short fuzzing), then a longer fuzzing.
ASAN_LIB := $(CURDIR)/.lib-asan
ASAN_RT  := $(shell gcc -print-file-name=libasan.so)
ASAN_ENV := R_LIBS=$(ASAN_LIB) LD_PRELOAD=$(ASAN_RT) \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  R_MAKEVARS_USER=$(CURDIR)/tools/asan.mk
ASAN_FUZZ_TIME ?= 60
install-asan:
	@test -f "$(ASAN_RT)" || { echo "no libasan.so for gcc: install the sanitizer runtime"; exit 1; }
	@mkdir -p $(ASAN_LIB)
	$(ASAN_ENV) $(R) CMD INSTALL --preclean --no-test-load --library=$(ASAN_LIB) sibling/Corvenkit
	$(ASAN_ENV) $(R) CMD INSTALL --preclean --no-test-load --library=$(ASAN_LIB) .
	@rm -f src/*.o src/*/*.o src/*.so sibling/Corvenkit/src/*.o sibling/Corvenkit/src/*.so

check-asan: install-asan
	$(ASAN_ENV) MORVELAN_SANITIZED=1 $(RSCRIPT) tools/run-tests.R
	$(ASAN_ENV) $(RSCRIPT) inst/fuzz/fuzz.R --time=$(ASAN_FUZZ_TIME) --seed=$(FUZZ_SEED)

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
	$(RSCRIPT) bench/bench.R

clean:
	rm -rf .lib .lib-asan .check .valgrind.log src/*/*.o src/*.so sibling/Corvenkit/src/*.o sibling/Corvenkit/src/*.so
