// The sum of a sparse column's ties, for both splits and every width: the
// one rule by which an influence is summed. Included after internal.h by
// files compiled for one instruction set per function.
#ifndef MODEL_STEP_TIES_H
#define MODEL_STEP_TIES_H

#include "model/step/internal.h"

// Sparse weights of more ties than this do not stay in L2 (12 bytes each)
// from one step to the next: their row numbers and weights are fetched
// ahead.
#define FETCH_TIES 32768

namespace __attribute__((visibility("hidden"))) step {

typedef double v2d __attribute__((vector_size(16)));
#if defined(STEP_X86)
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
#endif

// One tie: the level row r (NV vectors of V at X + r*stride) times its
// weight w, each product rounded, added to acc.
template <class V, int NV>
inline __attribute__((always_inline)) void tie_add(const double *X, ptrdiff_t stride,
                                                   int r, double w, V *acc) {
  const int VL = (int) (sizeof(V) / sizeof(double));
  const double *x = X + (ptrdiff_t) r * stride;
  _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) {
    V xv;
    memcpy(&xv, x + v * VL, sizeof xv);
    V p = xv * w;
    acc[v] += p;
  }
}

// The ties of column c from q0 on, in their order, added to the NV vectors
// of acc; rows of levels `stride` doubles apart (by default as wide as the
// NV vectors). An influence is this from 0.0 and q0 = 0. V may be double
// (one level a row). The unroll keeps acc in registers: without it g++
// leaves loops of more than two vectors rolled, with acc in memory.
template <class V, int NV>
inline __attribute__((always_inline)) void column_ties(
    const double *X, const tie_column &c, int q0, V *acc,
    ptrdiff_t stride = (ptrdiff_t) (sizeof(V) / sizeof(double)) * NV) {
  const int *r = c.idx;
  const double *w = c.w;
  for (int q = q0, len = c.len; q < len; q++) tie_add<V, NV>(X, stride, r[q], w[q], acc);
}

// The influence of column c: its ties from 0.0.
template <class V, int NV>
inline __attribute__((always_inline)) void column_sum(
    const double *X, const tie_column &c, V *acc,
    ptrdiff_t stride = (ptrdiff_t) (sizeof(V) / sizeof(double)) * NV) {
  _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) acc[v] = V{};  // +0.0
  column_ties<V, NV>(X, c, 0, acc, stride);
}

// The row numbers and weights of column c, whole, into the caches: each
// column's may lie anywhere (vectors of their own in the list form), too
// short for the hardware to see a stream, and the rows to load wait on them.
inline __attribute__((always_inline)) void fetch_column(const tie_column &c) {
  for (int q = 0; q < c.len; q += 16) __builtin_prefetch(c.idx + q);
  for (int q = 0; q < c.len; q += 8) __builtin_prefetch(c.w + q);
}

}  // namespace step

#endif
