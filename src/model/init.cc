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
SEXP morvelanSet(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP morvelanClose(SEXP);
SEXP GoldenbergDistance(SEXP, SEXP, SEXP, SEXP);
SEXP VarDistance(SEXP, SEXP, SEXP);
SEXP filled(SEXP, SEXP);
SEXP isSparse(SEXP, SEXP);
SEXP GoldenbergNeighbours(SEXP, SEXP, SEXP, SEXP);
SEXP VarNeighbours(SEXP, SEXP, SEXP);
SEXP copyRows(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP freshVector(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP refillVector(SEXP, SEXP, SEXP);
SEXP statusRows(SEXP, SEXP, SEXP, SEXP);
SEXP firstNaN(SEXP, SEXP);
SEXP checkArgs(SEXP, SEXP, SEXP);
SEXP tiesRelease(SEXP);
SEXP defaultThreads(void);
SEXP grantedThreads(SEXP);
SEXP stepTuning(SEXP);
SEXP tieOrder(SEXP);

// R's tables hold every routine as a DL_FUNC and call it back with the
// argument count registered beside it. The cast to DL_FUNC goes through
// void (*)(void), the function type that compilers accept as a match for
// any other (-Wcast-function-type, in -Wextra).
#define ROUTINE(name) ((DL_FUNC) (void (*)(void)) &name)
#define CALLDEF(name, n) {#name, ROUTINE(name), n}

static const R_CMethodDef cMethods[] = {
  {"attachmorvelan", ROUTINE(attachmorvelan), 0, NULL},
  {"detachmorvelan", ROUTINE(detachmorvelan), 0, NULL},
  {NULL, NULL, 0, NULL}
};

static const R_CallMethodDef callMethods[] = {
  CALLDEF(morvelan, 26),
  CALLDEF(morvelanSteps, 5),
  CALLDEF(morvelanOpen, 5),
  CALLDEF(morvelanBatch, 5),
  CALLDEF(morvelanSet, 9),
  CALLDEF(morvelanClose, 1),
  CALLDEF(GoldenbergDistance, 4),
  CALLDEF(VarDistance, 3),
  CALLDEF(filled, 2),
  CALLDEF(isSparse, 2),
  CALLDEF(GoldenbergNeighbours, 4),
  CALLDEF(VarNeighbours, 3),
  CALLDEF(copyRows, 5),
  CALLDEF(freshVector, 5),
  CALLDEF(refillVector, 3),
  CALLDEF(statusRows, 4),
  CALLDEF(firstNaN, 2),
  CALLDEF(checkArgs, 3),
  CALLDEF(tiesRelease, 1),
  CALLDEF(defaultThreads, 0),
  CALLDEF(grantedThreads, 1),
  CALLDEF(stepTuning, 1),
  CALLDEF(tieOrder, 1),
  {NULL, NULL, 0}
};

// R finds this hook by name when it loads the library, so the suffix must match the library's
// name.
void R_init_morvelan(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, NULL, NULL);
  // With dynamic lookup off, a routine missing from both tables cannot be called by its name from
  // R.
  R_useDynamicSymbols(dll, FALSE);
  kl_threads_init();
}

void R_unload_morvelan(DllInfo *dll) { (void) dll; }

}  // extern "C"
