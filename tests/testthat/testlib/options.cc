// .Call entries that reach the option handlers, the binding and the copies
// of the utility record from R.
#include <R.h>
#include <Rinternals.h>

extern int CORES;
extern int PL;
extern const char *morvelan_names[25];
extern const char *prefixlist[1];
extern const char **all[1];
extern int allN[1];

void setparameter(int i, int j, SEXP el, char *name, bool isList, int local);
void finalparameter(int local);
void getparameter(SEXP sublist, int i, int local);

extern "C" {
void RelaxUnknownQVoption(int *relax);
void CK_getErrorString(char *errorstring);
void CK_setErrorLoc(char *errorloc);

SEXP kt_cores_pl() {
  SEXP ans = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(ans)[0] = CORES;
  INTEGER(ans)[1] = PL;
  UNPROTECT(1);
  return ans;
}

// Sets CORES and PL by hand, so that finalparameter can be seen to copy.
SEXP kt_set_cores_pl(SEXP cores, SEXP pl) {
  CORES = Rf_asInteger(cores);
  PL = Rf_asInteger(pl);
  return R_NilValue;
}

SEXP kt_setparameter(SEXP i, SEXP j, SEXP value, SEXP name) {
  char nm[200];
  snprintf(nm, sizeof nm, "%s", CHAR(STRING_ELT(name, 0)));
  setparameter(Rf_asInteger(i), Rf_asInteger(j), value, nm, false, 0);
  return R_NilValue;
}

SEXP kt_getparameter(SEXP i) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, 25));
  getparameter(list, Rf_asInteger(i), 0);
  UNPROTECT(1);
  return list;
}

SEXP kt_finalparameter() {
  finalparameter(0);
  return R_NilValue;
}

SEXP kt_relax(SEXP relax) {
  int r = Rf_asInteger(relax);
  RelaxUnknownQVoption(&r);
  return R_NilValue;
}

SEXP kt_errorstring() {
  char buf[1000];
  CK_getErrorString(buf);
  return Rf_mkString(buf);
}

SEXP kt_seterrorloc(SEXP loc) {
  char buf[1000];
  snprintf(buf, sizeof buf, "%s", CHAR(STRING_ELT(loc, 0)));
  CK_setErrorLoc(buf);
  return R_NilValue;
}

// The list tables as R sees them: names, prefix, count, and whether `all`
// points at the names table.
SEXP kt_tables() {
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP nm = Rf_allocVector(STRSXP, 25);
  SET_VECTOR_ELT(ans, 0, nm);
  for (int i = 0; i < 25; i++) SET_STRING_ELT(nm, i, Rf_mkChar(morvelan_names[i]));
  SET_VECTOR_ELT(ans, 1, Rf_mkString(prefixlist[0]));
  SET_VECTOR_ELT(ans, 2, Rf_ScalarInteger(allN[0]));
  SET_VECTOR_ELT(ans, 3, Rf_ScalarLogical(all[0] == morvelan_names));
  UNPROTECT(1);
  return ans;
}

}
