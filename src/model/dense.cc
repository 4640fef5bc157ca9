// Dense neighbour influence. The sibling's batched "scalarX" computes a whole
// rectangle at matrix-product speed (register tiles over packed panels) with
// every value bit for bit that of "scalarX"; without it, one "scalarX" per
// value, ordered for the caches: a block of weight columns (about 256 KB)
// stays in L2 while pairs of level columns, small enough for L1, pass over
// it.
#include "model/dense.h"
#include "sibling/services.h"
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#define DENSE_BLOCK_BYTES (256 * 1024)
#define DENSE_PAIR 2
// The batched service packs weight columns in panels of 8: team blocks are
// whole panels.
#define DENSE_PANEL 8

static void dense_by_value(const double *U, int ldu, const double *W, int m,
                           int i0, int i1, int j0, int j1, double *Nb) {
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
              sp((double *) U + (ptrdiff_t) j * ldu, col, m, 6);
      }
    }
  }
}

// Nb[i + j*m] for i in [i0, i1) and j in [0, nj), the level column j at
// U + j*ldu.
static void dense_rect(const double *U, int ldu, int nj, const double *W,
                       int m, int i0, int i1, double *Nb) {
  scalarXbatch_fct batch = Ext_scalarXbatch;
  if (batch == NULL) {
    dense_by_value(U, ldu, W, m, i0, i1, 0, nj, Nb);
    return;
  }
  batch(U, ldu, nj, W + (ptrdiff_t) i0 * m, m, i1 - i0, m, Nb + i0, m);
}

// Below this many levels a column's products are too short for the loads
// to matter next to the copy.
#define DENSE_COPY_MIN 256

size_t dense_copy_doubles(int m, int nj) {
  if (Ext_scalarXbatch == NULL || m < DENSE_COPY_MIN || nj <= 0) return 0;
  return (size_t) dense_copy_ld(m) * nj;
}

bool dense_copy_levels(const double *U, int m) {
  return dense_copy_doubles(m, 1) > 0 && (m % 8 != 0 || ((uintptr_t) U & 63) != 0);
}

void dense_copy_columns(const double *U, int m, int nj, double *copy) {
  const int ld = dense_copy_ld(m);
  for (int j = 0; j < nj; j++)
    memcpy(copy + (ptrdiff_t) j * ld, U + (ptrdiff_t) j * m, (size_t) m * sizeof(double));
}

void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb, double *copy) {
  if (i1 <= i0 || j1 <= j0) return;
  const int nj = j1 - j0;
  if (copy == NULL || !dense_copy_levels(U + (ptrdiff_t) j0 * m, m)) {
    dense_rect(U + (ptrdiff_t) j0 * m, m, nj, W, m, i0, i1, Nb + (ptrdiff_t) j0 * m);
    return;
  }
  dense_copy_columns(U + (ptrdiff_t) j0 * m, m, nj, copy);
  dense_rect(copy, dense_copy_ld(m), nj, W, m, i0, i1, Nb + (ptrdiff_t) j0 * m);
}

// Blocks of weight columns go to whichever thread asks next: on a busy
// machine a thread that is held up takes fewer blocks instead of holding up
// the barrier. Small blocks cost little (the level columns are read once per
// panel in any case), so there are about 8 per thread.
void dense_influence_team(const double *U, int ldu, const double *W, int m,
                          int k, double *Nb) {
#ifdef _OPENMP
  const int T = omp_get_num_threads();
#else
  const int T = 1;
#endif
  const int panels = (m + DENSE_PANEL - 1) / DENSE_PANEL;
  int per = panels / (8 * T);
  if (per < 1) per = 1;
  const int cols = per * DENSE_PANEL, blocks = (m + cols - 1) / cols;
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1)
#endif
  for (int b = 0; b < blocks; b++) {
    const int i0 = b * cols, i1 = i0 + cols < m ? i0 + cols : m;
    dense_rect(U, ldu, k, W, m, i0, i1, Nb);
  }
  // the implicit barrier of the loop: all of Nb is written
}

// Measured with a team of 8 to 15 threads: split over weight columns, every
// thread reads only its part of W once, and the step beats one thread per
// repetition block for every size tried (m = 64 ... 5000, k = 8 ... 1000)
// as soon as each thread gets a panel of weight columns; with fewer panels
// than threads, repetitions keep every thread busy.
bool dense_use_team(int m, int k, int threads) {
  if (threads <= 1 || k <= 1) return false;
  return m >= DENSE_PANEL * threads;
}
