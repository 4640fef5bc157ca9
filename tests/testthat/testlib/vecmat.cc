// .Call entries that reach the vector-matrix products from R.
#include "kit.h"

extern "C" {

// which: 0 xA, 1 xA_noomp, 2 Ax; a NULL A passes the identity (null pointer).
SEXP kt_vecmat(SEXP which, SEXP x, SEXP A, SEXP nrow, SEXP ncol, SEXP cores) {
  includeXport();
  CORES = Rf_asInteger(cores);
  int w = Rf_asInteger(which), nr = Rf_asInteger(nrow), nc = Rf_asInteger(ncol);
  double *a = Rf_isNull(A) ? NULL : REAL(A);
  // Ax returns one value per row and the xA forms one per column: with nrow 2 and ncol 3, which =
  // 2 allocates 2 places, 0 or 1 allocates 3.
  SEXP y = PROTECT(Rf_allocVector(REALSXP, w == 2 ? nr : nc));
  // An entry the product leaves unwritten shows up in R as -99.
  for (int i = 0; i < Rf_length(y); i++) REAL(y)[i] = -99;
  if (w == 0) xA(REAL(x), a, nr, nc, REAL(y));
  else if (w == 1) xA_noomp(REAL(x), a, nr, nc, REAL(y));
  else Ax(a, REAL(x), nr, nc, REAL(y));
  UNPROTECT(1);
  return y;
}

// The two-vector forms; returns list(y1, y2).
SEXP kt_vecmat2(SEXP which, SEXP x1, SEXP x2, SEXP A, SEXP nrow, SEXP ncol) {
  // CORES is not set here, so it keeps the value an earlier entry left.
  includeXport();
  int w = Rf_asInteger(which), nr = Rf_asInteger(nrow), nc = Rf_asInteger(ncol);
  double *a = Rf_isNull(A) ? NULL : REAL(A);
  int len = w == 0 ? nc : nr;
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
  // Storing each vector in the protected list at once keeps the first alive while the second is
  // allocated.
  SET_VECTOR_ELT(ans, 0, Rf_allocVector(REALSXP, len));
  SET_VECTOR_ELT(ans, 1, Rf_allocVector(REALSXP, len));
  double *y1 = REAL(VECTOR_ELT(ans, 0)), *y2 = REAL(VECTOR_ELT(ans, 1));
  if (w == 0) xA(REAL(x1), REAL(x2), a, nr, nc, y1, y2);
  else Ax(a, REAL(x1), REAL(x2), nr, nc, y1, y2);
  UNPROTECT(1);
  return ans;
}

// The dimension passed on is the length of x; no size is checked against A.
SEXP kt_xAx(SEXP x, SEXP A, SEXP cores) {
  includeXport();
  CORES = Rf_asInteger(cores);
  double r = -99;
  xAx(REAL(x), REAL(A), Rf_length(x), &r);
  return Rf_ScalarReal(r);
}

}
