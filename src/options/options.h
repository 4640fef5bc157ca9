// The package's options: the record GLOBAL, the tables that describe it to
// Corvenkit's options framework, the three handlers the framework calls, and
// the binding (attach, detach, the error-text wrappers).
#ifndef OPTIONS_OPTIONS_H
#define OPTIONS_OPTIONS_H

#include "kleinkram/kleinkram.h"
#include "sibling/services.h"

#define NOPTIONS 25
#define OPT_TEXTLEN 255  // at most 254 characters and the zero

// Field order is the record's layout; the comment gives the option number.
struct option_type {
  bool cumfit,                 // 13
    fit_operators,             // 15
    fit_m,                     // 20
    gui;                       // 24
  usr_bool buttons2right,      // 1
    join_models,               // 2
    ratio,                     // 16
    windows;                   // 21
  int wait,                    // 3
    fontsize,                  // 4
    Tstart,                    // 5
    showNindiv,                // 6
    startwith,                 // 9
    numberSteps,               // 10
    sliderColumn,              // 12
    fit_repetitions,           // 14
    tracefit,                  // 17
    max_increasing,            // 22
    simuOnTheFly;              // 23
  double ymax[5],              // 0
    pgtol,                     // 18
    factr;                     // 19
  char screenshot[OPT_TEXTLEN],  // 7
    filename[OPT_TEXTLEN],       // 8
    extension[OPT_TEXTLEN];      // 11
};

extern option_type GLOBAL;
extern const char *morvelan_names[NOPTIONS];
extern const char *prefixlist[1];
extern const char **all[1];
extern int allN[1];

void setparameter(int i, int j, SEXP el, char *name, bool isList, int local);
void finalparameter(int local);
void getparameter(SEXP sublist, int i, int local);

extern "C" {
void attachmorvelan();
void detachmorvelan();
void RelaxUnknownQVoption(int *relax);
void CK_getErrorString(char *errorstring);
void CK_setErrorLoc(char *errorloc);
}

#endif
