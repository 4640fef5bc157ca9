// .Call entries that reach the matrix products, the upper-triangle forms and
// the scalar functions from R.
#include "kit.h"
#include <stdlib.h>
#include <string.h>


static SEXP filled(R_xlen_t n) {  // an output whose unwritten entries show
  SEXP v = Rf_allocVector(REALSXP, n);
  for (R_xlen_t i = 0; i < n; i++) REAL(v)[i] = -99;
  return v;
}

extern "C" {

SEXP kt_mm_kernel(SEXP which) {
  return Rf_ScalarInteger(kl_mm_kernel(Rf_asInteger(which)));
}

// One member of the matmult group; the output has the member's size and
// starts at -99.
SEXP kt_mm(SEXP which, SEXP A, SEXP B, SEXP sizes, SEXP cores) {
  includeXport();
  CORES = Rf_asInteger(cores);
  const char *w = CHAR(STRING_ELT(which, 0));
  int a = INTEGER(sizes)[0], b = INTEGER(sizes)[1], c = INTEGER(sizes)[2];
  double *pa = REAL(A), *pb = REAL(B);
  R_xlen_t len = (!strcmp(w, "matmulttransposed") ||
                  !strcmp(w, "Xmatmulttransposed") || !strcmp(w, "matmult_tt"))
                     ? (R_xlen_t) b * c : (R_xlen_t) a * c;
  SEXP C = PROTECT(filled(len));
  double *pc = REAL(C);
  if (!strcmp(w, "matmult")) matmult(pa, pb, pc, a, b, c);
  else if (!strcmp(w, "Xmatmult")) Xmatmult(pa, pb, pc, a, b, c);
  else if (!strcmp(w, "matmulttransposed")) matmulttransposed(pa, pb, pc, a, b, c);
  else if (!strcmp(w, "Xmatmulttransposed")) Xmatmulttransposed(pa, pb, pc, a, b, c);
  else if (!strcmp(w, "matmult_2ndtransp")) matmult_2ndtransp(pa, pb, pc, a, b, c);
  else if (!strcmp(w, "matmult_tt")) matmult_tt(pa, pb, pc, a, b, c);
  else if (!strcmp(w, "matrixmult")) {
    double *r = matrixmult(pa, pb, a, b, c);
    if (r == NULL) Rf_error("matrixmult returned null");
    memcpy(pc, r, sizeof(double) * len);
    free(r);
  } else Rf_error("unknown member '%s'", w);
  UNPROTECT(1);
  return C;
}

// matrixmult's result pointer is null (TRUE) or not; frees it.
SEXP kt_matrixmult_null(SEXP a, SEXP b, SEXP c) {
  double *r = matrixmult(NULL, NULL, Rf_asInteger(a), Rf_asInteger(b), Rf_asInteger(c));
  int isnull = r == NULL;
  free(r);
  return Rf_ScalarLogical(isnull);
}

SEXP kt_AtA(SEXP A, SEXP nrow, SEXP ncol, SEXP cores) {
  includeXport();
  CORES = Rf_asInteger(cores);
  int nc = Rf_asInteger(ncol);
  SEXP C = PROTECT(filled((R_xlen_t) nc * nc));
  AtA(REAL(A), Rf_asInteger(nrow), nc, REAL(C));
  UNPROTECT(1);
  return C;
}

// V is given, so that sizes without matching data can be passed.
SEXP kt_XCXt(SEXP X, SEXP C, SEXP V, SEXP nrow, SEXP dim, SEXP cores) {
  CORES = Rf_asInteger(cores);
  SEXP out = PROTECT(Rf_duplicate(V));
  XCXt(REAL(X), REAL(C), REAL(out), Rf_asInteger(nrow), Rf_asInteger(dim));
  UNPROTECT(1);
  return out;
}

SEXP kt_XkCXtl(SEXP X, SEXP C, SEXP nrow, SEXP dim, SEXP k, SEXP l, SEXP cores) {
  CORES = Rf_asInteger(cores);
  return Rf_ScalarReal(XkCXtl(REAL(X), REAL(C), Rf_asInteger(nrow),
                              Rf_asInteger(dim), Rf_asInteger(k), Rf_asInteger(l)));
}

// which: "xUy" (v = y), "xUxz" (z returned; v NULL passes a null z), "xUx",
// "x_UxPz" (v = z). Returns list(value, z or NULL).
SEXP kt_upper(SEXP which, SEXP x, SEXP U, SEXP v, SEXP cores) {
  CORES = Rf_asInteger(cores);
  const char *w = CHAR(STRING_ELT(which, 0));
  int n = Rf_length(x);
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, 2));
  double r;
  if (!strcmp(w, "xUy")) r = xUy(REAL(x), REAL(U), REAL(v), n);
  else if (!strcmp(w, "xUx")) r = xUx(REAL(x), REAL(U), n);
  else if (!strcmp(w, "x_UxPz")) r = x_UxPz(REAL(x), REAL(U), REAL(v), n);
  else if (!strcmp(w, "xUxz")) {
    if (Rf_isNull(v)) r = xUxz(REAL(x), REAL(U), n, NULL);
    else {
      SET_VECTOR_ELT(ans, 1, filled(n));
      r = xUxz(REAL(x), REAL(U), n, REAL(VECTOR_ELT(ans, 1)));
    }
  } else Rf_error("unknown member '%s'", w);
  SET_VECTOR_ELT(ans, 0, Rf_ScalarReal(r));
  UNPROTECT(1);
  return ans;
}

SEXP kt_ownround(SEXP x) {
  int n = Rf_length(x);
  SEXP r = PROTECT(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; i++) REAL(r)[i] = ownround(REAL(x)[i]);
  UNPROTECT(1);
  return r;
}

SEXP kt_lonmod(SEXP x, SEXP m) {
  int n = Rf_length(x);
  SEXP r = PROTECT(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; i++) REAL(r)[i] = lonmod(REAL(x)[i], Rf_asReal(m));
  UNPROTECT(1);
  return r;
}

}
