// Vector-matrix products. xA and xAx take every scalar product from the
// sibling's "scalarX"; Ax sums inline in ascending column order. Each output
// entry of xA and Ax comes from one sum by one thread, so the columns (rows)
// are handed out in dynamic chunks: any split gives the same values.
#include "kleinkram/nofma.h"
#include "kleinkram/kleinkram.h"
#include "kleinkram/messages.h"
#include "kleinkram/threads.h"
#include "sibling/services.h"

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

// The identity for a null matrix, for a square positive size only.
static inline void copy_identity(double *x, int nrow, int ncol, double *y,
                                 const char *fct, int line) {
  if (nrow != ncol || nrow <= 0) internal_fault(fct, "kleinkram", line);
  memcpy(y, x, sizeof(double) * nrow);
}

static inline void copy_identity(double *x1, double *x2, int nrow, int ncol,
                                 double *y1, double *y2, const char *fct,
                                 int line) {
  copy_identity(x1, nrow, ncol, y1, fct, line);
  memcpy(y2, x2, sizeof(double) * nrow);
}

// Threads of xA and Ax: one below the size thresholds, else no more than
// the nrow * ncol multiply-adds keep busy.
static inline int vm_threads(int nrow, int ncol) {
  if (nrow <= KL_SMALL || ncol <= KL_SMALL) return 1;
  return kl_threads_for(CORES, (double) nrow * ncol, KL_GRAIN);
}

void xA_noomp(double *x, double *A, int nrow, int ncol, double *y) {
  if (A == NULL) { copy_identity(x, nrow, ncol, y, "xA_noomp", LINE_XA_NOOMP); return; }
  for (int j = 0; j < ncol; j++)
    y[j] = Ext_scalarX(x, A + (ptrdiff_t) j * nrow, nrow, 6);
}

void xA(double *x, double *A, int nrow, int ncol, double *y) {
  if (A == NULL) { copy_identity(x, nrow, ncol, y, "xA", LINE_XA); return; }
  scalarX_fct sp = Ext_scalarX;
  int threads = vm_threads(nrow, ncol);
  int chunk = dyn_chunk(ncol, threads);
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, chunk)
#endif
  for (int j = 0; j < ncol; j++)
    y[j] = sp(x, A + (ptrdiff_t) j * nrow, nrow, 6);
  (void) chunk;
}

void xA(double *x1, double *x2, double *A, int nrow, int ncol, double *y1,
        double *y2) {
  if (A == NULL) {
    copy_identity(x1, x2, nrow, ncol, y1, y2, "xA", LINE_XA_TWO);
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
  int threads = vm_threads(nrow, ncol);
  int rows = dyn_chunk(nrow, threads);
  int chunks = (nrow + rows - 1) / rows;
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
#endif
  for (int c = 0; c < chunks; c++) {
    int lo = c * rows, hi = lo + rows < nrow ? lo + rows : nrow;
    // Rows lo..hi-1, each summed in ascending j from 0.0; running the rows
    // of the chunk side by side keeps the walk through A contiguous.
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
    copy_identity(x1, x2, nrow, ncol, y1, y2, "Ax", LINE_AX_TWO);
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
  scalarX_fct sp = Ext_scalarX;
  int threads = n > KL_SMALL ? kl_threads_for(CORES, (double) n * n, KL_GRAIN) : 1;
  *result = reduce_sum(threads, n, [=](int i) {
    return x[i] * sp(x, A + (ptrdiff_t) i * n, n, 6);
  });
}
