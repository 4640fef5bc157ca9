// The option record, its tables and handlers, and the binding to Corvenkit's
// options framework. The framework calls the handlers on R's thread.
#include "options/options.h"
#include "kleinkram/messages.h"
#include <R_ext/Rdynload.h>

// ---- fixed texts of this unit ----------------------------------------------
#define OPT_UNIT       "options"
#define OPT_ODD_STEPS  "'numberSteps' must be an even number. Given number is increased by 1"
#define OPT_STEPS_MAX  "'numberSteps' must be an even number. 2147483647 cannot be increased by 1"
#define OPT_TURNED_NA  "Non-positive value of '%s' turned NA."
#define OPT_CUMFIT     "currently only cumfit=true possible"
#define OPT_NOT_TEXT   "'%.50s' cannot be transformed to character.\n"
// The line numbers that the internal faults name. They are fixed values that
// callers see and may compare, not lines of this file: they stay as they are
// when the file changes.
#define OPT_LINE_SET_OPTION 107
#define OPT_LINE_SET_LIST   110
#define OPT_LINE_GET_LIST   153

// ---- record and tables -------------------------------------------------------
// INT_MIN is R's NA integer and the "not set" of usr_bool; a constant, so the
// record is filled at load without running any code.
option_type GLOBAL = {
  true, false, false, true,                       // cumfit, fit_operators, fit_m, gui
  usr_notset, usr_notset, usr_notset, usr_notset,  // buttons2right, join_models, ratio, windows
  5000,     // wait
  INT_MIN,  // fontsize
  1,        // Tstart
  10,       // showNindiv
  1,        // startwith
  20,       // numberSteps
  INT_MIN,  // sliderColumn
  100,      // fit_repetitions
  0,        // tracefit
  3,        // max_increasing
  2,        // simuOnTheFly
  {1.3, 3.0, 6.7, 0.02, 6.0},  // ymax
  0.1,      // pgtol
  1e14,     // factr
  "xfce4-screenshooter -w -s .",  // screenshot
  "morvelan",                     // filename
  "rda"                           // extension
};

const char *morvelan_names[NOPTIONS] = {
  "ymax", "buttons2right", "join_models", "wait", "fontsize",                  // 0-4
  "Tstart", "showNindiv", "screenshot", "filename", "startwith",              // 5-9
  "numberSteps", "extension", "sliderColumn", "cumfit", "fit_repetitions",    // 10-14
  "fit_operators", "ratio", "tracefit", "pgtol", "factr",                     // 15-19
  "fit_m", "windows", "max_increasing", "simuOnTheFly", "gui"                 // 20-24
};

const char *prefixlist[1] = {"morvelan"};
const char **all[1] = {morvelan_names};
int allN[1] = {NOPTIONS};

// ---- handlers ----------------------------------------------------------------

// A text option takes the first string of a character vector; anything else
// ends the call before the field is written.
static void set_text(SEXP el, char *name, char *field) {
  if (TYPEOF(el) != STRSXP || XLENGTH(el) < 1) KL_ERROR(OPT_NOT_TEXT, name);
  strcopyN(field, CHAR(STRING_ELT(el, 0)), OPT_TEXTLEN);  // NA reads "NA"
}

void setparameter(int i, int j, SEXP el, char *name, bool isList, int local) {
  (void) isList;
  (void) local;
  if (i != 0) internal_fault("setparameter", OPT_UNIT, OPT_LINE_SET_LIST);
  option_type *g = &GLOBAL;
  switch (j) {
  case 0: {
    double y[5];  // read in full first, so an error keeps the old five
    Real(el, name, y, 5);
    memcpy(g->ymax, y, sizeof y);
    break;
  }
  case 1: g->buttons2right = UsrBool(el, name, 0); break;
  case 2: g->join_models = UsrBool(el, name, 0); break;
  case 3: g->wait = Integer(el, name, 0); break;
  case 4: g->fontsize = Integer(el, name, 0, true); break;
  case 5: g->Tstart = Integer(el, name, 0); break;
  case 6: g->showNindiv = Integer(el, name, 0, true); break;
  case 7: set_text(el, name, g->screenshot); break;
  case 8: set_text(el, name, g->filename); break;
  case 9: g->startwith = Integer(el, name, 0); break;
  case 10: {
    int v = Integer(el, name, 0);
    // The largest int is odd and has no even successor: refused, the old
    // value stays (increasing it would overflow).
    if (v == INT_MAX) Rf_error("%s", OPT_STEPS_MAX);
    if (v > 0 && v % 2 == 1) {
      // Warn before storing: should the warning end the call (warn = 2),
      // the old value stays and no odd count is ever kept.
      Rf_warning("%s", OPT_ODD_STEPS);
      v++;
    }
    g->numberSteps = v;
    break;
  }
  case 11: set_text(el, name, g->extension); break;
  case 12: {
    int v = Integer(el, name, 0, true);
    if (v != NA_INTEGER && v <= 0) {
      g->sliderColumn = NA_INTEGER;
      Rprintf(OPT_TURNED_NA, name);
    } else {
      g->sliderColumn = v;
    }
    break;
  }
  case 13:
    g->cumfit = true;  // the only value the fitting supports
    if (!Logical(el, name, 0)) located_error(OPT_CUMFIT);
    break;
  case 14: g->fit_repetitions = (int) PositiveInteger(el, name); break;
  case 15: g->fit_operators = Logical(el, name, 0); break;
  case 16: g->ratio = UsrBool(el, name, 0); break;
  case 17: g->tracefit = (int) NonNegInteger(el, name); break;
  case 18: g->pgtol = NonNegReal(el, name); break;
  case 19: g->factr = PositiveReal(el, name); break;
  case 20: g->fit_m = Logical(el, name, 0); break;
  case 21: g->windows = UsrBool(el, name, 0); break;
  case 22: g->max_increasing = (int) NonNegInteger(el, name); break;
  case 23: g->simuOnTheFly = (int) NonNegInteger(el, name); break;
  case 24: g->gui = Logical(el, name, 0); break;
  default: internal_fault("setparameter", OPT_UNIT, OPT_LINE_SET_OPTION);
  }
}

