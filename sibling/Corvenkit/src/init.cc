#include "corvenkit.h"
#include <R_ext/Rdynload.h>

extern "C" SEXP CK_scalarX_kernels(SEXP, SEXP);
extern "C" SEXP CK_scalarXbatch(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP CK_setoptions(SEXP);
extern "C" SEXP CK_getoptions(void);

// R's tables and R_RegisterCCallable take every function as DL_FUNC, and
// each is called back with its own type. The cast through void (*)(void),
// which matches every function type, says so.
#define CK_FN(f) ((DL_FUNC) (void (*)(void)) (f))

extern "C" {

static const R_CallMethodDef callMethods[] = {
  {"CK_scalarX_kernels", CK_FN(&CK_scalarX_kernels), 2},
  {"CK_scalarXbatch", CK_FN(&CK_scalarXbatch), 5},
  {"CK_setoptions", CK_FN(&CK_setoptions), 1},
  {"CK_getoptions", CK_FN(&CK_getoptions), 0},
  {NULL, NULL, 0}
};

void R_init_Corvenkit(DllInfo *dll) {
  scalarX_init();
  scalarXbatch_init();
#define CK_REGISTER(name) R_RegisterCCallable("Corvenkit", #name, CK_FN(name))
  CK_REGISTER(scalarX);
  CK_REGISTER(scalarXbatch);
  CK_REGISTER(getUtilsParam);
  CK_REGISTER(attachQVoptions);
  CK_REGISTER(detachQVoptions);
  CK_REGISTER(relaxUnknownQVoption);
  CK_REGISTER(getErrorString);
  CK_REGISTER(setErrorLoc);
#undef CK_REGISTER
  R_registerRoutines(dll, NULL, callMethods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}

}  // extern "C"
