// The thread policy as a region sees it.
#include "kit.h"

extern "C" {

SEXP kt_threads(SEXP wanted) {
  return Rf_ScalarInteger(kl_threads(Rf_asInteger(wanted)));
}

SEXP kt_threads_for(SEXP wanted, SEXP work, SEXP grain) {
  return Rf_ScalarInteger(kl_threads_for(Rf_asInteger(wanted), Rf_asReal(work),
                                         Rf_asReal(grain)));
}

SEXP kt_default_threads(void) { return Rf_ScalarInteger(kl_default_threads()); }

}
