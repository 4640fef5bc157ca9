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

// "scalarXbatch": r[q + p*ldr] = scalarX(x + p*ldx, y + q*ldy, n, 6) for
// every p < nx and q < ny, each the very bit pattern that "scalarX" returns
// for its pair (same lanes, tail and pairwise combination; no FMA), whatever
// the sizes, leading dimensions or SIMD kernel. Reads the first n elements
// of those columns only and writes only those results (r must not overlap
// x or y); n <= 0 gives 0.0. Calls no R function and keeps no state between
// calls, so it may run on many threads at once. Its scratch, at most about
// 4 MB, comes from malloc; without it the values are computed one "scalarX"
// at a time. Fastest with many columns on both
// sides (each y column is read once, the x columns once per 8 y columns).
void scalarXbatch(const double *x, int ldx, int nx, const double *y, int ldy,
                  int ny, int n, double *r, int ldr);

void scalarX_init(void);

// The last stage of every "scalarX" value, single or batched: the 16 lane
// sums combined pairwise, ((s0+s1)+(s2+s3))+..., then the tail added. One
// definition, so that the batch cannot drift from the single product.
inline double ck_combine_lanes(const double *s, double tail) {
  double a = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  double b = ((s[8] + s[9]) + (s[10] + s[11])) + ((s[12] + s[13]) + (s[14] + s[15]));
  return (a + b) + tail;
}       // pick the SIMD kernels once, at load
void scalarXbatch_init(void);

#endif
