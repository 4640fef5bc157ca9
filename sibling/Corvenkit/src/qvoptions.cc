// The options framework: packages attach option lists (a prefix, a names
// table and three handlers); the framework keeps them until detached, and
// ckoptions() sets and reads options through the handlers. Two options are
// the framework's own: "cores" and "printlevel" of the utility record.
//
// Everything here runs on R's thread. R errors leave by longjmp, so only
// plain data lives in these frames, and messages go through char buffers.
#include "corvenkit.h"
#include <R_ext/Rdynload.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

const int MAXLISTS = 32;
const int MSGLEN = 1000;

struct optionlist {
  const char *prefix;
  const char **names;
  int n;
  int nr;  // the list's position in the tables of its attach call
  setparameterfct set;
  finalsetparameterfct final;
  getparameterfct get;
};

optionlist LISTS[MAXLISTS];
int NLISTS = 0;
bool RELAX_UNKNOWN = false;

char ERRORSTRING[MSGLEN] = "";  // the framework's last error text
char ERRORLOC[MSGLEN] = "";     // set by setErrorLoc, put before that text

// Where an argument of ckoptions() goes.
const int OWN = -1;   // one of the framework's own options
const int SKIP = -2;  // unknown and relaxed

const char *OWN_NAMES[] = {"cores", "printlevel"};
const int NOWN = 2;

// Errors of the framework: kept for getErrorString, then raised.
[[noreturn]] void ck_error(const char *fmt, ...) {
  char msg[MSGLEN];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (ERRORLOC[0] != '\0')
    snprintf(ERRORSTRING, sizeof ERRORSTRING, "%.400s: %.590s", ERRORLOC, msg);
  else
    snprintf(ERRORSTRING, sizeof ERRORSTRING, "%s", msg);
  Rf_error("%s", ERRORSTRING);
}

int find_name(const char *name, const char **names, int n) {
  for (int i = 0; i < n; i++)
    if (strcmp(name, names[i]) == 0) return i;
  return -1;
}

// The framework's own options first, then "prefix.name", then a plain name
// in the order the lists were attached. False if nothing has that name.
bool resolve(const char *name, int *slot, int *opt) {
  int i = find_name(name, OWN_NAMES, NOWN);
  if (i >= 0) { *slot = OWN; *opt = i; return true; }
  for (int j = 0; j < NLISTS; j++) {
    size_t lp = strlen(LISTS[j].prefix);
    if (strncmp(name, LISTS[j].prefix, lp) == 0 && name[lp] == '.') {
      i = find_name(name + lp + 1, LISTS[j].names, LISTS[j].n);
      if (i >= 0) { *slot = j; *opt = i; return true; }
    }
  }
  for (int j = 0; j < NLISTS; j++) {
    i = find_name(name, LISTS[j].names, LISTS[j].n);
    if (i >= 0) { *slot = j; *opt = i; return true; }
  }
  return false;
}

// A whole number in [lo, INT_MAX] from a numeric vector of length 1.
bool whole_number(SEXP value, int lo, int *out) {
  if (Rf_xlength(value) != 1) return false;
  double x;
  switch (TYPEOF(value)) {
  case INTSXP:
    if (INTEGER(value)[0] == NA_INTEGER) return false;
    x = INTEGER(value)[0];
    break;
  case REALSXP: x = REAL(value)[0]; break;
  default: return false;
  }
  if (!R_FINITE(x) || x < lo || x > 2147483647.0 || x != trunc(x)) return false;
  *out = (int) x;
  return true;
}

void set_own(int opt, SEXP value) {
  int v;
  if (opt == 0) {
    if (!whole_number(value, 1, &v)) ck_error("'cores' must be a positive whole number");
    UTILS.cores = v;
  } else {
    if (!whole_number(value, -2147483647, &v)) ck_error("'printlevel' must be a whole number");
    UTILS.printlevel = v;
  }
}

struct setting {
  SEXP args;
  const int *where;  // slot and option of argument k at 2k, 2k+1
  int n;
};

SEXP set_all(void *data) {
  setting *s = (setting *) data;
  for (int k = 0; k < s->n; k++) {
    int slot = s->where[2 * k], opt = s->where[2 * k + 1];
    SEXP value = VECTOR_ELT(s->args, k);
    if (slot == SKIP) continue;
    if (slot == OWN) { set_own(opt, value); continue; }
    if (slot >= NLISTS) continue;  // a handler detached lists meanwhile
    optionlist *L = LISTS + slot;
    char name[MSGLEN];  // handlers take a char*; hand them a copy
    snprintf(name, sizeof name, "%s", L->names[opt]);
    L->set(L->nr, opt, value, name, false, 0);
  }
  return R_NilValue;
}

