// Signatures of the kit's exported C++ functions, as sibling packages see
// them. The test library links morvelan.so and is loaded with RTLD_NOW, so a
// signature that does not match the library's fails at load.
#ifndef KLTEST_KIT_H
#define KLTEST_KIT_H
#include <R.h>
#include <Rinternals.h>

extern int CORES;
void includeXport();

void xA(double *x, double *A, int nrow, int ncol, double *y);
void xA_noomp(double *x, double *A, int nrow, int ncol, double *y);
void xA(double *x1, double *x2, double *A, int nrow, int ncol, double *y1,
        double *y2);
void Ax(double *A, double *x, int nrow, int ncol, double *y);
void Ax(double *A, double *x1, double *x2, int nrow, int ncol, double *y1,
        double *y2);
void xAx(double *x, double *A, int n, double *result);

#endif
