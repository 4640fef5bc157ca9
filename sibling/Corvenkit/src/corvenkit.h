// Corvenkit: the services that sibling packages look up with R_GetCCallable.
#ifndef CORVENKIT_H
#define CORVENKIT_H

#include <R.h>
#include <Rinternals.h>

// The utility record. Siblings read two ints by byte offset: the print level
// at 4 and the number of cores at 12, so the layout of the first 16 bytes is
// part of the contract.
struct utilsparam {
  int version;     // offset 0
  int printlevel;  // offset 4
  int reserved;    // offset 8
  int cores;       // offset 12
};
extern utilsparam UTILS;

// Handlers of an attached option list.
typedef void (*setparameterfct)(int, int, SEXP, char *, bool, int);
typedef void (*finalsetparameterfct)(int);
typedef void (*getparameterfct)(SEXP, int, int);

// Services (registered under the quoted names in init.cc).
double scalarX(double *x, double *y, int n, int mode);            // "scalarX"
void getUtilsParam(utilsparam **up);                              // "getUtilsParam"
void attachQVoptions(const char **prefixlist, int N, const char ***all,
                     int *allN, setparameterfct set,
                     finalsetparameterfct final, getparameterfct get,
                     void *del, int pl_offset, bool basic);       // "attachQVoptions"
void detachQVoptions(const char **prefixlist, int N);            // "detachQVoptions"
void relaxUnknownQVoption(bool relax);                           // "relaxUnknownQVoption"
void getErrorString(char *errorstring);                          // "getErrorString"
void setErrorLoc(char *errorloc);                                // "setErrorLoc"

void scalarX_init(void);  // picks the SIMD kernel once, at load

#endif
