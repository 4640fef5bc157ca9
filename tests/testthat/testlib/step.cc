// .Call entry for the step's instruction set switch.
#include "kit.h"

int step_simd_level(int level);  // exported by the library (model/step/step.h)

extern "C" SEXP kt_simd_level(SEXP level) {
  return Rf_ScalarInteger(step_simd_level(Rf_asInteger(level)));
}
