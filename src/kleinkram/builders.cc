// Builders: plain data to new R values. They never raise an error of their
// own; a null source, a count over the limit or a negative count give a
// substitute value (see kleinkram.h). They allocate, so R's thread only.
#include "kleinkram/kleinkram.h"
#include "kleinkram/texts.h"
#include <string.h>

// Counts are compared in 64 bits, so a product past INT_MAX is over any
// limit instead of wrapping.
static inline bool over(long long count, int max) { return count > (long long) max; }

SEXP TooSmall() {
  SEXP ans = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(ans, 0, Rf_mkChar(KL_TOO_SMALL));
  UNPROTECT(1);
  return ans;
}

SEXP TooLarge(int *n, int l) {
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar(KL_SIZE_NAME));
  SET_STRING_ELT(names, 1, Rf_mkChar(KL_MSG_NAME));
  Rf_setAttrib(ans, R_NamesSymbol, names);
  SET_VECTOR_ELT(ans, 0, Int(n, l, l));
  SET_VECTOR_ELT(ans, 1, Rf_mkString(KL_TOO_LARGE));
  UNPROTECT(2);
  return ans;
}

// Steps 2 to 6 of every vector builder; the null source is the caller's.
template <typename T, typename Store>
static SEXP vector_of(T *V, int n, int max, SEXPTYPE type, Store store) {
  if (over(n, max)) return TooLarge(&n, 1);
  if (n < 0) return TooSmall();
  SEXP ans = PROTECT(Rf_allocVector(type, n));
  for (int i = 0; i < n; i++) store(ans, i, V[i]);
  UNPROTECT(1);
  return ans;
}

SEXP Int(int *V, int n, int max) {
  if (V == NULL) return Rf_allocVector(INTSXP, 0);
  return vector_of(V, n, max, INTSXP,
                   [](SEXP a, int i, int v) { INTEGER(a)[i] = v; });
}
SEXP Int(int *V, int n) { return Int(V, n, INT_MAX); }

SEXP Logic(bool *V, int n, int max) {
  if (V == NULL) return Rf_allocVector(VECSXP, 0);
  return vector_of(V, n, max, LGLSXP,
                   [](SEXP a, int i, bool v) { LOGICAL(a)[i] = v ? 1 : 0; });
}
SEXP Logic(bool *V, int n) { return Logic(V, n, INT_MAX); }

SEXP Num(double *V, int n, int max) {
  if (V == NULL) return Rf_allocVector(REALSXP, 0);
  // memcpy keeps every bit, NaN payloads (R's NA) included
  return vector_of(V, n, max, REALSXP, [](SEXP a, int i, double v) {
    memcpy(REAL(a) + i, &v, sizeof v);
  });
}
SEXP Num(double *V, int n) { return Num(V, n, INT_MAX); }

SEXP Result(double *V, int n, int max) { return Num(V, n, max); }
SEXP Result(double *V, int n) { return Num(V, n, INT_MAX); }

SEXP Char(const char **V, int n, int max) {
  if (V == NULL) return Rf_allocVector(STRSXP, 0);
  return vector_of(V, n, max, STRSXP, [](SEXP a, int i, const char *v) {
    SET_STRING_ELT(a, i, Rf_mkChar(v));
  });
}
SEXP Char(const char **V, int n) { return Char(V, n, INT_MAX); }

SEXP String(name_type *V, int n, int max) {
  if (V == NULL) return Rf_allocVector(STRSXP, 0);
  // bounded by the slot, so an unterminated slot is not read past
  return vector_of(V, n, max, STRSXP, [](SEXP a, int i, const char *v) {
    SET_STRING_ELT(a, i, Rf_mkCharLen(v, (int) strnlen(v, KL_NAMELEN)));
  });
}

// Steps 1 to 5 of every matrix builder; `fill` copies the source into the
// new matrix. Negative extents are not tested; they reach R's allocation as
// they are.
template <typename T, typename Fill>
static SEXP matrix_of(T *V, int row, int col, int max, SEXPTYPE type, Fill fill) {
  if (V == NULL) return Rf_allocMatrix(type, 0, 0);
  if (over((long long) row * col, max)) {
    int ext[2] = {row, col};
    return TooLarge(ext, 2);
  }
  SEXP ans = PROTECT(Rf_allocMatrix(type, row, col));
  fill(ans, V, (size_t) row * col);
  UNPROTECT(1);
  return ans;
}

