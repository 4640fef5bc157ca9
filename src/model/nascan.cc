// The scans of the driver's checks for values that are not finite and for
// row numbers out of range, and firstNaN(): the first NA or NaN of a
// double vector. R's anyNA() reads a weight matrix of millions of cells one
// cell at a time on one core; here blocks of cells are tested in SIMD lanes
// (x != x, or x - x != x - x) and, for a large vector, on several threads,
// the earliest block with one winning. The position is then found within
// that block alone. The row numbers of a million index vectors are scanned
// so too, from the table of their data that the check's serial pass over
// R's vectors fills: that a row number is out of range is all the scan
// tells (the check then names the first one in a pass of its own).
//
// A run's checks give the thread count the run's steps will use. The OpenMP
// runtime ends the threads a smaller team leaves out, and the next larger
// team starts them afresh: a scan on fewer threads than the step that
// follows it would cost that step about a millisecond of new threads.
#include "kleinkram/messages.h"
#include "kleinkram/threads.h"
#include "model/scans.h"
#include "model/ties_table.h"
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// cells per block: a thread's unit of work; below NASCAN_GRAIN cells a
// thread more is not worth waking
#define NASCAN_BLOCK ((ptrdiff_t) 1 << 16)
#define NASCAN_GRAIN ((double) (1 << 18))

// The 1-based position of the first NA or NaN (`finite`: or Inf, -Inf) of
// p, which block b holds.
#ifdef _OPENMP
// The threads of a scan of `work` values: `wanted` (the run's count), or
// with 0 the default, as many as the work keeps busy.
static int scan_team(int wanted, double work) {
  return wanted == 0 ? kl_threads_for(kl_default_threads(), work, NASCAN_GRAIN)
                     : kl_threads(wanted);
}
#endif

static double position_in(const double *p, int64_t b, bool finite) {
  ptrdiff_t i = (ptrdiff_t) b * NASCAN_BLOCK;
  if (finite) {
    while (p[i] - p[i] == 0) i++;  // the block holds one
  } else {
    while (p[i] == p[i]) i++;
  }
  return (double) i + 1;
}