// Element i is the value of option i; each value goes into the list at once,
// so nothing needs protecting.
void getparameter(SEXP sublist, int i, int local) {
  (void) local;
  if (i != 0) internal_fault("getparameter", OPT_UNIT, OPT_LINE_GET_LIST);
  option_type *g = &GLOBAL;
  SET_VECTOR_ELT(sublist, 0, Num(g->ymax, 5, 5));
  SET_VECTOR_ELT(sublist, 1, ExtendedBooleanUsr(g->buttons2right));
  SET_VECTOR_ELT(sublist, 2, ExtendedBooleanUsr(g->join_models));
  SET_VECTOR_ELT(sublist, 3, Rf_ScalarInteger(g->wait));
  SET_VECTOR_ELT(sublist, 4, Rf_ScalarInteger(g->fontsize));
  SET_VECTOR_ELT(sublist, 5, Rf_ScalarInteger(g->Tstart));
  SET_VECTOR_ELT(sublist, 6, Rf_ScalarInteger(g->showNindiv));
  SET_VECTOR_ELT(sublist, 7, Rf_ScalarString(Rf_mkChar(g->screenshot)));
  SET_VECTOR_ELT(sublist, 8, Rf_ScalarString(Rf_mkChar(g->filename)));
  SET_VECTOR_ELT(sublist, 9, Rf_ScalarInteger(g->startwith));
  SET_VECTOR_ELT(sublist, 10, Rf_ScalarInteger(g->numberSteps));
  SET_VECTOR_ELT(sublist, 11, Rf_ScalarString(Rf_mkChar(g->extension)));
  SET_VECTOR_ELT(sublist, 12, Rf_ScalarInteger(g->sliderColumn));
  SET_VECTOR_ELT(sublist, 13, Rf_ScalarLogical(g->cumfit));
  SET_VECTOR_ELT(sublist, 14, Rf_ScalarInteger(g->fit_repetitions));
  SET_VECTOR_ELT(sublist, 15, Rf_ScalarLogical(g->fit_operators));
  SET_VECTOR_ELT(sublist, 16, ExtendedBooleanUsr(g->ratio));
  SET_VECTOR_ELT(sublist, 17, Rf_ScalarInteger(g->tracefit));
  SET_VECTOR_ELT(sublist, 18, Rf_ScalarReal(g->pgtol));
  SET_VECTOR_ELT(sublist, 19, Rf_ScalarReal(g->factr));
  SET_VECTOR_ELT(sublist, 20, Rf_ScalarLogical(g->fit_m));
  SET_VECTOR_ELT(sublist, 21, ExtendedBooleanUsr(g->windows));
  SET_VECTOR_ELT(sublist, 22, Rf_ScalarInteger(g->max_increasing));
  SET_VECTOR_ELT(sublist, 23, Rf_ScalarInteger(g->simuOnTheFly));
  SET_VECTOR_ELT(sublist, 24, Rf_ScalarLogical(g->gui));
}

static void follow_utils() {
  if (GLOBAL_UTILS == NULL) return;  // not attached yet: nothing to follow
  CORES = GLOBAL_UTILS->cores;
  PL = GLOBAL_UTILS->printlevel;
}

void finalparameter(int local) {
  (void) local;
  follow_utils();
}

// ---- binding -----------------------------------------------------------------

void attachmorvelan() {
  includeXport();
  Ext_getUtilsParam(&GLOBAL_UTILS);
  follow_utils();
  Ext_attachQVoptions(prefixlist, 1, all, allN, setparameter, finalparameter,
                      getparameter, NULL, -10, false);
  follow_utils();  // the framework may have changed the record meanwhile
}

// Before any attach the services are not looked up yet: do it here rather
// than call a null pointer.
void detachmorvelan() {
  if (Ext_detachQVoptions == NULL) includeXport();
  Ext_detachQVoptions(prefixlist, 1);
}

void RelaxUnknownQVoption(int *relax) {
  if (Ext_relaxUnknownQVoption == NULL) includeXport();
  Ext_relaxUnknownQVoption(*relax != 0);
}

// For code outside the library; looked up on the first call, then kept.
static getErrorString_fct CK_getErrorString_ptr = NULL;
static setErrorLoc_fct CK_setErrorLoc_ptr = NULL;

void CK_getErrorString(char *errorstring) {
  if (CK_getErrorString_ptr == NULL)
    CK_getErrorString_ptr = ck_service<getErrorString_fct>("getErrorString");
  CK_getErrorString_ptr(errorstring);
}

void CK_setErrorLoc(char *errorloc) {
  if (CK_setErrorLoc_ptr == NULL)
    CK_setErrorLoc_ptr = ck_service<setErrorLoc_fct>("setErrorLoc");
  CK_setErrorLoc_ptr(errorloc);
}
