// The thread policy as a region sees it.
#include "kit.h"

extern "C" SEXP kt_threads(SEXP wanted) {
  return Rf_ScalarInteger(kl_threads(Rf_asInteger(wanted)));
}
