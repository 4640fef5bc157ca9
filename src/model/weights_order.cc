// tieOrder(W): the locality order of weights in the list sparse form, which
// the package's builders and conversions keep with them as their "order"
// attribute (1-based: the caller's individuals in the order of a
// breadth-first search over the ties, the one the split over individuals
// would search for itself). A run takes it from there instead of searching
// again; it steers the memory layout only, never a value.
#include "kleinkram/messages.h"
#include "model/scans.h"
#include "model/step/step.h"
#include <limits.h>
#include <stdlib.h>

#define MSG_FORM "argument 1 ('W') of 'tieOrder': must be weights in the list sparse form (a list of the row vectors and the values)"
#define MSG_COL "argument 1 ('W') of 'tieOrder': column %d must be an integer vector of rows in 0 ... %d"
#define MSG_MEM "tieOrder: cannot allocate the %.0f bytes of the order's search"

extern "C" SEXP tieOrder(SEXP W) {
  if (TYPEOF(W) != VECSXP || XLENGTH(W) < 2 || TYPEOF(VECTOR_ELT(W, 0)) != VECSXP ||
      XLENGTH(VECTOR_ELT(W, 0)) > INT_MAX)
    located_error(MSG_FORM);
  SEXP idx = VECTOR_ELT(W, 0);
  const int m = (int) XLENGTH(idx);
  for (int i = 0; i < m; i++) {
    SEXP ri = VECTOR_ELT(idx, i);
    if (TYPEOF(ri) != INTSXP || XLENGTH(ri) > INT_MAX || !rows_in_range(INTEGER_RO(ri), XLENGTH(ri), m))
      located_errorf(MSG_COL, i + 1, m - 1);
  }
  SEXP out = PROTECT(Rf_allocVector(INTSXP, m));
  const size_t bytes = (size_t) (m > 0 ? m : 1) * (sizeof(tie_column) + sizeof(int) + 1);
  tie_column *cols = (tie_column *) malloc((size_t) (m > 0 ? m : 1) * sizeof(tie_column));
  int *inv = (int *) malloc((size_t) (m > 0 ? m : 1) * sizeof(int));
  char *seen = (char *) malloc((size_t) (m > 0 ? m : 1));
  if (cols == NULL || inv == NULL || seen == NULL) {
    free(cols);
    free(inv);
    free(seen);
    located_errorf(MSG_MEM, (double) bytes);
  }
  for (int i = 0; i < m; i++) {
    SEXP ri = VECTOR_ELT(idx, i);
    cols[i].idx = INTEGER_RO(ri);
    cols[i].w = NULL;
    cols[i].len = (int) XLENGTH(ri);
  }
  int *perm = INTEGER(out);
  step_tie_order(cols, m, perm, inv, seen);
  free(cols);
  free(inv);
  free(seen);
  for (int i = 0; i < m; i++) perm[i]++;
  UNPROTECT(1);
  return out;
}
