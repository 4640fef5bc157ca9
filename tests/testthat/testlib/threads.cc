// The thread policy as a region sees it.
#include <R.h>
#include <Rinternals.h>

int kl_threads(int wanted);

extern "C" SEXP kt_threads(SEXP wanted) {
  return Rf_ScalarInteger(kl_threads(Rf_asInteger(wanted)));
}
