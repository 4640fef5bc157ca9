// plainRun(): the argument checks of simulate_population() for the inputs
// most runs give, in one compiled pass. It answers only where every
// argument is plainly valid (numbers without attributes beyond the
// dimensions the checks ask for, no NA, statuses 0 or 1, ...): then the
// values the R checks would derive from them, else NULL, and the R checks
// run as before to name what is wrong, or to take what is unusual but
// valid. So it never refuses anything, and never accepts what the R checks
// would refuse. Run after run the R checks cost more than a short run's
// steps: a closure call per check, each on caches the steps have emptied.
#include "kleinkram/messages.h"
#include "model/scans.h"
#include <limits.h>
#include <math.h>
#include <stddef.h>

namespace {

// x has no attribute but perhaps its dimensions, equal to d (nd of them);
// with nd == 0, no attribute at all.
bool only_dims(SEXP x, const int *d, int nd) {
  SEXP a = ATTRIB(x);
  if (a == R_NilValue) return nd == 0;
  if (nd == 0 || TAG(a) != R_DimSymbol || CDR(a) != R_NilValue) return false;
  SEXP dim = CAR(a);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != nd) return false;
  for (int q = 0; q < nd; q++)
    if (INTEGER_RO(dim)[q] != d[q]) return false;
  return true;
}

int ndims(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  return dim == R_NilValue ? 0 : (int) XLENGTH(dim);
}

// No NA or NaN in x. A long double vector is left to the R checks, which
// scan it on the run's threads.
#define PLAIN_SCAN_MAX ((R_xlen_t) 1 << 18)

bool no_na(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  if (TYPEOF(x) == REALSXP) {
    return n <= PLAIN_SCAN_MAX && !block_has_nan(REAL_RO(x), (ptrdiff_t) n);
  }
  const int *p = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
  bool bad = false;
  for (R_xlen_t i = 0; i < n; i++) bad |= p[i] == NA_INTEGER;
  return !bad;
}

bool is_num(SEXP x) { return TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP; }

// One number, no attributes, not NA: its value.
bool single(SEXP x, double *v) {
  if (!is_num(x) || XLENGTH(x) != 1 || ATTRIB(x) != R_NilValue) return false;
  *v = Rf_asReal(x);
  return !ISNAN(*v);
}

// A count as .count() takes it: a whole number in min ... INT_MAX.
bool count(SEXP x, int min, int *v) {
  double d;
  if (!single(x, &d) || d != floor(d) || d < min || d > INT_MAX) return false;
  *v = (int) d;
  return true;
}

bool flag(SEXP x, int *v) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || ATTRIB(x) != R_NilValue) return false;
  *v = LOGICAL_RO(x)[0];
  return *v != NA_LOGICAL;
}

// Values per individual: one (where allowed), m, m * k, or an m x k matrix.
bool per_indiv(SEXP x, int m, int k, bool scalar_ok) {
  if (!is_num(x) && TYPEOF(x) != LGLSXP) return false;
  const R_xlen_t len = XLENGTH(x), n = (R_xlen_t) m * k;
  const int d[2] = {m, k};
  const bool shape = ATTRIB(x) == R_NilValue
      ? len == m || len == n || (scalar_ok && len == 1)
      : only_dims(x, d, 2);
  return shape && no_na(x);
}

// Rates: one or two numbers, no NA; as rep_len(x, 2) into r.
bool rates(SEXP x, double *r) {
  if (!is_num(x) || ATTRIB(x) != R_NilValue || XLENGTH(x) < 1 || XLENGTH(x) > 2 || !no_na(x))
    return false;
  r[0] = TYPEOF(x) == REALSXP ? REAL_RO(x)[0] : INTEGER_RO(x)[0];
  r[1] = XLENGTH(x) == 1 ? r[0] : TYPEOF(x) == REALSXP ? REAL_RO(x)[1] : INTEGER_RO(x)[1];
  return true;
}

bool statuses(SEXP x, int m, int k) {
  if (!per_indiv(x, m, k, true)) return false;
  const R_xlen_t n = XLENGTH(x);
  if (TYPEOF(x) == REALSXP) {
    const double *p = REAL_RO(x);
    for (R_xlen_t i = 0; i < n; i++)
      if (p[i] != 0 && p[i] != 1) return false;
  } else {
    const int *p = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    for (R_xlen_t i = 0; i < n; i++)
      if (p[i] != 0 && p[i] != 1) return false;
  }
  return true;
}

}  // namespace

