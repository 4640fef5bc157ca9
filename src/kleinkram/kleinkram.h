// kleinkram: the utility kit shared with sibling packages. Dense kernels over
// column-major double arrays, readers of R values and builders of R values.
// Kernels run their parallel regions with CORES threads (see threads.h);
// readers and builders call R and run on R's thread only.
#ifndef KLEINKRAM_H
#define KLEINKRAM_H

#include <R.h>
#include <Rinternals.h>

extern int CORES;  // threads that the parallel kernels request
extern int PL;     // print level

// ---- vector-matrix products ----------------------------------------------
// A null matrix stands for the identity (nrow == ncol > 0 only).
void xA(double *x, double *A, int nrow, int ncol, double *y);
void xA_noomp(double *x, double *A, int nrow, int ncol, double *y);
void xA(double *x1, double *x2, double *A, int nrow, int ncol, double *y1,
        double *y2);
void Ax(double *A, double *x, int nrow, int ncol, double *y);
void Ax(double *A, double *x1, double *x2, int nrow, int ncol, double *y1,
        double *y2);
void xAx(double *x, double *A, int n, double *result);

// ---- matrix products -------------------------------------------------------

// ---- readers of R values ---------------------------------------------------

// ---- builders of R values --------------------------------------------------

#endif
