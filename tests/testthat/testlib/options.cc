// .Call entries that reach the option handlers, the binding and the copies
// of the utility record from R.
#include <R.h>
#include <Rinternals.h>
#include <string.h>

extern int CORES;
extern int PL;
extern const char *morvelan_names[25];
extern const char *prefixlist[1];
extern const char **all[1];
extern int allN[1];

// The record as a sibling package declares it: the fields in their order.
struct option_type {
  bool cumfit, fit_operators, fit_m, gui;
  int buttons2right, join_models, ratio, windows;  // usr_bool, 32 bits
  int wait, fontsize, Tstart, showNindiv, startwith, numberSteps, sliderColumn,
    fit_repetitions, tracefit, max_increasing, simuOnTheFly;
  double ymax[5], pgtol, factr;
  char screenshot[255], filename[255], extension[255];
};
extern option_type GLOBAL;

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

// The fields of GLOBAL read through that declaration, in record order.
SEXP kt_global() {
  option_type *g = &GLOBAL;
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, 25));
  bool b[4] = {g->cumfit, g->fit_operators, g->fit_m, g->gui};
  int u[4] = {g->buttons2right, g->join_models, g->ratio, g->windows};
  int v[11] = {g->wait, g->fontsize, g->Tstart, g->showNindiv, g->startwith,
               g->numberSteps, g->sliderColumn, g->fit_repetitions, g->tracefit,
               g->max_increasing, g->simuOnTheFly};
  for (int i = 0; i < 4; i++) SET_VECTOR_ELT(ans, i, Rf_ScalarLogical(b[i]));
  for (int i = 0; i < 4; i++) SET_VECTOR_ELT(ans, 4 + i, Rf_ScalarLogical(u[i]));
  for (int i = 0; i < 11; i++) SET_VECTOR_ELT(ans, 8 + i, Rf_ScalarInteger(v[i]));
  SET_VECTOR_ELT(ans, 19, Rf_allocVector(REALSXP, 5));
  memcpy(REAL(VECTOR_ELT(ans, 19)), g->ymax, sizeof g->ymax);
  SET_VECTOR_ELT(ans, 20, Rf_ScalarReal(g->pgtol));
  SET_VECTOR_ELT(ans, 21, Rf_ScalarReal(g->factr));
  SET_VECTOR_ELT(ans, 22, Rf_mkString(g->screenshot));
  SET_VECTOR_ELT(ans, 23, Rf_mkString(g->filename));
  SET_VECTOR_ELT(ans, 24, Rf_mkString(g->extension));
  UNPROTECT(1);
  return ans;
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
