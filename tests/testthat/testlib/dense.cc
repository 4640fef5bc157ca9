// .Call entries for the dense step's service switch and the optional lookup.
#include "kit.h"
#include <R_ext/Rdynload.h>

// Exported by the library (sibling/services.h), outside the kit's header.
typedef void (*scalarXbatch_fct)(const double *, int, int, const double *,
                                 int, int, int, double *, int);
extern scalarXbatch_fct Ext_scalarXbatch;
DL_FUNC optionalXport(const char *package, const char *name);

extern "C" {

// on: look the services up again (the batched one included); off: forget the
// batched service, as with a sibling that lacks it. TRUE when it is in use.
SEXP kt_batch_service(SEXP on) {
  if (Rf_asLogical(on)) includeXport();
  else Ext_scalarXbatch = NULL;
  return Rf_ScalarLogical(Ext_scalarXbatch != NULL);
}

// TRUE when `package` offers the service `name`; never R's error.
SEXP kt_optional_xport(SEXP package, SEXP name) {
  DL_FUNC f = optionalXport(CHAR(STRING_ELT(package, 0)), CHAR(STRING_ELT(name, 0)));
  return Rf_ScalarLogical(f != NULL);
}

}
