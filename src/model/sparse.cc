// The list sparse form of a weight matrix, which morvelan() accepts: a list
// of n index vectors (0-based rows of the non-zero cells of each column) and
// the vector of their values in storage order. isSparse() tells whether the
// conversion pays and gives the per-column counts; filled() converts.
//
// A cell is non-zero when it compares unequal to 0: NaN (and so NA) and the
// infinities are non-zero, -0.0 is zero.
#include "kleinkram/messages.h"
#include <math.h>
#include <stddef.h>
#include <stdint.h>

// Messages of the two routines; each names the argument at fault.
#define MSG_M_TYPE "argument 1 ('M') of '%s': must be a double matrix, not of type '%s'"
#define MSG_M_COLS "argument 1 ('M') of '%s': must have at least as many columns as rows (%d), not %d"
#define MSG_THR "argument 2 ('threshold') of 'isSparse': must be a double vector of at least 1 element"
#define MSG_THR_NAN "argument 2 ('threshold') of 'isSparse': must not be NaN"
#define MSG_CNT_TYPE "argument 2 ('counts') of 'filled': must be an integer vector, not of type '%s'"
#define MSG_CNT_LEN "argument 2 ('counts') of 'filled': must have at least n = %d elements, not %lld"
#define MSG_CNT_RANGE "argument 2 ('counts') of 'filled': element %d is %s; a count lies in 0 ... n = %d"
#define MSG_CNT_WRONG "argument 2 ('counts') of 'filled': element %d is %d, but column %d of 'M' holds %d non-zero cells"

// M a double matrix with at least n columns, so that n columns of n rows lie
// inside it; returns n.
static int square_rows(SEXP M, const char *fct) {
  if (TYPEOF(M) != REALSXP)
    located_errorf(MSG_M_TYPE, fct, Rf_type2char(TYPEOF(M)));
  const int n = Rf_nrows(M);
  if (n > 0 && Rf_ncols(M) < n) located_errorf(MSG_M_COLS, fct, n, Rf_ncols(M));
  return n;
}

// Counted in a double (exact far beyond n) so that the loop vectorises.
static inline double nonzeros_d(const double *x, ptrdiff_t n) {
  double c = 0.0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : c)
#endif
  for (ptrdiff_t i = 0; i < n; i++) c += x[i] != 0.0 ? 1.0 : 0.0;
  return c;
}

static inline int nonzeros(const double *x, int n) {
  return (int) nonzeros_d(x, n);
}

extern "C" SEXP isSparse(SEXP M, SEXP Threshold) {
  const int n = square_rows(M, "isSparse");
  if (TYPEOF(Threshold) != REALSXP || XLENGTH(Threshold) < 1)
    located_error(MSG_THR);
  // Truncated toward zero; compared in double so that a threshold beyond the
  // int range is well defined, and a total beyond it cannot wrap.
  const double t = trunc(REAL_RO(Threshold)[0]);
  if (ISNAN(t)) located_error(MSG_THR_NAN);
  if (n <= 0) return Rf_ScalarLogical(TRUE);

  // R_alloc: released by R when the call ends, also when it ends in an error.
  int *cnt = (int *) R_alloc(n, sizeof(int));
  const double *x = REAL_RO(M);
  int64_t total = 0;
  for (int j = 0; j < n; j++) {
    cnt[j] = nonzeros(x + (ptrdiff_t) j * n, n);
    total += cnt[j];
    // A dense matrix costs about t reads, not n^2.
    if ((double) total >= t) return Rf_ScalarLogical(total == 0);
  }
  if (total == 0) return Rf_ScalarLogical(TRUE);
  SEXP res = Rf_allocVector(INTSXP, n);
  memcpy(INTEGER(res), cnt, (size_t) n * sizeof(int));
  return res;
}

// Positions of the non-zero cells of col (at most cap of them) into idx and
// their values into val; returns how many there are, or cap + 1 when there
// are more. Blocks of zeros are skipped a block at a time.
static int gather(const double *col, int n, int cap, int *idx, double *val) {
  enum { B = 8 };
  int w = 0, i = 0;
  for (; i + B <= n; i += B) {
    if (nonzeros_d(col + i, B) == 0.0) continue;
    for (int q = 0; q < B; q++) {
      if (col[i + q] != 0.0) {
        if (w == cap) return cap + 1;
        idx[w] = i + q;
        val[w] = col[i + q];
        w++;
      }
    }
  }
  for (; i < n; i++) {
    if (col[i] != 0.0) {
      if (w == cap) return cap + 1;
      idx[w] = i;
      val[w] = col[i];
      w++;
    }
  }
  return w;
}

extern "C" SEXP filled(SEXP M, SEXP Counts) {
  const int n = square_rows(M, "filled");
  if (n <= 0) {
    SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(res, 0, Rf_allocVector(VECSXP, 0));
    SET_VECTOR_ELT(res, 1, Rf_allocVector(REALSXP, 0));
    UNPROTECT(1);
    return res;
  }
  if (TYPEOF(Counts) != INTSXP)
    located_errorf(MSG_CNT_TYPE, Rf_type2char(TYPEOF(Counts)));
  if (XLENGTH(Counts) < n)
    located_errorf(MSG_CNT_LEN, n, (long long) XLENGTH(Counts));
  const int *cnt = INTEGER_RO(Counts);
  R_xlen_t total = 0;
  for (int j = 0; j < n; j++) {
    if (cnt[j] == NA_INTEGER || cnt[j] < 0 || cnt[j] > n) {
      char v[16];
      if (cnt[j] == NA_INTEGER) strcpy(v, "NA");
      else snprintf(v, sizeof v, "%d", cnt[j]);
      located_errorf(MSG_CNT_RANGE, j + 1, v, n);
    }
    total += cnt[j];
  }

  // The value vector's length comes from the counts, so M is read once. Each
  // column is checked against its count as it is gathered: nothing is written
  // past an index vector or the value vector, and a wrong count ends the call
  // (only R-protected values are in flight then).
  SEXP val = PROTECT(Rf_allocVector(REALSXP, total));
  SEXP idx = PROTECT(Rf_allocVector(VECSXP, n));
  double *v = REAL(val);
  const double *x = REAL_RO(M);
  R_xlen_t pos = 0;
  for (int j = 0; j < n; j++) {
    const int c = cnt[j];
    SEXP ij = PROTECT(Rf_allocVector(INTSXP, c));
    const double *col = x + (ptrdiff_t) j * n;
    const int got = gather(col, n, c, INTEGER(ij), v + pos);
    if (got != c)
      located_errorf(MSG_CNT_WRONG, j + 1, c, j + 1, nonzeros(col, n));
    SET_VECTOR_ELT(idx, j, ij);
    UNPROTECT(1);
    pos += c;
  }
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(res, 0, idx);
  SET_VECTOR_ELT(res, 1, val);
  UNPROTECT(3);
  return res;
}
