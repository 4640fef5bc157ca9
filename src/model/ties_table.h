// The table of a list weight form's index vectors (their row numbers' data
// and lengths) that the driver's check (checkArgs, argcheck.cc) makes as it
// walks them, for the open of the run that follows (morvelanOpen,
// simulation.cc): the open then takes the columns from it instead of
// asking R again for each of a million vectors. It lives behind an external
// pointer tagged "morvelan_ties" whose protected value is the list of index
// vectors it was made from, so that every data pointer in it stays valid as
// long as the pointer does; the open takes it only for that very list, and
// walks the list itself for any other value. It is made only for integer
// vectors without attributes whose row numbers are all in 0 ... m - 1 (the
// vectors the step then reads as they are). Only R's thread touches it.
#ifndef MODEL_TIES_TABLE_H
#define MODEL_TIES_TABLE_H

#include <Rinternals.h>
#include <stddef.h>
#include <stdint.h>

#define TIES_MAGIC 0x74696573u  // "ties"

struct ties_ref {
  const int *idx;
  int len;
};

struct ties_table {
  unsigned magic;
  int m;
  int64_t total;    // the row numbers of all vectors
  ties_ref ref[1];  // m of them (at least one slot)
};

// The bytes of a table of m columns.
inline size_t ties_bytes(int m) {
  return sizeof(ties_table) + (size_t) (m > 1 ? m - 1 : 0) * sizeof(ties_ref);
}

inline SEXP ties_tag(void) {
  static SEXP tag = NULL;
  if (tag == NULL) tag = Rf_install("morvelan_ties");
  return tag;
}

// The table of `x` where it was made for the index list `idx` of m
// vectors; NULL otherwise.
inline const ties_table *ties_for(SEXP x, SEXP idx, int m) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != ties_tag() ||
      R_ExternalPtrProtected(x) != idx)
    return NULL;
  const ties_table *t = (const ties_table *) R_ExternalPtrAddr(x);
  return t != NULL && t->magic == TIES_MAGIC && t->m == m ? t : NULL;
}

#endif
