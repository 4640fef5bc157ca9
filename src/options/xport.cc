/*
 * Looks up Corvenkit's services by name and keeps them in global pointers, which stay NULL until
 * includeXport() has run.
 */
#include "options/xport.h"

getErrorString_fct Ext_getErrorString = NULL;
setErrorLoc_fct Ext_setErrorLoc = NULL;
getUtilsParam_fct Ext_getUtilsParam = NULL;
attachQVoptions_fct Ext_attachQVoptions = NULL;
detachQVoptions_fct Ext_detachQVoptions = NULL;
relaxUnknownQVoption_fct Ext_relaxUnknownQVoption = NULL;
scalarX_fct Ext_scalarX = NULL;
utilsparam *GLOBAL_UTILS = NULL;

#define CK_LOOKUP(name) Ext_##name = ck_service<name##_fct>(#name)

// GLOBAL_UTILS is not set here; attachmorvelan() fills it afterwards through Ext_getUtilsParam.
void includeXport() {
  CK_LOOKUP(getErrorString);
  CK_LOOKUP(setErrorLoc);
  CK_LOOKUP(getUtilsParam);
  CK_LOOKUP(attachQVoptions);
  CK_LOOKUP(detachQVoptions);
  CK_LOOKUP(relaxUnknownQVoption);
  CK_LOOKUP(scalarX);
}