SEXP Mat(double *V, int row, int col, int max) {
  return matrix_of(V, row, col, max, REALSXP, [](SEXP a, double *v, size_t len) {
    memcpy(REAL(a), v, sizeof(double) * len);
  });
}
SEXP Mat(double *V, int row, int col) { return Mat(V, row, col, INT_MAX); }

SEXP Mat_t(double *V, int row, int col, int max) {
  // a row-major source: column i of the result is every col-th value from i
  return matrix_of(V, row, col, max, REALSXP, [row, col](SEXP a, double *v, size_t) {
    double *out = REAL(a);
    for (int i = 0; i < col; i++)
      for (int k = 0; k < row; k++)
        out[k + (ptrdiff_t) row * i] = v[(ptrdiff_t) k * col + i];
  });
}
SEXP Mat_t(double *V, int row, int col) { return Mat_t(V, row, col, INT_MAX); }

SEXP MatString(char **V, int row, int col, int max) {
  return matrix_of(V, row, col, max, STRSXP, [](SEXP a, char **v, size_t len) {
    for (size_t p = 0; p < len; p++) SET_STRING_ELT(a, (R_xlen_t) p, Rf_mkChar(v[p]));
  });
}
SEXP MatString(char **V, int row, int col) { return MatString(V, row, col, INT_MAX); }

SEXP MatInt(int *V, int row, int col, int max) {
  return matrix_of(V, row, col, max, INTSXP, [](SEXP a, int *v, size_t len) {
    memcpy(INTEGER(a), v, sizeof(int) * len);
  });
}
SEXP MatInt(int *V, int row, int col) { return MatInt(V, row, col, INT_MAX); }

SEXP Array3D(double **V, int d1, int d2, int d3, int max) {
  if (V == NULL) return Rf_alloc3DArray(REALSXP, 0, 0, 0);
  if (over((long long) d1 * d2 * d3, max)) {
    int ext[3] = {d2, d3, d1};
    return TooLarge(ext, 3);
  }
  // Block b lies at storage b*d2*d3 onwards: that is slice b of a
  // d2 x d3 x d1 array, so the extents say so (the size report agrees).
  SEXP ans = PROTECT(Rf_alloc3DArray(REALSXP, d2, d3, d1));
  size_t block = (size_t) d2 * d3;
  for (int b = 0; b < d1; b++)
    if (block > 0) memcpy(REAL(ans) + b * block, V[b], sizeof(double) * block);
  UNPROTECT(1);
  return ans;
}
SEXP Array3D(double **V, int d1, int d2, int d3) {
  return Array3D(V, d1, d2, d3, INT_MAX);
}

SEXP String(char *V) {
  if (V == NULL) return Rf_allocVector(STRSXP, 0);
  SEXP ans = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(ans, 0, Rf_mkChar(V));
  UNPROTECT(1);
  return ans;
}

SEXP String(int *V, const char **List, int n, int endvalue) {
  if (V == NULL || n <= 0) return Rf_allocVector(STRSXP, 0);
  int m = 0;
  while (m < n && V[m] != endvalue) m++;
  SEXP ans = PROTECT(Rf_allocVector(STRSXP, m));
  for (int j = 0; j < m; j++) SET_STRING_ELT(ans, j, Rf_mkChar(List[V[j]]));
  UNPROTECT(1);
  return ans;
}

SEXP ExtendedInteger(double x) {
  // finite and truncating into -2147483647 ... 2147483647
  if (R_FINITE(x) && x > -2147483648.0 && x < 2147483648.0)
    return Rf_ScalarInteger((int) x);
  return Rf_ScalarInteger(NA_INTEGER);
}

SEXP ExtendedBooleanUsr(usr_bool x) { return Rf_ScalarLogical((int) x); }