// The 1-based position of the first NA or NaN of p[0 ... n-1] (with
// `finite`, also of the first Inf or -Inf), or 0 for none. `wanted`: 0 for
// the library's default thread count (throttled by the length), or the
// count of the run to come, taken whole for more than NASCAN_GRAIN values.
double first_nonfinite(const double *p, ptrdiff_t n, int wanted, bool finite) {
  const ptrdiff_t nb = (n + NASCAN_BLOCK - 1) / NASCAN_BLOCK;
  int64_t first = nb;  // the earliest block with one
  // a short vector is scanned at once, without even a team of one (a run's
  // checks scan several small inputs, each in a fraction of a microsecond)
  if ((double) n <= NASCAN_GRAIN) {
    const bool any = finite ? block_has_nonfinite(p, n) : block_has_nan(p, n);
    first = any ? 0 : nb;
  } else {
#ifdef _OPENMP
    const int T = scan_team(wanted, (double) n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(T) if (T > 1)
#else
    (void) wanted;  // one thread without OpenMP
#endif
    for (ptrdiff_t b = 0; b < nb; b++) {
      // blocks past one found need no look
      if (b >= __atomic_load_n(&first, __ATOMIC_RELAXED)) continue;
      const ptrdiff_t lo = b * NASCAN_BLOCK, len = n - lo < NASCAN_BLOCK ? n - lo : NASCAN_BLOCK;
      if (finite ? block_has_nonfinite(p + lo, len) : block_has_nan(p + lo, len)) {
        int64_t old = __atomic_load_n(&first, __ATOMIC_RELAXED);
        while (b < old && !__atomic_compare_exchange_n(&first, &old, (int64_t) b, false,
                                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
      }
    }
  }
  return first == nb ? 0 : position_in(p, first, finite);
}

// Columns per chunk of the scan of a table's row numbers: a thread's unit
// of work (about 40,000 row numbers at 10 ties a column)
#define ROWSCAN_CHUNK 4096

// Whether the row numbers of columns lo ... hi-1 lie in 0 ... m-1. The
// columns' data lie all over R's heap: each is fetched (its first and last
// line) a few columns ahead, so that several are on their way at once.
static bool columns_in_range(const ties_ref *ref, int lo, int hi, int m) {
  enum { AHEAD = 16 };
  for (int i = lo; i < hi && i < lo + AHEAD; i++) {
    __builtin_prefetch(ref[i].idx);
    __builtin_prefetch(ref[i].idx + ref[i].len - (ref[i].len > 0));
  }
  bool ok = true;
  for (int i = lo; i < hi; i++) {
    if (i + AHEAD < hi) {
      const ties_ref &a = ref[i + AHEAD];
      __builtin_prefetch(a.idx);
      __builtin_prefetch(a.idx + a.len - (a.len > 0));
    }
    ok &= rows_in_range(ref[i].idx, ref[i].len, m);
  }
  return ok;
}

int scan_threads(int wanted) {
#ifdef _OPENMP
  return wanted == 0 ? kl_default_threads() : kl_threads(wanted);
#else
  (void) wanted;
  return 1;
#endif
}

bool ties_rows_in_range(const ties_ref *ref, int n, int m, double rows, int wanted) {
  if (rows + n <= NASCAN_GRAIN) return columns_in_range(ref, 0, n, m);
  const int nc = (n + ROWSCAN_CHUNK - 1) / ROWSCAN_CHUNK;
  int bad = 0;  // set by the first chunk with a row number outside; the rest then skip
#ifdef _OPENMP
  const int T = scan_team(wanted, rows + n);
#pragma omp parallel for schedule(dynamic, 1) num_threads(T) if (T > 1)
#else
  (void) wanted;  // one thread without OpenMP
#endif
  for (int c = 0; c < nc; c++) {
    if (__atomic_load_n(&bad, __ATOMIC_RELAXED)) continue;
    const int lo = c * ROWSCAN_CHUNK, hi = n - lo < ROWSCAN_CHUNK ? n : lo + ROWSCAN_CHUNK;
    if (!columns_in_range(ref, lo, hi, m)) __atomic_store_n(&bad, 1, __ATOMIC_RELAXED);
  }
  return bad == 0;
}

bool ties_scan(const ties_ref *ref, int n, int m, double rows, const double *v, ptrdiff_t nv,
               int wanted, double *bad) {
  const ptrdiff_t nb = (nv + NASCAN_BLOCK - 1) / NASCAN_BLOCK;
  if (rows + n + nv <= NASCAN_GRAIN) {
    const bool ok = columns_in_range(ref, 0, n, m);
    *bad = block_has_nonfinite(v, nv) ? position_in(v, 0, true) : 0;
    return ok;
  }
  // the chunks of columns first, then the blocks of weights
  const int nc = (n + ROWSCAN_CHUNK - 1) / ROWSCAN_CHUNK;
  int out = 0;          // set by the first chunk with a row number outside
  int64_t first = nb;   // the earliest block of weights with one not finite
#ifdef _OPENMP
  const int T = scan_team(wanted, rows + n + nv);
#pragma omp parallel for schedule(dynamic, 1) num_threads(T) if (T > 1)
#else
  (void) wanted;  // one thread without OpenMP
#endif
  for (ptrdiff_t t = 0; t < nc + nb; t++) {
    if (t < nc) {
      if (__atomic_load_n(&out, __ATOMIC_RELAXED)) continue;
      const int lo = (int) t * ROWSCAN_CHUNK, hi = n - lo < ROWSCAN_CHUNK ? n : lo + ROWSCAN_CHUNK;
      if (!columns_in_range(ref, lo, hi, m)) __atomic_store_n(&out, 1, __ATOMIC_RELAXED);
      continue;
    }
    const ptrdiff_t b = t - nc;
    if (b >= __atomic_load_n(&first, __ATOMIC_RELAXED)) continue;
    const ptrdiff_t lo = b * NASCAN_BLOCK, len = nv - lo < NASCAN_BLOCK ? nv - lo : NASCAN_BLOCK;
    if (block_has_nonfinite(v + lo, len)) {
      int64_t old = __atomic_load_n(&first, __ATOMIC_RELAXED);
      while (b < old && !__atomic_compare_exchange_n(&first, &old, (int64_t) b, false,
                                                     __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
      }
    }
  }
  *bad = first == nb ? 0 : position_in(v, first, true);
  return out == 0;
}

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
  return Rf_ScalarReal(first_nonfinite(REAL_RO(x), (ptrdiff_t) XLENGTH(x), wanted, false));
}
