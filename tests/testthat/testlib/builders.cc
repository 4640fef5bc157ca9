// .Call entries that reach the builders from R. A NULL source passes a null
// pointer; a NULL `max` calls the form without a limit.
#include "values.h"

extern "C" {

// which: 0 Int, 1 Logic, 2 Num, 3 Result, 4 Char, 5 String (slots; the
// slot form always takes a limit)
SEXP kt_vector(SEXP which, SEXP v, SEXP n, SEXP max) {
  int w = Rf_asInteger(which), N = Rf_asInteger(n), M = Rf_asInteger(max);
  bool lim = max != R_NilValue, null = v == R_NilValue;
  int len = null ? 0 : Rf_length(v);
  switch (w) {
  case 0: {
    int *p = null ? NULL : INTEGER(v);
    return lim ? Int(p, N, M) : Int(p, N);
  }
  case 1: {
    bool *p = null ? NULL : (bool *) R_alloc(len > 0 ? len : 1, sizeof(bool));
    for (int i = 0; i < len; i++) p[i] = LOGICAL(v)[i] != 0;
    return lim ? Logic(p, N, M) : Logic(p, N);
  }
  case 2: {
    double *p = null ? NULL : REAL(v);
    return lim ? Num(p, N, M) : Num(p, N);
  }
  case 3: {
    double *p = null ? NULL : REAL(v);
    return lim ? Result(p, N, M) : Result(p, N);
  }
  case 4: {
    const char **p = null ? NULL : (const char **) R_alloc(len > 0 ? len : 1, sizeof(char *));
    for (int i = 0; i < len; i++) p[i] = CHAR(STRING_ELT(v, i));
    return lim ? Char(p, N, M) : Char(p, N);
  }
  default: {
    // a raw vector of 18-byte slots, taken as they are
    name_type *p = null ? NULL : (name_type *) RAW(v);
    return String(p, N, M);
  }
  }
}

// which: 0 Mat, 1 Mat_t, 2 MatString, 3 MatInt
SEXP kt_matrix(SEXP which, SEXP v, SEXP row, SEXP col, SEXP max) {
  int w = Rf_asInteger(which), r = Rf_asInteger(row), c = Rf_asInteger(col),
      M = Rf_asInteger(max);
  bool lim = max != R_NilValue, null = v == R_NilValue;
  switch (w) {
  case 0: {
    double *p = null ? NULL : REAL(v);
    return lim ? Mat(p, r, c, M) : Mat(p, r, c);
  }
  case 1: {
    double *p = null ? NULL : REAL(v);
    return lim ? Mat_t(p, r, c, M) : Mat_t(p, r, c);
  }
  case 2: {
    int len = null ? 0 : Rf_length(v);
    char **p = null ? NULL : (char **) R_alloc(len > 0 ? len : 1, sizeof(char *));
    for (int i = 0; i < len; i++) p[i] = (char *) CHAR(STRING_ELT(v, i));
    return lim ? MatString(p, r, c, M) : MatString(p, r, c);
  }
  default: {
    int *p = null ? NULL : INTEGER(v);
    return lim ? MatInt(p, r, c, M) : MatInt(p, r, c);
  }
  }
}

// v holds the d1 blocks one after another.
SEXP kt_array3d(SEXP v, SEXP d1, SEXP d2, SEXP d3, SEXP max) {
  int a = Rf_asInteger(d1), b = Rf_asInteger(d2), c = Rf_asInteger(d3);
  double **p = NULL;
  if (v != R_NilValue) {
    p = (double **) R_alloc(a > 0 ? a : 1, sizeof(double *));
    for (int i = 0; i < a; i++) p[i] = REAL(v) + (ptrdiff_t) i * b * c;
  }
  return max == R_NilValue ? Array3D(p, a, b, c) : Array3D(p, a, b, c, Rf_asInteger(max));
}

SEXP kt_toosmall() { return TooSmall(); }

SEXP kt_toolarge(SEXP ext) { return TooLarge(INTEGER(ext), Rf_length(ext)); }

SEXP kt_string1(SEXP s) { return String(s == R_NilValue ? NULL : str0(s)); }

SEXP kt_stringcodes(SEXP codes, SEXP names, SEXP n, SEXP end) {
  int len = Rf_length(names);
  const char **p = (const char **) R_alloc(len > 0 ? len : 1, sizeof(char *));
  for (int i = 0; i < len; i++) p[i] = CHAR(STRING_ELT(names, i));
  int *c = codes == R_NilValue ? NULL : INTEGER(codes);
  return String(c, p, Rf_asInteger(n), Rf_asInteger(end));
}

SEXP kt_extint(SEXP x) { return ExtendedInteger(Rf_asReal(x)); }

SEXP kt_extbool(SEXP x) { return ExtendedBooleanUsr((usr_bool) Rf_asInteger(x)); }

}
