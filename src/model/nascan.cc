// Checks of the driver in compiled code. firstNaN(): the first NA or NaN of
// a double vector. R's anyNA() reads a weight matrix of millions of cells one cell
// at a time on one core; here blocks of cells are tested in SIMD lanes
// (x != x) and, for a large vector, on several threads, the earliest block
// with a NaN winning. The position is then found within that block alone.
//
// A run's checks give the thread count the run's steps will use. The OpenMP
// runtime ends the threads a smaller team leaves out, and the next larger
// team starts them afresh: a scan on fewer threads than the step that
// follows it would cost that step about a millisecond of new threads.
#include "kleinkram/messages.h"
#include "kleinkram/threads.h"
#include "model/scans.h"
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// cells per block: a thread's unit of work; below NASCAN_GRAIN cells a
// thread more is not worth waking
#define NASCAN_BLOCK ((ptrdiff_t) 1 << 16)
#define NASCAN_GRAIN ((double) (1 << 18))

// 0 when x holds no NA or NaN, else the 1-based position of the first (a
// double: a matrix may have more cells than an int counts). `threads`: NULL
// for the library's default (throttled by the length), or the count of the
// run to come, taken whole for a vector of more than NASCAN_GRAIN cells.
extern "C" SEXP firstNaN(SEXP x, SEXP threads) {
  if (TYPEOF(x) != REALSXP)
    located_error("firstNaN: 'x' must be a double vector");
  int wanted = 0;
  if (threads != R_NilValue) {
    if ((TYPEOF(threads) != INTSXP && TYPEOF(threads) != REALSXP) || XLENGTH(threads) != 1)
      located_error("firstNaN: 'threads' must be NULL or one count");
    const double w = Rf_asReal(threads);
    wanted = ISNAN(w) || w < 1 ? 1 : w > 1e6 ? 1000000 : (int) w;
  }
  const ptrdiff_t n = (ptrdiff_t) XLENGTH(x);
  const double *p = REAL_RO(x);
  const ptrdiff_t nb = (n + NASCAN_BLOCK - 1) / NASCAN_BLOCK;
  int64_t first = nb;  // the earliest block with a NaN
#ifdef _OPENMP
  const int T = wanted == 0 ? kl_threads_for(kl_default_threads(), (double) n, NASCAN_GRAIN)
      : (double) n > NASCAN_GRAIN ? kl_threads(wanted) : 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(T) if (T > 1)
#else
  (void) wanted;  // one thread without OpenMP
#endif
  for (ptrdiff_t b = 0; b < nb; b++) {
    // blocks past one found need no look
    if (b >= __atomic_load_n(&first, __ATOMIC_RELAXED)) continue;
    const ptrdiff_t lo = b * NASCAN_BLOCK, len = n - lo < NASCAN_BLOCK ? n - lo : NASCAN_BLOCK;
    if (block_has_nan(p + lo, len)) {
      int64_t old = __atomic_load_n(&first, __ATOMIC_RELAXED);
      while (b < old && !__atomic_compare_exchange_n(&first, &old, (int64_t) b, false,
                                                     __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
    }
  }
  double pos = 0;
  if (first < nb) {
    const ptrdiff_t lo = (ptrdiff_t) first * NASCAN_BLOCK;
    ptrdiff_t i = lo;
    while (p[i] == p[i]) i++;  // the block holds one
    pos = (double) i + 1;
  }
  return Rf_ScalarReal(pos);
}

// plainTies(): TRUE when the list sparse form list(idx, val) of an m x m
// matrix is one the step takes as it is: idx a list of m integer vectors,
// none with attributes, every row number in 0 ... m - 1; val a double vector
// without attributes, one weight per row number, none NA or NaN. The
// driver's checks then have nothing to refuse or convert; for any other
// input they run in R, to name what is wrong or to convert it. One pass
// over the row numbers and one over the weights, where R takes a closure
// call per individual and several passes.
extern "C" SEXP plainTies(SEXP idx, SEXP val, SEXP m_) {
  if (TYPEOF(m_) != INTSXP || XLENGTH(m_) != 1)
    located_error("plainTies: 'm' must be one integer");
  const int m = INTEGER_RO(m_)[0];
  if (m == NA_INTEGER || TYPEOF(idx) != VECSXP || XLENGTH(idx) != m ||
      ATTRIB(idx) != R_NilValue || TYPEOF(val) != REALSXP ||
      ATTRIB(val) != R_NilValue)
    return Rf_ScalarLogical(FALSE);
  R_xlen_t total = 0;
  for (int i = 0; i < m; i++) {
    SEXP r = VECTOR_ELT(idx, i);
    if (TYPEOF(r) != INTSXP || ATTRIB(r) != R_NilValue) return Rf_ScalarLogical(FALSE);
    const R_xlen_t len = XLENGTH(r);
    if (!rows_in_range(INTEGER_RO(r), len, m)) return Rf_ScalarLogical(FALSE);
    total += len;
  }
  if (total != XLENGTH(val)) return Rf_ScalarLogical(FALSE);
  if (total > 0 && block_has_nan(REAL_RO(val), (ptrdiff_t) total)) return Rf_ScalarLogical(FALSE);
  return Rf_ScalarLogical(TRUE);
}
