// The library's door to R: the registration tables, one place for all.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include "threads.h"
#include "options.h"

extern "C" {

SEXP morvelan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
              SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
              SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP morvelanSteps(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                   SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                   SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP GoldenbergDistance(SEXP, SEXP, SEXP, SEXP);
SEXP VarDistance(SEXP, SEXP, SEXP);
SEXP filled(SEXP, SEXP);
SEXP isSparse(SEXP, SEXP);

static const R_CMethodDef cMethods[] = {
  {"attachmorvelan", (DL_FUNC) &attachmorvelan, 0, NULL},
  {"detachmorvelan", (DL_FUNC) &detachmorvelan, 0, NULL},
  {NULL, NULL, 0, NULL}
};

static const R_CallMethodDef callMethods[] = {
  {"morvelan", (DL_FUNC) &morvelan, 26},
  {"morvelanSteps", (DL_FUNC) &morvelanSteps, 30},
  {"GoldenbergDistance", (DL_FUNC) &GoldenbergDistance, 4},
  {"VarDistance", (DL_FUNC) &VarDistance, 3},
  {"filled", (DL_FUNC) &filled, 2},
  {"isSparse", (DL_FUNC) &isSparse, 2},
  {NULL, NULL, 0}
};

void R_init_morvelan(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  kl_threads_init();
}

void R_unload_morvelan(DllInfo *dll) { (void) dll; }

}  // extern "C"
