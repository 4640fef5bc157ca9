/*
 * Resolves Corvenkit's services into global function pointers, NULL until includeXport() has run.
 * A missing required service ends that call with an R error, while the optional one is left NULL.
 */
#include "sibling/services.h"

getErrorString_fct Ext_getErrorString = NULL;
setErrorLoc_fct Ext_setErrorLoc = NULL;
getUtilsParam_fct Ext_getUtilsParam = NULL;
attachQVoptions_fct Ext_attachQVoptions = NULL;
detachQVoptions_fct Ext_detachQVoptions = NULL;
relaxUnknownQVoption_fct Ext_relaxUnknownQVoption = NULL;
scalarX_fct Ext_scalarX = NULL;
scalarXbatch_fct Ext_scalarXbatch = NULL;
utilsparam *GLOBAL_UTILS = NULL;

// CK_LOOKUP(scalarX) becomes Ext_scalarX = ck_service<scalarX_fct>("scalarX"), so pointer, type
// and service must share one name.
#define CK_LOOKUP(name) Ext_##name = ck_service<name##_fct>(#name)

struct optional_lookup {
  const char *package, *name;
  DL_FUNC fn;
};

static SEXP optional_body(void *data) {
  optional_lookup *l = (optional_lookup *) data;
  l->fn = R_GetCCallable(l->package, l->name);
  return R_NilValue;
}

static SEXP optional_absent(SEXP cond, void *data) {
  (void) cond;
  ((optional_lookup *) data)->fn = NULL;
  return R_NilValue;
}

// R_GetCCallable raises an error for a service the package does not
// register; an older sibling simply lacks the newer services.
DL_FUNC optionalXport(const char *package, const char *name) {
  optional_lookup l = {package, name, NULL};
  // Body and handler both get &l: a DL_FUNC is no R object, so the result comes back in l.fn.
  R_tryCatchError(optional_body, &l, optional_absent, &l);
  return l.fn;
}

void includeXport() {
  CK_LOOKUP(getErrorString);
  CK_LOOKUP(setErrorLoc);
  CK_LOOKUP(getUtilsParam);
  CK_LOOKUP(attachQVoptions);
  CK_LOOKUP(detachQVoptions);
  CK_LOOKUP(relaxUnknownQVoption);
  CK_LOOKUP(scalarX);
  // Tests for NULL are needed before use, unlike for the pointers above.
  Ext_scalarXbatch =
      (scalarXbatch_fct) (void (*)(void)) optionalXport("Corvenkit", "scalarXbatch");
}
