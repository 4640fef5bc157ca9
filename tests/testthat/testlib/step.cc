// .Call entries for the step's switches of the tests.
#include "kit.h"

// Exported by the library (model/step/step.h).
int step_simd_level(int level);
void step_test_threads(int lift, int hold);
void step_test_counts(double *out);
int step_test_waiting(int own);

extern "C" SEXP kt_simd_level(SEXP level) {
  return Rf_ScalarInteger(step_simd_level(Rf_asInteger(level)));
}

extern "C" SEXP kt_step_threads(SEXP lift, SEXP hold) {
  step_test_threads(Rf_asLogical(lift) == TRUE, Rf_asLogical(hold) == TRUE);
  return R_NilValue;
}

extern "C" SEXP kt_step_waiting(SEXP own) {
  return Rf_ScalarInteger(step_test_waiting(Rf_asInteger(own)));
}

// Runs of the step, those on more than one thread, chunks handed over.
extern "C" SEXP kt_step_counts(void) {
  SEXP out = Rf_allocVector(REALSXP, 3);
  step_test_counts(REAL(out));
  return out;
}

int step_rows_min_m(int m);  // exported by the library (model/step/step.h)

// The least m that splits its individuals over the threads (-1: the plan's
// rule; a huge value: never); returns the setting before.
extern "C" SEXP kt_rows_min_m(SEXP m) {
  return Rf_ScalarInteger(step_rows_min_m(Rf_asInteger(m)));
}

int step_rows_order(int mode);  // exported by the library (model/step/step.h)
int step_test_scratch(int on);  // exported by the library (model/step/step.h)

// 1: every run takes Nb and V as work arrays, whose values after the call
// do not matter; returns the setting before.
extern "C" SEXP kt_test_scratch(SEXP on) {
  return Rf_ScalarInteger(step_test_scratch(Rf_asInteger(on)));
}


// Whether the split over individuals takes an order of its own (-1: where
// it pays; 0: never; 1: wherever it can); returns the setting before.
extern "C" SEXP kt_rows_order(SEXP mode) {
  return Rf_ScalarInteger(step_rows_order(Rf_asInteger(mode)));
}
