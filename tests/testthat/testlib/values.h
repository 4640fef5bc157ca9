// The readers and builders come from the kit's header; this adds what the
// test entries share.
#ifndef KLTEST_VALUES_H
#define KLTEST_VALUES_H
#include "kit.h"

// The first string of an R character vector, as the kit's char* argument.
inline char *str0(SEXP s) { return (char *) CHAR(STRING_ELT(s, 0)); }

#endif
