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
// U is an upper triangle: only U[r + c*n] with r <= c is read; it stands for
// the symmetric matrix with both triangles equal to it.
void AtA(double *A, int nrow, int ncol, double *C);
double XkCXtl(double *X, double *C, int nrow, int dim, int k, int l);
void XCXt(double *X, double *C, double *V, int nrow, int dim);
double xUy(double *x, double *U, double *y, int n);
double xUxz(double *x, double *U, int n, double *z);
double xUx(double *x, double *U, int n);
double x_UxPz(double *x, double *U, double *z, int n);
void matmult(double *A, double *B, double *C, int a, int b, int c);
void Xmatmult(double *A, double *B, double *C, int a, int b, int c);
void matmulttransposed(double *A, double *B, double *C, int a, int b, int c);
void Xmatmulttransposed(double *A, double *B, double *C, int a, int b, int c);
void matmult_2ndtransp(double *A, double *B, double *C, int a, int b, int c);
void matmult_tt(double *A, double *B, double *C, int a, int b, int c);
// A new a x c array from the C heap (the caller frees it); null when it
// cannot be allocated.
double *matrixmult(double *A, double *B, int a, int b, int c);
double ownround(double x);
double lonmod(double x, double m);
// The micro-kernel of the fast products (0 portable, 1 SSE2, 2 AVX2, else the
// best available); returns the one in force. Tests and benchmarks only.
int kl_mm_kernel(int which);

// ---- readers of R values ---------------------------------------------------

// ---- builders of R values --------------------------------------------------

#endif
