// Dense neighbour influence, one "scalarX" product per value. Only the order
// of the products is chosen for the caches: a block of weight columns (about
// 256 KB) stays in L2 while pairs of level columns, small enough for L1, pass
// over it.
#include "model/dense.h"
#include "options/xport.h"
#include <stddef.h>

#define DENSE_BLOCK_BYTES (256 * 1024)
#define DENSE_PAIR 2

void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb) {
  scalarX_fct sp = Ext_scalarX;
  int cb = DENSE_BLOCK_BYTES / (int) sizeof(double) / (m > 0 ? m : 1);
  if (cb < 1) cb = 1;
  for (int ib = i0; ib < i1; ib += cb) {
    const int ie = ib + cb < i1 ? ib + cb : i1;
    for (int ja = j0; ja < j1; ja += DENSE_PAIR) {
      const int jb = ja + DENSE_PAIR < j1 ? ja + DENSE_PAIR : j1;
      for (int i = ib; i < ie; i++) {
        double *col = (double *) W + (ptrdiff_t) i * m;
        for (int j = ja; j < jb; j++)
          Nb[(ptrdiff_t) j * m + i] =
              sp((double *) U + (ptrdiff_t) j * m, col, m, 6);
      }
    }
  }
}