// Every list's final handler, once, also after a failed setting, so that
// packages that copy the framework's values stay in step with it.
void final_all(void *data, Rboolean jump) {
  (void) data;
  (void) jump;
  for (int j = 0; j < NLISTS; j++)
    if (LISTS[j].final != NULL) LISTS[j].final(0);
}

}  // namespace

void attachQVoptions(const char **prefixlist, int N, const char ***all,
                     int *allN, setparameterfct set, finalsetparameterfct final,
                     getparameterfct get, void *del, int pl_offset, bool basic) {
  (void) del; (void) pl_offset; (void) basic;
  for (int i = 0; i < N; i++) {
    int slot = NLISTS;
    for (int j = 0; j < NLISTS; j++)
      if (strcmp(LISTS[j].prefix, prefixlist[i]) == 0) { slot = j; break; }
    if (slot == MAXLISTS) ck_error("too many option lists attached");
    LISTS[slot] = {prefixlist[i], all[i], allN[i], i, set, final, get};
    if (slot == NLISTS) NLISTS++;
  }
}

void detachQVoptions(const char **prefixlist, int N) {
  for (int i = 0; i < N; i++)
    for (int j = 0; j < NLISTS; j++)
      if (strcmp(LISTS[j].prefix, prefixlist[i]) == 0) {
        for (int k = j + 1; k < NLISTS; k++) LISTS[k - 1] = LISTS[k];
        NLISTS--;
        break;
      }
}

void relaxUnknownQVoption(bool relax) { RELAX_UNKNOWN = relax; }

void getErrorString(char *errorstring) {
  strncpy(errorstring, ERRORSTRING, MSGLEN - 1);
  errorstring[MSGLEN - 1] = '\0';
}

void setErrorLoc(char *errorloc) {
  strncpy(ERRORLOC, errorloc, MSGLEN - 1);
  ERRORLOC[MSGLEN - 1] = '\0';
}

// ckoptions(name = value, ...): every name is looked up before any handler
// runs, so a misspelt name sets nothing.
extern "C" SEXP CK_setoptions(SEXP args) {
  int n = Rf_length(args);
  if (TYPEOF(args) != VECSXP) ck_error("options must be given as a list");
  if (n == 0) return R_NilValue;
  SEXP names = Rf_getAttrib(args, R_NamesSymbol);
  if (names == R_NilValue) ck_error("options must be given as name = value");
  SEXP where = PROTECT(Rf_allocVector(INTSXP, 2 * (R_xlen_t) n));
  int *w = INTEGER(where);
  for (int k = 0; k < n; k++) {
    const char *name = CHAR(STRING_ELT(names, k));
    if (name[0] == '\0') ck_error("argument %d has no name", k + 1);
    if (resolve(name, w + 2 * k, w + 2 * k + 1)) continue;
    if (!RELAX_UNKNOWN) ck_error("unknown option '%.50s'", name);
    Rf_warning("unknown option '%.50s' ignored", name);
    w[2 * k] = SKIP;
  }
  setting s = {args, w, n};
  SEXP cont = PROTECT(R_MakeUnwindCont());
  R_UnwindProtect(set_all, &s, final_all, NULL, cont);
  UNPROTECT(2);
  return R_NilValue;
}

// ckoptions(): one named list per attached prefix, filled by its reading
// handler, then the framework's own two.
extern "C" SEXP CK_getoptions(void) {
  int nl = NLISTS;
  SEXP ans = PROTECT(Rf_allocVector(VECSXP, nl + NOWN));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, nl + NOWN));
  for (int j = 0; j < nl; j++) {
    optionlist *L = LISTS + j;
    SEXP sub = Rf_allocVector(VECSXP, L->n);
    SET_VECTOR_ELT(ans, j, sub);  // protected from here on
    SEXP subnames = PROTECT(Rf_allocVector(STRSXP, L->n));
    for (int i = 0; i < L->n; i++) SET_STRING_ELT(subnames, i, Rf_mkChar(L->names[i]));
    Rf_setAttrib(sub, R_NamesSymbol, subnames);
    UNPROTECT(1);
    SET_STRING_ELT(names, j, Rf_mkChar(L->prefix));
    L->get(sub, L->nr, 0);
  }
  SET_VECTOR_ELT(ans, nl, Rf_ScalarInteger(UTILS.cores));
  SET_VECTOR_ELT(ans, nl + 1, Rf_ScalarInteger(UTILS.printlevel));
  for (int i = 0; i < NOWN; i++) SET_STRING_ELT(names, nl + i, Rf_mkChar(OWN_NAMES[i]));
  Rf_setAttrib(ans, R_NamesSymbol, names);
  UNPROTECT(2);
  return ans;
}
