// stepTuning(): the settings of tests and benchmarks for the step's runs,
// and what the runs did.
//
// The step keeps no setting of its own: each call of the simulation routines
// and each batch of a run copies these into its step_data on R's thread
// (step_tuning_fill()), and the step reads them from there. They steer how
// work is split and waited for, never a value.
//
// stepTuning(settings): settings NULL (nothing set) or a named list of
// single values, any of
//   simd           -1: the widest instruction set of the processor; 0
//                  plain, 1 AVX2, 2 AVX-512 (as far as it has them)
//   lift           TRUE: the plan takes the threads asked for, however
//                  little the work
//   hold           TRUE: the first chunk is handed over (step.h)
//   runtime_waits  TRUE: the team form waits in the runtime's barrier
//   rows_from      -1: the plan's rule; otherwise the least m whose runs
//                  split their individuals over the threads (NA: never)
//   rows_order     -1: an order of its own where it pays; 0 never; 1
//                  wherever it can
//   scratch        TRUE: every run takes Nb and V as work arrays
//   rows_stream    -1: the split over individuals writes its rows past the
//                  caches where they are far larger than them; 0 never;
//                  1 always
// Returns the settings before the call in that form, with `widest` (the
// widest instruction set of the processor) and `counts` (runs since the
// library was loaded, those on more than one thread, chunks handed over,
// own orders searched, own orders taken from the weights, runs of the split
// over individuals that wrote their rows past the caches, sets of a run that
// started from the layout kept from an earlier set's start).
#include "kleinkram/messages.h"
#include "model/step/step.h"
#include <limits.h>
#include <string.h>

namespace {

step_tuning TUNING;  // all 0: as in use
step_counts COUNTS;

const char *const NAMES[] = {"simd", "lift", "hold", "runtime_waits", "rows_from",
                             "rows_order", "scratch", "rows_stream"};
enum { N_SETTINGS = 8 };

// Setting q of t in its R form.
int setting(const step_tuning &t, int q) {
  switch (q) {
  case 0: return t.simd - 1;
  case 1: return t.lift;
  case 2: return t.hold;
  case 3: return t.runtime_waits;
  case 4: return t.rows_from == 0 ? -1 : t.rows_from == INT_MAX ? NA_INTEGER : t.rows_from - 1;
  case 5: return t.rows_order == 0 ? -1 : t.rows_order == 1 ? 0 : 1;
  case 6: return t.scratch;
  default: return t.rows_stream == 0 ? -1 : t.rows_stream == 1 ? 0 : 1;
  }
}

// Setting q of t from v (an R integer: NA, or a value checked here).
void set(step_tuning &t, int q, int v) {
  switch (q) {
  case 0: t.simd = v == NA_INTEGER || v < 0 ? 0 : v + 1; break;
  case 1: t.lift = v != 0; break;
  case 2: t.hold = v != 0; break;
  case 3: t.runtime_waits = v != 0; break;
  case 4: t.rows_from = v == NA_INTEGER ? INT_MAX : v < 0 ? 0 : v == INT_MAX ? INT_MAX : v + 1; break;
  case 5: t.rows_order = v < 0 ? 0 : v == 0 ? 1 : 2; break;
  case 6: t.scratch = v != 0; break;
  default: t.rows_stream = v < 0 ? 0 : v == 0 ? 1 : 2;
  }
}

}  // namespace

void step_tuning_fill(step_data *d) {
  d->tune = TUNING;
  d->counts = &COUNTS;
}

extern "C" SEXP stepTuning(SEXP settings) {
  if (settings != R_NilValue && TYPEOF(settings) != VECSXP)
    located_error("stepTuning: 'settings' must be NULL or a named list");
  const R_xlen_t n = settings == R_NilValue ? 0 : XLENGTH(settings);
  SEXP names = Rf_getAttrib(settings, R_NamesSymbol);
  if (n > 0 && TYPEOF(names) != STRSXP)
    located_error("stepTuning: 'settings' must be NULL or a named list");
  // every setting checked before any is made
  step_tuning next = TUNING;
  for (R_xlen_t e = 0; e < n; e++) {
    const char *name = CHAR(STRING_ELT(names, e));
    int q = 0;
    while (q < N_SETTINGS && strcmp(name, NAMES[q]) != 0) q++;
    if (q == N_SETTINGS) located_errorf("stepTuning: no setting '%.50s'", name);
    SEXP v = VECTOR_ELT(settings, e);
    if ((TYPEOF(v) != INTSXP && TYPEOF(v) != LGLSXP && TYPEOF(v) != REALSXP) ||
        XLENGTH(v) != 1)
      located_errorf("stepTuning: '%.50s' must be a single number or logical", name);
    const int i = Rf_asInteger(v);
    if (i == NA_INTEGER && q != 4) located_errorf("stepTuning: '%.50s' may not be NA", name);
    set(next, q, i);
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, N_SETTINGS + 2));
  SEXP out_names = PROTECT(Rf_allocVector(STRSXP, N_SETTINGS + 2));
  for (int q = 0; q < N_SETTINGS; q++) {
    const int v = setting(TUNING, q);
    SET_VECTOR_ELT(out, q, (q >= 1 && q <= 3) || q == 6 ? Rf_ScalarLogical(v) : Rf_ScalarInteger(v));
    SET_STRING_ELT(out_names, q, Rf_mkChar(NAMES[q]));
  }
  SET_VECTOR_ELT(out, N_SETTINGS, Rf_ScalarInteger(step_widest_simd()));
  SET_STRING_ELT(out_names, N_SETTINGS, Rf_mkChar("widest"));
  SEXP counts = Rf_allocVector(REALSXP, 8);
  SET_VECTOR_ELT(out, N_SETTINGS + 1, counts);
  REAL(counts)[0] = COUNTS.runs;
  REAL(counts)[1] = COUNTS.parallel;
  REAL(counts)[2] = COUNTS.given;
  REAL(counts)[3] = COUNTS.searched;
  REAL(counts)[4] = COUNTS.taken;
  REAL(counts)[5] = COUNTS.streamed;
  REAL(counts)[6] = COUNTS.starts;
  REAL(counts)[7] = COUNTS.unput;
  SET_STRING_ELT(out_names, N_SETTINGS + 1, Rf_mkChar("counts"));
  Rf_setAttrib(out, R_NamesSymbol, out_names);
  TUNING = next;
  UNPROTECT(2);
  return out;
}