// `a`: list(U0, Ic, G, Anc, threshold, Ra, Rb, Rc, steps, S0, k, record,
// threads, check_na, sparse, progress). NULL, or list(m, k, steps, anc_form,
// ind, rep, G, threshold, Ra, Rb, Rc, threads, check_na, sparse, progress).
extern "C" SEXP plainRun(SEXP a) {
  if (TYPEOF(a) != VECSXP || XLENGTH(a) != 16)
    located_error("plainRun: 'a' must be a list of the 16 arguments");
  SEXP U0 = VECTOR_ELT(a, 0), Ic = VECTOR_ELT(a, 1), G = VECTOR_ELT(a, 2),
       Anc = VECTOR_ELT(a, 3), Thr = VECTOR_ELT(a, 4), Ra = VECTOR_ELT(a, 5),
       Rb = VECTOR_ELT(a, 6), Rc = VECTOR_ELT(a, 7), Steps = VECTOR_ELT(a, 8),
       S0 = VECTOR_ELT(a, 9), K = VECTOR_ELT(a, 10), Rec = VECTOR_ELT(a, 11),
       Threads = VECTOR_ELT(a, 12);
  // the sizes: m from U0, k from its columns or from `k` (a vector U0 with
  // the repetitions told by another argument is left to the R checks)
  if (TYPEOF(U0) != REALSXP || XLENGTH(U0) == 0) return R_NilValue;
  int m, k;
  const int nd = ndims(U0);
  if (nd == 2) {
    m = Rf_nrows(U0);
    k = Rf_ncols(U0);
    const int d[2] = {m, k};
    if (!only_dims(U0, d, 2)) return R_NilValue;
    int kk;
    if (K != R_NilValue && (!count(K, 1, &kk) || kk != k)) return R_NilValue;
  } else {
    if (nd != 0 || ATTRIB(U0) != R_NilValue || XLENGTH(U0) > INT_MAX) return R_NilValue;
    m = (int) XLENGTH(U0);
    if (K == R_NilValue) {
      if (ATTRIB(Ic) != R_NilValue || ATTRIB(S0) != R_NilValue || ndims(Anc) == 3)
        return R_NilValue;
      k = 1;
    } else if (!count(K, 1, &k)) {
      return R_NilValue;
    }
  }
  if (k < 1 || (double) m * k > INT_MAX) return R_NilValue;
  if (!no_na(U0) || !per_indiv(Ic, m, k, true)) return R_NilValue;
  const double ic1 = TYPEOF(Ic) == REALSXP ? REAL_RO(Ic)[0]
      : (double) (TYPEOF(Ic) == INTSXP ? INTEGER_RO(Ic)[0] : LOGICAL_RO(Ic)[0]);
  if (ic1 == -1) return R_NilValue;
  double g, thr;
  int steps;
  if (!single(G, &g) || !single(Thr, &thr) || !count(Steps, 1, &steps)) return R_NilValue;
  // anchors: one value, m x steps or m x k x steps
  const char *form;
  if (!is_num(Anc) || !no_na(Anc)) return R_NilValue;
  if (XLENGTH(Anc) == 1 && ATTRIB(Anc) == R_NilValue) {
    form = "scalar";
  } else {
    const int d2[2] = {m, steps}, d3[3] = {m, k, steps};
    if (only_dims(Anc, d2, 2)) form = "shared";
    else if (only_dims(Anc, d3, 3)) form = "array";
    else return R_NilValue;
  }
  // recorded individuals: numbers in 1 ... m, each in repetition 1
  const R_xlen_t L = Rf_xlength(Rec);  // NULL: none
  if (ATTRIB(Rec) != R_NilValue || (L > 0 && !is_num(Rec))) return R_NilValue;
  double ra[2], rb[2], rc[2];
  if (!rates(Ra, ra) || !rates(Rb, rb) || !rates(Rc, rc)) return R_NilValue;
  if (!statuses(S0, m, k)) return R_NilValue;
  int threads, flags[3];
  if (!count(Threads, 1, &threads)) return R_NilValue;
  for (int q = 0; q < 3; q++)
    if (!flag(VECTOR_ELT(a, 13 + q), flags + q)) return R_NilValue;
  SEXP ind = PROTECT(Rf_allocVector(INTSXP, L));
  SEXP rep = PROTECT(Rf_allocVector(INTSXP, L));
  for (R_xlen_t q = 0; q < L; q++) {
    const double v = TYPEOF(Rec) == REALSXP ? REAL_RO(Rec)[q]
        : INTEGER_RO(Rec)[q] == NA_INTEGER ? NAN : (double) INTEGER_RO(Rec)[q];
    if (!(v >= 1 && v <= m && v == floor(v))) {  // NA and NaN too
      UNPROTECT(2);
      return R_NilValue;
    }
    INTEGER(ind)[q] = (int) v;
    INTEGER(rep)[q] = 1;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 15));
  SET_VECTOR_ELT(out, 0, Rf_ScalarInteger(m));
  SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(k));
  SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(steps));
  SET_VECTOR_ELT(out, 3, Rf_mkString(form));
  SET_VECTOR_ELT(out, 4, ind);
  SET_VECTOR_ELT(out, 5, rep);
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(g));
  SET_VECTOR_ELT(out, 7, Rf_ScalarReal(thr));
  const double *r3[3] = {ra, rb, rc};
  for (int q = 0; q < 3; q++) {
    SEXP v = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, 8 + q, v);
    REAL(v)[0] = r3[q][0];
    REAL(v)[1] = r3[q][1];
  }
  SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(threads));
  for (int q = 0; q < 3; q++) SET_VECTOR_ELT(out, 12 + q, Rf_ScalarLogical(flags[q]));
  UNPROTECT(3);
  return out;
}
