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

// Blocks of weight columns shared out over the team in the static split.
#define DENSE_TEAM_COLS 64

void dense_influence_team(const double *U, const double *W, int m, int k,
                          double *Nb) {
  const int nb = (m + DENSE_TEAM_COLS - 1) / DENSE_TEAM_COLS;
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
  for (int b = 0; b < nb; b++) {
    const int i0 = b * DENSE_TEAM_COLS;
    const int i1 = i0 + DENSE_TEAM_COLS < m ? i0 + DENSE_TEAM_COLS : m;
    dense_influence(U, W, m, i0, i1, 0, k, Nb);
  }
}

bool dense_use_team(int m, int k, int threads) {
  return (double) m * m * 8 > 16.0 * 1024 * 1024 && k >= threads;
}
