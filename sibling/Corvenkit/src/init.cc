#include "corvenkit.h"
#include <R_ext/Rdynload.h>

extern "C" SEXP CK_scalarX_kernels(SEXP, SEXP);
extern "C" SEXP CK_scalarXbatch(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP CK_setoptions(SEXP);
extern "C" SEXP CK_getoptions(void);

extern "C" {

static const R_CallMethodDef callMethods[] = {
  {"CK_scalarX_kernels", (DL_FUNC) &CK_scalarX_kernels, 2},
  {"CK_scalarXbatch", (DL_FUNC) &CK_scalarXbatch, 5},
  {"CK_setoptions", (DL_FUNC) &CK_setoptions, 1},
  {"CK_getoptions", (DL_FUNC) &CK_getoptions, 0},
  {NULL, NULL, 0}
};

void R_init_Corvenkit(DllInfo *dll) {
  scalarX_init();
  scalarXbatch_init();
#define CK_REGISTER(name) R_RegisterCCallable("Corvenkit", #name, (DL_FUNC) name)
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
