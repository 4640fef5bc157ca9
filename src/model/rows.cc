// copyRows(): rows of one matrix into another, in place, for the driver.
//
// The batch routine writes the rows of a batch into matrices of the
// batch's size; the driver gathers them into the run's matrices. Done in R,
// every batch would leave a copy of its rows behind for the collector.
#include "kleinkram/messages.h"
#include <string.h>

// Rows src_row ... src_row + len - 1 of src into rows dst_row ... of dst
// (0-based), all columns; both matrices of the same type (double or
// integer) and column count. dst is written in place: the caller holds it
// alone.
extern "C" SEXP copyRows(SEXP dst, SEXP dst_row, SEXP src, SEXP src_row,
                         SEXP len_) {
  if (!Rf_isMatrix(dst) || !Rf_isMatrix(src) || TYPEOF(dst) != TYPEOF(src) ||
      (TYPEOF(dst) != REALSXP && TYPEOF(dst) != INTSXP))
    located_error("copyRows: 'dst' and 'src' must be matrices of one type, "
                  "double or integer");
  if (TYPEOF(dst_row) != INTSXP || TYPEOF(src_row) != INTSXP ||
      TYPEOF(len_) != INTSXP || XLENGTH(dst_row) < 1 || XLENGTH(src_row) < 1 ||
      XLENGTH(len_) < 1)
    located_error("copyRows: the rows and the count must be integers");
  const int nd = Rf_nrows(dst), ns = Rf_nrows(src), c = Rf_ncols(dst);
  const int d0 = INTEGER_RO(dst_row)[0], s0 = INTEGER_RO(src_row)[0];
  const int len = INTEGER_RO(len_)[0];
  if (Rf_ncols(src) != c)
    located_error("copyRows: 'dst' and 'src' must have as many columns");
  if (d0 == NA_INTEGER || s0 == NA_INTEGER || len == NA_INTEGER || len < 0 ||
      d0 < 0 || s0 < 0 || (long long) d0 + len > nd ||
      (long long) s0 + len > ns)
    located_error("copyRows: the rows lie outside the matrices");
  if (len == 0 || c == 0) return R_NilValue;
  const size_t w = TYPEOF(dst) == REALSXP ? sizeof(double) : sizeof(int);
  char *d = TYPEOF(dst) == REALSXP ? (char *) REAL(dst) : (char *) INTEGER(dst);
  const char *s = TYPEOF(src) == REALSXP ? (const char *) REAL_RO(src)
                                         : (const char *) INTEGER_RO(src);
  for (int j = 0; j < c; j++)
    memmove(d + ((size_t) j * nd + d0) * w, s + ((size_t) j * ns + s0) * w,
            (size_t) len * w);
  return R_NilValue;
}
