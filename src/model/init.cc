// The library's door to R: the registration tables, one place for all.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include "kleinkram/threads.h"
#include "options/options.h"

extern "C" {

SEXP morvelan(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
              SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
              SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP morvelanSteps(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP morvelanOpen(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP morvelanBatch(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP morvelanClose(SEXP);
SEXP GoldenbergDistance(SEXP, SEXP, SEXP, SEXP);
SEXP VarDistance(SEXP, SEXP, SEXP);
SEXP filled(SEXP, SEXP);
SEXP isSparse(SEXP, SEXP);
SEXP GoldenbergNeighbours(SEXP, SEXP, SEXP, SEXP);
SEXP VarNeighbours(SEXP, SEXP, SEXP);
SEXP copyRows(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP freshVector(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP statusRows(SEXP, SEXP, SEXP, SEXP);
SEXP firstNaN(SEXP, SEXP);
SEXP checkArgs(SEXP, SEXP, SEXP);
SEXP defaultThreads(void);
SEXP grantedThreads(SEXP);
SEXP stepTuning(SEXP);
SEXP tieOrder(SEXP);

// R's tables take every routine as DL_FUNC and call it back with the
// registered argument count: the casts below are by design.
#if defined(__clang__)
#if __has_warning("-Wcast-function-type")
#pragma clang diagnostic ignored "-Wcast-function-type"
#endif
#elif defined(__GNUC__) && __GNUC__ >= 8
#pragma GCC diagnostic ignored "-Wcast-function-type"
#endif

static const R_CMethodDef cMethods[] = {
  {"attachmorvelan", (DL_FUNC) &attachmorvelan, 0, NULL},
  {"detachmorvelan", (DL_FUNC) &detachmorvelan, 0, NULL},
  {NULL, NULL, 0, NULL}
};

static const R_CallMethodDef callMethods[] = {
  {"morvelan", (DL_FUNC) &morvelan, 26},
  {"morvelanSteps", (DL_FUNC) &morvelanSteps, 5},
  {"morvelanOpen", (DL_FUNC) &morvelanOpen, 5},
  {"morvelanBatch", (DL_FUNC) &morvelanBatch, 5},
  {"morvelanClose", (DL_FUNC) &morvelanClose, 1},
  {"GoldenbergDistance", (DL_FUNC) &GoldenbergDistance, 4},
  {"VarDistance", (DL_FUNC) &VarDistance, 3},
  {"filled", (DL_FUNC) &filled, 2},
  {"isSparse", (DL_FUNC) &isSparse, 2},
  {"GoldenbergNeighbours", (DL_FUNC) &GoldenbergNeighbours, 4},
  {"VarNeighbours", (DL_FUNC) &VarNeighbours, 3},
  {"copyRows", (DL_FUNC) &copyRows, 5},
  {"freshVector", (DL_FUNC) &freshVector, 5},
  {"statusRows", (DL_FUNC) &statusRows, 4},
  {"firstNaN", (DL_FUNC) &firstNaN, 2},
  {"checkArgs", (DL_FUNC) &checkArgs, 3},
  {"defaultThreads", (DL_FUNC) &defaultThreads, 0},
  {"grantedThreads", (DL_FUNC) &grantedThreads, 1},
  {"stepTuning", (DL_FUNC) &stepTuning, 1},
  {"tieOrder", (DL_FUNC) &tieOrder, 1},
  {NULL, NULL, 0}
};

void R_init_morvelan(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  kl_threads_init();
}

void R_unload_morvelan(DllInfo *dll) { (void) dll; }

}  // extern "C"
