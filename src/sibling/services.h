// The services of the sibling package Corvenkit, looked up by name.
#ifndef SIBLING_SERVICES_H
#define SIBLING_SERVICES_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

// The sibling's utility record; the library reads only these two ints.
struct utilsparam {
  int reserved0;
  int printlevel;  // byte offset 4
  int reserved8;
  int cores;       // byte offset 12
};

typedef void (*setparameterfct)(int, int, SEXP, char *, bool, int);
typedef void (*finalsetparameterfct)(int);
typedef void (*getparameterfct)(SEXP, int, int);

typedef void (*getErrorString_fct)(char *);
typedef void (*setErrorLoc_fct)(char *);
typedef void (*getUtilsParam_fct)(utilsparam **);
typedef void (*attachQVoptions_fct)(const char **, int, const char ***, int *,
                                    setparameterfct, finalsetparameterfct,
                                    getparameterfct, void *, int, bool);
typedef void (*detachQVoptions_fct)(const char **, int);
typedef void (*relaxUnknownQVoption_fct)(bool);
typedef double (*scalarX_fct)(double *, double *, int, int);
// r[q + p*ldr] = "scalarX" of x column p and y column q, for p < nx, q < ny.
typedef void (*scalarXbatch_fct)(const double *x, int ldx, int nx,
                                 const double *y, int ldy, int ny, int n,
                                 double *r, int ldr);

extern getErrorString_fct Ext_getErrorString;
extern setErrorLoc_fct Ext_setErrorLoc;
extern getUtilsParam_fct Ext_getUtilsParam;
extern attachQVoptions_fct Ext_attachQVoptions;
extern detachQVoptions_fct Ext_detachQVoptions;
extern relaxUnknownQVoption_fct Ext_relaxUnknownQVoption;
extern scalarX_fct Ext_scalarX;
// Optional: a sibling without "scalarXbatch" leaves it NULL, and dense
// weights then take one "scalarX" call per value.
extern scalarXbatch_fct Ext_scalarXbatch;
extern utilsparam *GLOBAL_UTILS;

void includeXport();

// A service of Corvenkit by name (R ends the call when it has none). R hands
// every service out as DL_FUNC; the cast through void (*)(void), which matches
// every function type, says that the type is the service's own.
template <typename F> inline F ck_service(const char *name) {
  return (F) (void (*)(void)) R_GetCCallable("Corvenkit", name);
}

// R_GetCCallable(package, name), or NULL where the package does not offer
// the service (instead of R's error). On R's thread.
DL_FUNC optionalXport(const char *package, const char *name);

#endif
