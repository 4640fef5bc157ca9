// Vector-matrix products. xA and xAx take every scalar product from the
// sibling's "scalarX"; Ax sums inline in ascending column order.
#include "kleinkram/nofma.h"
#include "kleinkram/kleinkram.h"
#include "kleinkram/messages.h"
#include "kleinkram/threads.h"
#include "options/xport.h"

// Sizes below which a product is not worth starting threads for.
#define KL_SMALL 20

// The line numbers that the internal faults name. They are fixed values that
// callers see and may compare, not lines of this file: they stay as they are
// when the file changes.
#define LINE_XA_NOOMP 58
#define LINE_XA       69
#define LINE_XA_TWO   82
#define LINE_AX       105
#define LINE_AX_TWO   133

static inline void copy_identity(double *x, int nrow, int ncol, double *y,
                                 const char *fct, int line) {
  if (nrow != ncol || nrow <= 0) internal_fault(fct, "kleinkram", line);
  memcpy(y, x, sizeof(double) * nrow);
}

static inline int cols_threads(int nrow, int ncol) {
  return nrow > KL_SMALL && ncol > KL_SMALL ? kl_threads(CORES) : 1;
}

void xA_noomp(double *x, double *A, int nrow, int ncol, double *y) {
  if (A == NULL) { copy_identity(x, nrow, ncol, y, "xA_noomp", LINE_XA_NOOMP); return; }
  for (int j = 0; j < ncol; j++)
    y[j] = Ext_scalarX(x, A + (ptrdiff_t) j * nrow, nrow, 6);
}

void xA(double *x, double *A, int nrow, int ncol, double *y) {
  if (A == NULL) { copy_identity(x, nrow, ncol, y, "xA", LINE_XA); return; }
  scalarX_fct sp = Ext_scalarX;
#ifdef _OPENMP
#pragma omp parallel num_threads(cols_threads(nrow, ncol))
#endif
  {
    int lo, hi;
    static_block(ncol, &lo, &hi);
    for (int j = lo; j < hi; j++)
      y[j] = sp(x, A + (ptrdiff_t) j * nrow, nrow, 6);
  }
}

void xA(double *x1, double *x2, double *A, int nrow, int ncol, double *y1,
        double *y2) {
  if (A == NULL) {
    if (nrow != ncol || nrow <= 0) internal_fault("xA", "kleinkram", LINE_XA_TWO);
    memcpy(y1, x1, sizeof(double) * nrow);
    memcpy(y2, x2, sizeof(double) * nrow);
    return;
  }
  for (int j = 0; j < ncol; j++) {
    double *col = A + (ptrdiff_t) j * nrow;
    y1[j] = Ext_scalarX(x1, col, nrow, 6);
    y2[j] = Ext_scalarX(x2, col, nrow, 6);
  }
}

void Ax(double *A, double *x, int nrow, int ncol, double *y) {
  if (A == NULL) { copy_identity(x, nrow, ncol, y, "Ax", LINE_AX); return; }
#ifdef _OPENMP
#pragma omp parallel num_threads(cols_threads(nrow, ncol))
#endif
  {
    int lo, hi;
    static_block(nrow, &lo, &hi);
    // Rows lo..hi-1, each summed in ascending j from 0.0; running the rows of
    // the block side by side keeps the walk through A contiguous.
    for (int i = lo; i < hi; i++) y[i] = 0.0;
    for (int j = 0; j < ncol; j++) {
      const double *col = A + (ptrdiff_t) j * nrow;
      double xj = x[j];
      for (int i = lo; i < hi; i++) {
        double p = col[i] * xj;
        y[i] += p;
      }
    }
  }
}

void Ax(double *A, double *x1, double *x2, int nrow, int ncol, double *y1,
        double *y2) {
  if (A == NULL) {
    if (nrow != ncol || nrow <= 0) internal_fault("Ax", "kleinkram", LINE_AX_TWO);
    memcpy(y1, x1, sizeof(double) * nrow);
    memcpy(y2, x2, sizeof(double) * nrow);
    return;
  }
  for (int i = 0; i < nrow; i++) y1[i] = y2[i] = 0.0;
  for (int j = 0; j < ncol; j++) {
    const double *col = A + (ptrdiff_t) j * nrow;
    double a = x1[j], b = x2[j];
    for (int i = 0; i < nrow; i++) {
      double p = col[i] * a, q = col[i] * b;
      y1[i] += p;
      y2[i] += q;
    }
  }
}

void xAx(double *x, double *A, int n, double *result) {
  double acc = 0.0;
  scalarX_fct sp = Ext_scalarX;
#ifdef _OPENMP
#pragma omp parallel num_threads(n > KL_SMALL ? kl_threads(CORES) : 1)
#endif
  {
    int lo, hi;
    static_block(n, &lo, &hi);
    double mine = 0.0;
    for (int i = lo; i < hi; i++) {
      double p = x[i] * sp(x, A + (ptrdiff_t) i * n, n, 6);
      mine += p;
    }
    atomic_add(&acc, mine);
  }
  *result = acc;
}
