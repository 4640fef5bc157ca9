// .Call entries that reach the readers from R. `name` is the name used in
// the messages.
#include "values.h"
#include <string.h>

extern "C" {

SEXP kt_real(SEXP x, SEXP idx, SEXP name) {
  return Rf_ScalarReal(Real(x, str0(name), Rf_asInteger(idx)));
}

// flag: NA uses the three-argument form
SEXP kt_integer(SEXP x, SEXP idx, SEXP flag, SEXP name) {
  int f = Rf_asLogical(flag), i = Rf_asInteger(idx);
  return Rf_ScalarInteger(f == NA_LOGICAL ? Integer(x, str0(name), i)
                                          : Integer(x, str0(name), i, f != 0));
}

SEXP kt_logical(SEXP x, SEXP idx, SEXP name) {
  return Rf_ScalarLogical(Logical(x, str0(name), Rf_asInteger(idx)));
}

// The flag as an int, so "not set" comes back as NA_integer_.
SEXP kt_usrbool(SEXP x, SEXP idx, SEXP relaxed, SEXP name) {
  int i = Rf_asInteger(idx);
  usr_bool b = Rf_asLogical(relaxed) ? UsrBoolRelaxed(x, str0(name), i)
                                     : UsrBool(x, str0(name), i);
  return Rf_ScalarInteger((int) b);
}

// single: hand the first string itself (a CHARSXP) to the reader
SEXP kt_char(SEXP x, SEXP single, SEXP name) {
  SEXP v = Rf_asLogical(single) ? STRING_ELT(x, 0) : x;
  return Rf_ScalarInteger((unsigned char) Char(v, str0(name)));
}

// which: 0 NonNegInteger, 1 NonNegReal, 2 NonPosReal, 3 PositiveInteger,
// 4 PositiveReal
SEXP kt_sign(SEXP which, SEXP x, SEXP name) {
  char *nm = str0(name);
  double r = 0;
  switch (Rf_asInteger(which)) {
  case 0: r = NonNegInteger(x, nm); break;
  case 1: r = NonNegReal(x, nm); break;
  case 2: r = NonPosReal(x, nm); break;
  case 3: r = PositiveInteger(x, nm); break;
  default: r = PositiveReal(x, nm);
  }
  return Rf_ScalarReal(r);
}

// Vector readers into n places (one guard place after them, left at -99).
SEXP kt_realvec(SEXP x, SEXP n, SEXP name) {
  int N = Rf_asInteger(n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, (N > 0 ? N : 0) + 1));
  for (int i = 0; i < Rf_length(out); i++) REAL(out)[i] = -99;
  Real(x, str0(name), REAL(out), N);
  UNPROTECT(1);
  return out;
}

SEXP kt_intvec(SEXP x, SEXP n, SEXP name) {
  int N = Rf_asInteger(n);
  SEXP out = PROTECT(Rf_allocVector(INTSXP, (N > 0 ? N : 0) + 1));
  for (int i = 0; i < Rf_length(out); i++) INTEGER(out)[i] = -99;
  Integer(x, str0(name), INTEGER(out), N);
  UNPROTECT(1);
  return out;
}

SEXP kt_integer2(SEXP x, SEXP name) {
  SEXP out = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(out)[0] = INTEGER(out)[1] = -99;
  Integer2(x, str0(name), INTEGER(out));
  UNPROTECT(1);
  return out;
}

// The raw bytes of `cap` slots, filled with 'x' before the call.
SEXP kt_string(SEXP x, SEXP cap, SEXP single, SEXP name) {
  int c = Rf_asInteger(cap);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (R_xlen_t) c * 18));
  memset(RAW(out), 'x', (size_t) c * 18);
  SEXP v = Rf_asLogical(single) ? STRING_ELT(x, 0) : x;
  String(v, str0(name), (name_type *) RAW(out), c);
  UNPROTECT(1);
  return out;
}

// slots: match over 18-char slots, else over the pointer list
SEXP kt_match(SEXP word, SEXP list, SEXP slots) {
  int n = Rf_length(list);
  const char *ptrs[64];
  name_type names[64];
  if (n > 64) Rf_error("list too long for the test");
  for (int i = 0; i < n; i++) {
    ptrs[i] = CHAR(STRING_ELT(list, i));
    strncpy(names[i], ptrs[i], 17);
    names[i][17] = '\0';
  }
  return Rf_ScalarInteger(Rf_asLogical(slots) ? Match(str0(word), names, n)
                                              : Match(str0(word), ptrs, n));
}

// form 8: the full reader into cap places (a guard after them, at -99);
// form 5: with one default; form 4: without defaults.
SEXP kt_getname(SEXP x, SEXP list, SEXP def, SEXP end, SEXP cap, SEXP form,
                SEXP name) {
  int n = Rf_length(list);
  const char **ptrs = (const char **) R_alloc(n > 0 ? n : 1, sizeof(char *));
  for (int i = 0; i < n; i++) ptrs[i] = CHAR(STRING_ELT(list, i));
  int f = Rf_asInteger(form), c = Rf_asInteger(cap);
  if (f == 5) return Rf_ScalarInteger(GetName(x, str0(name), ptrs, n, Rf_asInteger(def)));
  if (f == 4) return Rf_ScalarInteger(GetName(x, str0(name), ptrs, n));
  SEXP out = PROTECT(Rf_allocVector(INTSXP, (c > 0 ? c : 0) + 1));
  for (int i = 0; i < Rf_length(out); i++) INTEGER(out)[i] = -99;
  GetName(x, str0(name), ptrs, n, Rf_asInteger(def), Rf_asInteger(end),
          INTEGER(out), c);
  UNPROTECT(1);
  return out;
}

// The destination's bytes, `size` of them plus 4 guard bytes, all 'x' before.
SEXP kt_strcopyN(SEXP src, SEXP size) {
  int s = Rf_asInteger(size);
  SEXP out = PROTECT(Rf_allocVector(RAWSXP, (s > 0 ? s : 0) + 4));
  memset(RAW(out), 'x', Rf_length(out));
  strcopyN((char *) RAW(out), CHAR(STRING_ELT(src, 0)), s);
  UNPROTECT(1);
  return out;
}

}
