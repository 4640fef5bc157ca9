// Dense neighbour influence. The sibling's batched "scalarX" computes a whole
// rectangle at matrix-product speed (register tiles over packed panels) with
// every value bit for bit that of "scalarX"; without it, one "scalarX" per
// value, ordered for the caches: a block of weight columns (about 256 KB)
// stays in L2 while pairs of level columns, small enough for L1, pass over
// it.
#include "dense.h"
#include "threads.h"
#include "xport.h"
#include <stddef.h>

#define DENSE_BLOCK_BYTES (256 * 1024)
#define DENSE_PAIR 2
// The batched service packs weight columns in panels of 8: team blocks are
// whole panels.
#define DENSE_PANEL 8

static void dense_by_value(const double *U, const double *W, int m, int i0,
                           int i1, int j0, int j1, double *Nb) {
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

void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb) {
  if (i1 <= i0 || j1 <= j0) return;
  scalarXbatch_fct batch = Ext_scalarXbatch;
  if (batch == NULL) {
    dense_by_value(U, W, m, i0, i1, j0, j1, Nb);
    return;
  }
  batch(U + (ptrdiff_t) j0 * m, m, j1 - j0, W + (ptrdiff_t) i0 * m, m, i1 - i0,
        m, Nb + (ptrdiff_t) j0 * m + i0, m);
}

void dense_influence_team(const double *U, const double *W, int m, int k,
                          double *Nb) {
  int lo, hi;
  static_block((m + DENSE_PANEL - 1) / DENSE_PANEL, &lo, &hi);
  const int i0 = lo * DENSE_PANEL, i1 = hi * DENSE_PANEL < m ? hi * DENSE_PANEL : m;
  dense_influence(U, W, m, i0, i1, 0, k, Nb);
#ifdef _OPENMP
#pragma omp barrier
#endif
}

bool dense_use_team(int m, int k, int threads) {
  if (threads <= 1 || k <= 1) return false;
  // every thread needs a few panels of weight columns
  if (m < 2 * DENSE_PANEL * threads) return false;
  // with many repetitions per thread and a weight matrix that stays in L2,
  // each thread best keeps its own repetitions
  if (k >= 32 * threads && (double) m * m * sizeof(double) <= 512.0 * 1024) return false;
  return true;
}
