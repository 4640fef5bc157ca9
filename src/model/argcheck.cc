// checkArgs(): the rules of the driver's arguments (simulate_population(),
// simulate_sweep()), each written once, here. One compiled pass either
// derives what a run needs (the sizes and where they came from, the anchor
// and weight forms, the recorded positions, the scalars as doubles) or
// names the first rule broken: the rule, the argument, the numbers of the
// message and the place (individual, repetition, step, weight). R turns a
// refusal into its message from one table keyed by rule (.rule_text in
// R/checks.R); nothing is raised here, so no message is formatted twice and
// no R error leaves a frame of this file.
//
// Nothing here is a copy of the step's own checks (simulation.cc): those
// keep the registered routines memory-safe whoever calls them; these name
// what a user gave wrongly, in the user's terms. Where both test the same
// thing they share the predicate (model/rules.h, model/scans.h).
//
// Long inputs (a weight matrix of millions of cells) are scanned for values
// that are not finite in SIMD blocks on the run's own thread count, as
// firstNaN() does (nascan.cc): a scan on fewer threads than the step that
// follows would cost that step its threads. So are the row numbers of the
// list weights' index vectors, once one serial pass has asked R for each
// vector's type, length and data.
#include "kleinkram/messages.h"
#include "model/rules.h"
#include "model/scans.h"
#include "model/spare.h"
#include "model/ties_table.h"
#include <limits.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace {

// The driver's arguments, in the order a run checks them. R passes them as
// a list named by SLOT (.check_args() in R/checks.R), matched by name; W is
// the weights as the step takes them (a Matrix converted to the list form),
// WDIM the Matrix's dimensions (NULL for any other form). ARG names each
// in a refusal.
enum {
  A_U0, A_IC, A_G, A_THR, A_STEPS, A_ANC, A_REC, A_RA, A_RB, A_RC, A_S0, A_K,
  A_THREADS, A_CHECKNA, A_SPARSE, A_PROGRESS, A_W, A_WDIM, N_ARGS
};

const char *const SLOT[N_ARGS] = {
  "U0", "Ic", "G", "threshold", "steps", "Anc", "record", "Ra", "Rb", "Rc",
  "S0", "k", "threads", "check_na", "sparse", "progress", "W", "Wdim"};

const char *const ARG[N_ARGS] = {
  "U0", "Ic", "G", "threshold", "steps", "Anc", "record", "Ra", "Rb", "Rc",
  "S0", "k", "threads", "check_na", "sparse", "progress", "W", "W"};

// What the arguments come to, the fields of the answer by name (R reads
// them so: .check_run(), .check_args()). A field is NULL where its
// argument was not checked.
enum {
  D_M, D_K, D_STEPS, D_ANC_FORM, D_IND, D_REP, D_G, D_THRESHOLD, D_RA, D_RB, D_RC,
  D_THREADS, D_CHECK_NA, D_SPARSE, D_PROGRESS, D_W_FORM, D_W_ENTRIES, D_W_CONVERT,
  D_SOURCES, D_TIES, N_DERIVED
};

const char *const DERIVED[N_DERIVED] = {
  "m", "k", "steps", "anc_form", "ind", "rep", "G", "threshold", "Ra", "Rb", "Rc",
  "threads", "check_na", "sparse", "progress", "w_form", "w_entries", "w_convert",
  "sources", "ties"};

// Where m and k came from (the message of a size that disagrees says so),
// by the names R reads them by.
enum { M_ROWS, M_LENGTH, M_GIVEN };
enum { K_COLS, K_ARG, K_IC, K_S0, K_ANC, K_DEFAULT, K_GIVEN };
const char *const M_SOURCE[] = {"rows", "length", "given"};
const char *const K_SOURCE[] = {"columns", "k", "Ic", "S0", "Anc", "default", "given"};

// A refusal: the rule, the argument, up to eight named numbers of the
// message, a place (a kind and up to four numbers), the kind of value
// found, and where the sizes came from (where the message tells them).
struct refusal {
  const char *rule;
  int arg;
  const char *vname[8];
  double v[8];
  int nv;
  const char *place;
  double pv[4];
  int npv;
  const char *what;
  char txt[40];
  int msrc, ksrc;  // -1: not told
};

struct sizes {
  int m, k, msrc, ksrc;
};

bool refuse(refusal *r, const char *rule, int arg) {
  memset(r, 0, sizeof *r);
  r->rule = rule;
  r->arg = arg;
  r->place = "";
  r->what = "";
  r->msrc = r->ksrc = -1;
  return false;
}

// A number of the message, by the name the message's text reads it by.
void num(refusal *r, const char *name, double v) {
  if (r->nv == (int) (sizeof r->v / sizeof r->v[0])) return;
  r->vname[r->nv] = name;
  r->v[r->nv++] = v;
}

void place(refusal *r, const char *kind, int n, double a, double b = 0, double c = 0,
           double d = 0) {
  const double v[4] = {a, b, c, d};
  r->place = kind;
  r->npv = n;
  memcpy(r->pv, v, sizeof v);
}

// The message's sizes and where they came from: m, k, and their sources.
void with_sizes(refusal *r, const sizes &s) {
  num(r, "m", s.m);
  num(r, "k", s.k);
  r->msrc = s.msrc;
  r->ksrc = s.ksrc;
}

// numeric or logical, not an object (as R's is.numeric(), but TRUE counts)
bool is_num(SEXP x) {
  const int t = TYPEOF(x);
  return (t == REALSXP || t == INTSXP || t == LGLSXP) && !OBJECT(x);
}

// numeric, not logical (a count: TRUE would run one step)
bool is_number(SEXP x) {
  return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !OBJECT(x);
}

int ndims(SEXP x) {
  SEXP d = Rf_getAttrib(x, R_DimSymbol);
  return d == R_NilValue ? 0 : (int) XLENGTH(d);
}

int dim_of(SEXP x, int q) { return INTEGER(Rf_getAttrib(x, R_DimSymbol))[q]; }

bool is_matrix(SEXP x) { return ndims(x) == 2; }

double value_at(SEXP x, R_xlen_t p) {
  switch (TYPEOF(x)) {
  case REALSXP: return REAL_RO(x)[p];
  case INTSXP: return INTEGER_RO(x)[p] == NA_INTEGER ? NA_REAL : INTEGER_RO(x)[p];
  case LGLSXP: return LOGICAL_RO(x)[p] == NA_LOGICAL ? NA_REAL : LOGICAL_RO(x)[p];
  default: return NA_REAL;
  }
}

const char *kind_of(double v) {
  if (R_IsNA(v)) return "NA";
  if (ISNAN(v)) return "NaN";
  return v > 0 ? "Inf" : "-Inf";
}

// The first value of x that is NA or NaN (and with `finite`, Inf or -Inf):
// its 0-based position, or -1. Doubles in SIMD blocks, a long vector on
// `threads` (0: the default count).
R_xlen_t first_bad(SEXP x, bool finite, int threads) {
  const R_xlen_t n = XLENGTH(x);
  if (TYPEOF(x) == REALSXP) {
    const double p = first_nonfinite(REAL_RO(x), (ptrdiff_t) n, threads, finite);
    return p == 0 ? -1 : (R_xlen_t) p - 1;
  }
  if (TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP) return -1;
  const int *q = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
  bool any = false;
  for (R_xlen_t i = 0; i < n; i++) any |= q[i] == NA_INTEGER;
  if (!any) return -1;
  R_xlen_t i = 0;
  while (q[i] != NA_INTEGER) i++;
  return i;
}

// Refuses a value that is not finite (`finite`) or NA or NaN; `where` gives
// the place of position p. One value is refused as one (no place).
template <typename Where>
bool scan(refusal *r, int arg, SEXP x, bool finite, int threads, Where where) {
  const R_xlen_t p = first_bad(x, finite, threads);
  if (p < 0) return true;
  const double v = value_at(x, p);
  const bool na = ISNAN(v);
  const bool one = XLENGTH(x) == 1;
  refuse(r, na ? (one ? "na_value" : "na_at") : (one ? "inf_value" : "inf_at"), arg);
  r->what = kind_of(v);
  if (!one) where(r, p);
  return false;
}

// The place of position p of a value given per individual: m values (the
// same in every repetition) or m * k, repetition after repetition.
struct at_indiv {
  SEXP x;
  int m, k;
  void operator()(refusal *r, R_xlen_t p) const {
    if (XLENGTH(x) == m && !(is_matrix(x) && dim_of(x, 1) == k && k > 1)) {
      if (k > 1) place(r, "indiv_every", 1, (double) p + 1);
      else place(r, "indiv_rep", 2, (double) p + 1, 1);
    } else {
      place(r, "indiv_rep", 2, (double) (p % m) + 1, (double) (p / m) + 1);
    }
  }
};

// Levels per individual and repetition: m values recycled over the
// repetitions, m * k values, an m x k matrix or (where allowed) one value.
bool per_indiv(refusal *r, int arg, SEXP x, const sizes &s, bool scalar_ok, int threads) {
  if (!is_num(x)) return refuse(r, "not_numeric", arg);
  const R_xlen_t len = XLENGTH(x), n = (R_xlen_t) s.m * s.k;
  const bool ok = is_matrix(x) ? dim_of(x, 0) == s.m && dim_of(x, 1) == s.k
                               : len == s.m || len == n || (scalar_ok && len == 1);
  if (!ok) {
    refuse(r, "per_indiv", arg);
    with_sizes(r, s);
    num(r, "scalar_ok", scalar_ok);
    if (is_matrix(x)) snprintf(r->txt, sizeof r->txt, "%d x %d", dim_of(x, 0), dim_of(x, 1));
    else snprintf(r->txt, sizeof r->txt, "%lld values", (long long) len);
    return false;
  }
  return scan(r, arg, x, true, threads, at_indiv{x, s.m, s.k});
}

// One number, not NA: as a double. `finite`: not Inf either.
bool single(refusal *r, int arg, SEXP x, bool finite, double *v) {
  if (!is_num(x) || XLENGTH(x) != 1) return refuse(r, "single", arg);
  *v = value_at(x, 0);
  if (ISNAN(*v) || (finite && !R_FINITE(*v))) {
    refuse(r, ISNAN(*v) ? "single_na" : "single_inf", arg);
    r->what = kind_of(*v);
    return false;
  }
  return true;
}

// A count: a whole number in min ... INT_MAX, never TRUE or FALSE.
bool count(refusal *r, int arg, SEXP x, int min, int *v) {
  const double d = is_number(x) && XLENGTH(x) == 1 ? value_at(x, 0) : NA_REAL;
  // a whole number too large for an int is no wrong kind of number
  if (R_FINITE(d) && d == floor(d) && d > INT_MAX) {
    refuse(r, "count_limit", arg);
    num(r, "value", d);
    return false;
  }
  if (ISNAN(d) || d != floor(d) || d < min || d > INT_MAX) {
    refuse(r, "count", arg);
    num(r, "min", min);
    return false;
  }
  *v = (int) d;
  return true;
}

bool flag(refusal *r, int arg, SEXP x, int *v) {
  if (TYPEOF(x) != LGLSXP || XLENGTH(x) != 1 || LOGICAL_RO(x)[0] == NA_LOGICAL)
    return refuse(r, "flag", arg);
  *v = LOGICAL_RO(x)[0];
  return true;
}

// Rates: one or two finite numbers; as rep_len(x, 2).
bool rates(refusal *r, int arg, SEXP x, double *out) {
  if (!is_num(x) || XLENGTH(x) < 1 || XLENGTH(x) > 2) return refuse(r, "rates", arg);
  for (int q = 0; q < XLENGTH(x); q++) {
    const double v = value_at(x, q);
    if (!R_FINITE(v)) {
      refuse(r, "rates_at", arg);
      num(r, "element", q + 1);
      r->what = kind_of(v);
      return false;
    }
  }
  out[0] = value_at(x, 0);
  out[1] = value_at(x, XLENGTH(x) - 1);
  return true;
}

// The sizes: m individuals from U0, k repetitions from its columns, from
// `k`, or from Ic, S0 or Anc when they are given per repetition.
bool derive_sizes(refusal *r, SEXP *a, sizes *s) {
  SEXP U0 = a[A_U0], K = a[A_K];
  if (!is_num(U0)) return refuse(r, "levels", A_U0);
  const int nd = ndims(U0);
  if (nd > 2) {
    refuse(r, "levels_dims", A_U0);
    num(r, "dims", nd);
    int used = 0;
    for (int q = 0; q < nd && used < (int) sizeof r->txt - 16; q++)
      used += snprintf(r->txt + used, sizeof r->txt - used, q ? " x %d" : "%d", dim_of(U0, q));
    return false;
  }
  int k = 0;
  const bool k_given = K != R_NilValue;
  if (k_given && !count(r, A_K, K, 1, &k)) return false;
  double m;
  if (nd == 2) {
    m = dim_of(U0, 0);
    s->msrc = M_ROWS;
    if (k_given && k != dim_of(U0, 1)) {
      refuse(r, "k_columns", A_K);
      num(r, "k", k);
      num(r, "columns", dim_of(U0, 1));
      return false;
    }
    k = dim_of(U0, 1);
    s->ksrc = K_COLS;
  } else {
    m = (double) XLENGTH(U0);
    s->msrc = M_LENGTH;
    if (k_given) {
      s->ksrc = K_ARG;
    } else if (is_matrix(a[A_IC])) {
      k = dim_of(a[A_IC], 1);
      s->ksrc = K_IC;
    } else if (is_matrix(a[A_S0])) {
      k = dim_of(a[A_S0], 1);
      s->ksrc = K_S0;
    } else if (ndims(a[A_ANC]) == 3) {
      k = dim_of(a[A_ANC], 1);
      s->ksrc = K_ANC;
    } else {
      k = 1;
      s->ksrc = K_DEFAULT;
    }
  }
  if (m == 0) return refuse(r, "no_individuals", A_U0);
  if (k < 1) return refuse(r, "no_repetitions", A_U0);
  // the step indexes m * k levels with ints
  if (m * k > INT_MAX) {
    refuse(r, "too_many_levels", nd == 2 ? A_U0 : A_K);
    num(r, "m", m);
    num(r, "k", k);
    num(r, "levels", m * k);
    return false;
  }
  s->m = (int) m;
  s->k = k;
  return true;
}

// Anchors: one value, one value per step (a vector of `steps` values), an
// m x steps matrix shared by the repetitions, an m x k x steps array, or a
// function of the step (its values are checked step by step as the run
// asks for them). A vector of m == steps values is refused: it could as
// well be meant per individual. Checked without `steps`, the slot holds
// what such a function returned for one step: one value, m values or
// m x k (the rule of values given per individual).
struct at_anchor {
  int m, k;
  char form;  // 't' one per step, 's' shared, 'a' per repetition
  void operator()(refusal *r, R_xlen_t p) const {
    const double i = (double) (p % m) + 1;
    if (form == 't') place(r, "step_every", 1, (double) p + 1);
    else if (form == 's') place(r, "indiv_step_every", 2, i, (double) (p / m) + 1);
    else place(r, "indiv_rep_step", 3, i, (double) (p / m % k) + 1,
               (double) (p / ((R_xlen_t) m * k)) + 1);
  }
};

bool anchors(refusal *r, SEXP x, const sizes &s, int steps, int threads, const char **form) {
  if (steps == 0) return per_indiv(r, A_ANC, x, s, true, threads);
  if (Rf_isFunction(x)) {
    *form = "function";
    return true;
  }
  if (!is_num(x)) return refuse(r, "not_numeric", A_ANC);
  const int nd = ndims(x);
  if (XLENGTH(x) == 1 && nd == 0) *form = "scalar";
  else if (nd == 0 && XLENGTH(x) == steps && s.m == steps) {
    refuse(r, "anchors_ambiguous", A_ANC);
    with_sizes(r, s);
    num(r, "steps", steps);
    return false;
  }
  else if (nd == 0 && XLENGTH(x) == steps) *form = "steps";
  else if (nd == 2 && dim_of(x, 0) == s.m && dim_of(x, 1) == steps) *form = "shared";
  else if (nd == 3 && dim_of(x, 0) == s.m && dim_of(x, 1) == s.k && dim_of(x, 2) == steps)
    *form = "array";
  else {
    refuse(r, "anchors", A_ANC);
    with_sizes(r, s);
    num(r, "steps", steps);
    return false;
  }
  const char f = strcmp(*form, "steps") == 0 ? 't' : strcmp(*form, "shared") == 0 ? 's' : 'a';
  return scan(r, A_ANC, x, true, threads, at_anchor{s.m, s.k, f});
}

// Starting status: 1 (TRUE) active, 0 (FALSE) switched; anything else would
// count wrongly (the step counts the exclusive or of old and new status).
bool statuses(refusal *r, SEXP x, const sizes &s, int threads) {
  if (!is_num(x)) return refuse(r, "status_type", A_S0);
  if (!per_indiv(r, A_S0, x, s, true, threads)) return false;
  const R_xlen_t n = XLENGTH(x);
  R_xlen_t bad = -1;
  if (TYPEOF(x) == REALSXP) {
    const double *p = REAL_RO(x);
    for (R_xlen_t i = 0; i < n && bad < 0; i++)
      if (p[i] != 0 && p[i] != 1) bad = i;
  } else {
    const int *p = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    for (R_xlen_t i = 0; i < n && bad < 0; i++)
      if (p[i] != 0 && p[i] != 1) bad = i;
  }
  if (bad < 0) return true;
  refuse(r, "status_value", A_S0);
  num(r, "value", value_at(x, bad));
  if (n == 1) place(r, "as_value", 0, 0);
  else at_indiv{x, s.m, s.k}(r, bad);
  return false;
}

// Recorded individuals: numbers in 1 ... m (first repetition), or a
// two-column matrix of individual and repetition; whole numbers only.
bool records(refusal *r, SEXP x, const sizes &s, SEXP *ind, SEXP *rep, int *nprot) {
  const bool mat = is_matrix(x);
  if (mat && dim_of(x, 1) != 2) return refuse(r, "record_columns", A_REC);
  const R_xlen_t len = Rf_xlength(x), rows = mat ? dim_of(x, 0) : len;
  if (len > 0) {
    if (!is_num(x)) {
      refuse(r, "record_range", A_REC);
      with_sizes(r, s);
      return false;
    }
    const R_xlen_t p = first_bad(x, false, 1);
    if (p >= 0) {
      refuse(r, "na_at", A_REC);
      r->what = kind_of(value_at(x, p));
      if (mat) place(r, "row_col", 2, (double) (p % rows) + 1, (double) (p / rows) + 1);
      else place(r, "element", 1, (double) p + 1);
      if (len == 1) { r->rule = "na_value"; r->place = ""; }
      return false;
    }
  }
  *ind = PROTECT(Rf_allocVector(INTSXP, rows));
  *rep = PROTECT(Rf_allocVector(INTSXP, rows));
  *nprot += 2;
  for (R_xlen_t q = 0; q < rows; q++) {
    const double i = value_at(x, q), j = mat ? value_at(x, q + rows) : 1;
    const bool bad_i = i != floor(i) || i < 1 || i > s.m;
    const bool bad_j = j != floor(j) || j < 1 || j > s.k;
    if (bad_i || bad_j) {
      refuse(r, "record_range", A_REC);
      with_sizes(r, s);
      if (!mat) place(r, "record_element", 2, (double) q + 1, i);
      else if (bad_i) place(r, "record_individual", 2, (double) q + 1, i);
      else place(r, "record_repetition", 2, (double) q + 1, j);
      return false;
    }
    INTEGER(*ind)[q] = (int) i;
    INTEGER(*rep)[q] = (int) j;
  }
  return true;
}

// ---- the weights ----------------------------------------------------------------
// What the weights come to: the form, the stored weights, and whether R
// must convert them to the types the step takes.
struct weights {
  const char *form;
  double entries;
  bool convert;
  ties_table *table;  // the list form's columns (ties_table.h), or NULL
};

// Row numbers of a sparse form: not NA, whole, in 0 ... m - 1, the first
// offending one of all (rows of every index vector one after the other)
// named; `where(p, i, q)` places row number q of vector i, p-th of all.
template <typename Where>
bool check_rows(refusal *r, SEXP idx, bool list, int m, Where where) {
  const R_xlen_t nv = list ? XLENGTH(idx) : 1;
  // the plain case first: integer row numbers, all in range
  bool plain = true;
  for (R_xlen_t i = 0; i < nv && plain; i++) {
    SEXP ri = list ? VECTOR_ELT(idx, i) : idx;
    if (TYPEOF(ri) == INTSXP) plain = rows_in_range(INTEGER_RO(ri), XLENGTH(ri), m);
    else plain = Rf_xlength(ri) == 0;
  }
  if (plain) return true;
  // three passes, as the rules read: NA anywhere, then fractions, then range
  for (int pass = 0; pass < 3; pass++) {
    R_xlen_t p = 0;
    for (R_xlen_t i = 0; i < nv; i++) {
      SEXP ri = list ? VECTOR_ELT(idx, i) : idx;
      const R_xlen_t len = Rf_xlength(ri);
      for (R_xlen_t q = 0; q < len; q++, p++) {
        const double v = value_at(ri, q);
        const bool bad = pass == 0 ? ISNAN(v)
            : pass == 1 ? v != floor(v) && R_FINITE(v)
            : v < 0 || v > m - 1;
        if (!bad) continue;
        refuse(r, pass == 0 ? "na_at" : pass == 1 ? "rows_whole" : "rows_range", A_W);
        r->what = kind_of(v);
        num(r, "value", v);
        num(r, "last_row", m - 1);
        where(r, p, i, q);
        return false;
      }
    }
  }
  return true;
}

// A weight's place: its number p among all, and the individuals it joins.
void at_weight(refusal *r, R_xlen_t p, double row, R_xlen_t col, bool cell) {
  if (cell) place(r, "cell", 2, row + 1, (double) col + 1);
  else place(r, "weight", 3, (double) p + 1, row + 1, (double) col + 1);
}

bool weight_values(refusal *r, SEXP val, SEXP idx, bool list, int e, bool cell, int threads) {
  const R_xlen_t p = first_bad(val, true, threads);
  if (p < 0) return true;
  refuse(r, ISNAN(value_at(val, p)) ? "na_at" : "inf_at", A_W);
  r->what = kind_of(value_at(val, p));
  if (list) {
    R_xlen_t before = 0, i = 0;
    while (before + Rf_xlength(VECTOR_ELT(idx, i)) <= p) before += Rf_xlength(VECTOR_ELT(idx, i++));
    at_weight(r, p, value_at(VECTOR_ELT(idx, i), p - before), i, cell);
  } else {
    at_weight(r, p, value_at(idx, p), p / e, cell);
  }
  return false;
}

bool check_weights(refusal *r, SEXP W, SEXP Wdim, const sizes &s, int threads, weights *w) {
  const int m = s.m;
  w->convert = false;
  w->entries = 0;
  if (Wdim != R_NilValue) {  // a Matrix, as its list form
    if (XLENGTH(Wdim) != 2 || INTEGER_RO(Wdim)[0] != m || INTEGER_RO(Wdim)[1] != m) {
      refuse(r, "W_dims", A_W);
      with_sizes(r, s);
      num(r, "rows", INTEGER_RO(Wdim)[0]);
      num(r, "cols", XLENGTH(Wdim) > 1 ? INTEGER_RO(Wdim)[1] : 1);
      return false;
    }
  } else if (Rf_xlength(W) == 0) {
    w->form = "none";
    return true;
  } else if (is_matrix(W)) {
    w->form = "dense";
    if (!is_num(W)) return refuse(r, "W_matrix_type", A_W);
    if (dim_of(W, 0) != m || dim_of(W, 1) != m) {
      refuse(r, "W_dims", A_W);
      with_sizes(r, s);
      num(r, "rows", dim_of(W, 0));
      num(r, "cols", dim_of(W, 1));
      return false;
    }
    const R_xlen_t p = first_bad(W, true, threads);
    if (p >= 0) {
      refuse(r, ISNAN(value_at(W, p)) ? "na_at" : "inf_at", A_W);
      r->what = kind_of(value_at(W, p));
      place(r, "cell", 2, (double) (p % m) + 1, (double) (p / m) + 1);
      return false;
    }
    w->entries = (double) m * m;
    w->convert = TYPEOF(W) != REALSXP;
    return true;
  }
  if (TYPEOF(W) != VECSXP || XLENGTH(W) != 2) return refuse(r, "W_form", A_W);
  SEXP idx = VECTOR_ELT(W, 0), val = VECTOR_ELT(W, 1);
  const bool from_matrix = Wdim != R_NilValue;
  if (!is_num(val)) return refuse(r, "W_values_type", A_W);
  w->convert = TYPEOF(val) != REALSXP || ATTRIB(val) != R_NilValue;
  if (is_matrix(idx)) {
    w->form = "fixed";
    if (!is_num(idx)) return refuse(r, "W_index_type", A_W);
    const int e = dim_of(idx, 0);
    if (dim_of(idx, 1) != m) {
      refuse(r, "W_index_columns", A_W);
      with_sizes(r, s);
      num(r, "cols", dim_of(idx, 1));
      return false;
    }
    if (XLENGTH(val) != (R_xlen_t) e * m) {
      refuse(r, "W_fixed_count", A_W);
      num(r, "weights", (double) XLENGTH(val));
      num(r, "wanted", (double) e * m);
      return false;
    }
    if (!check_rows(r, idx, false, m, [e](refusal *rr, R_xlen_t p, R_xlen_t, R_xlen_t) {
          place(rr, "index_cell", 2, (double) (p % e) + 1, (double) (p / e) + 1);
        }))
      return false;
    w->convert |= TYPEOF(idx) != INTSXP;
    w->entries = (double) XLENGTH(val);
    return weight_values(r, val, idx, false, e, false, threads);
  }
  w->form = "list";
  if (TYPEOF(idx) != VECSXP || XLENGTH(idx) != m) {
    refuse(r, "W_list", A_W);
    with_sizes(r, s);
    return false;
  }
  R_xlen_t total = 0;
  w->convert |= ATTRIB(idx) != R_NilValue;
  // One serial pass over a million index vectors, each asked R for what
  // only R can tell: its type (the first vector that holds no numbers is
  // refused before any row number is), attributes, length and data. Their
  // row numbers are then scanned on the run's threads from the table this
  // pass fills: whether every vector is integer with its row numbers in
  // range (the plain case of check_rows(), which then has nothing left to
  // do). Where one is not, check_rows() names the first offending row
  // number as it always does.
  bool plain = true;  // every vector so far integer (or empty), each in the table
  // the columns as the open of the run will take them (a table that cannot
  // be had is no loss: the rows are then scanned as the pass goes)
  const size_t tab_bytes = ties_bytes(m);
  ties_table *tab = m > 0 ? (ties_table *) spare_take(SPARE_TIES, tab_bytes) : NULL;
  // Each vector is asked R for as little as can be: its element once (a
  // ring of those fetched ahead, whose headers are on their way meanwhile),
  // its type, attributes, length and, for the table, its rows. A vector
  // without attributes is no object (R sets that bit with a class only), so
  // OBJECT() is asked only of one with attributes. A walk over a million
  // small vectors waits on memory: the ring reaches far enough ahead to
  // keep several on their way. On one thread (or without a table) the row
  // numbers are scanned as the pass goes, their first lines fetched with
  // the headers: a second pass over them would wait on memory once more.
  const bool scan_now = tab == NULL || scan_threads(threads) == 1;
  enum { AHEAD = 16 };
  SEXP ring[AHEAD];
  for (int i = 0; i < m && i < AHEAD; i++) {
    ring[i] = VECTOR_ELT(idx, i);
    __builtin_prefetch((const char *) ring[i]);
    if (scan_now) __builtin_prefetch((const char *) ring[i] + 64);
  }
  for (int i = 0; i < m; i++) {
    SEXP ri = ring[i % AHEAD];
    if (i + AHEAD < m) {
      SEXP next = VECTOR_ELT(idx, i + AHEAD);
      ring[i % AHEAD] = next;
      __builtin_prefetch((const char *) next);
      if (scan_now) __builtin_prefetch((const char *) next + 64);
    }
    const int t = TYPEOF(ri);
    const bool attrib = t != NILSXP && ATTRIB(ri) != R_NilValue;
    if (t != NILSXP && !((t == REALSXP || t == INTSXP || t == LGLSXP) && !(attrib && OBJECT(ri)))) {
      spare_keep(SPARE_TIES, tab, tab_bytes);
      return refuse(r, "W_index_vectors", A_W);
    }
    const R_xlen_t len = t == NILSXP ? 0 : XLENGTH(ri);
    w->convert |= t != INTSXP || attrib;
    total += len;
    if (plain) {
      const int *rows = t == INTSXP ? INTEGER_RO(ri) : NULL;
      // a column of more rows than an int counts has no place in the table
      // (nor a plain case)
      plain = t == INTSXP ? len <= INT_MAX : len == 0;
      if (scan_now) plain = plain && (len == 0 || rows_in_range(rows, len, m));
      if (tab != NULL) {
        tab->ref[i].idx = rows;
        tab->ref[i].len = (int) len;
      }
    }
  }
  if (plain && !scan_now) plain = ties_rows_in_range(tab->ref, m, m, (double) total, threads);
  if (tab != NULL && (!plain || w->convert)) {
    spare_keep(SPARE_TIES, tab, tab_bytes);
    tab = NULL;
  }
  if (!plain && !check_rows(r, idx, true, m, [](refusal *rr, R_xlen_t, R_xlen_t i, R_xlen_t q) {
        place(rr, "index_vector", 2, (double) q + 1, (double) i + 1);
      }))
    return false;
  if (tab != NULL) {
    tab->magic = TIES_MAGIC;
    tab->m = m;
    tab->total = (int64_t) total;
    w->table = tab;  // kept by checkArgs() on a refusal below
  }
  if (total != XLENGTH(val)) {
    refuse(r, "W_list_count", A_W);
    num(r, "weights", (double) XLENGTH(val));
    num(r, "wanted", (double) total);
    return false;
  }
  if (from_matrix) w->form = "matrix";
  w->entries = (double) total;
  return weight_values(r, val, idx, true, 0, from_matrix, threads);
}

// The finalizer of a table's pointer: the table given back, as the
// collector gives back R's own memory.
void free_ties(SEXP x) {
  free(R_ExternalPtrAddr(x));
  R_ClearExternalPtr(x);
}

SEXP refusal_value(const refusal &r) {
  const char *names[] = {"rule", "arg", "v", "place", "pv", "what", "txt", "m_source",
                         "k_source", ""};
  SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(out, 0, Rf_mkString(r.rule));
  SET_VECTOR_ELT(out, 1, Rf_mkString(ARG[r.arg]));
  SEXP v = PROTECT(Rf_allocVector(REALSXP, r.nv));
  SEXP vn = PROTECT(Rf_allocVector(STRSXP, r.nv));
  for (int q = 0; q < r.nv; q++) {
    REAL(v)[q] = r.v[q];
    SET_STRING_ELT(vn, q, Rf_mkChar(r.vname[q]));
  }
  Rf_setAttrib(v, R_NamesSymbol, vn);
  SET_VECTOR_ELT(out, 2, v);
  UNPROTECT(2);
  SET_VECTOR_ELT(out, 3, Rf_mkString(r.place));
  SEXP pv = Rf_allocVector(REALSXP, r.npv);
  SET_VECTOR_ELT(out, 4, pv);
  for (int q = 0; q < r.npv; q++) REAL(pv)[q] = r.pv[q];
  SET_VECTOR_ELT(out, 5, Rf_mkString(r.what));
  SET_VECTOR_ELT(out, 6, Rf_mkString(r.txt));
  SET_VECTOR_ELT(out, 7, Rf_mkString(r.msrc >= 0 ? M_SOURCE[r.msrc] : ""));
  SET_VECTOR_ELT(out, 8, Rf_mkString(r.ksrc >= 0 ? K_SOURCE[r.ksrc] : ""));
  UNPROTECT(1);
  return out;
}

bool wanted(int which, int a) { return (which >> a) & 1; }

// The names of n strings, made once and kept for the session (a run's
// checks make no strings of their own: R's cache would be asked for each).
SEXP kept_names(SEXP *kept, const char *const *names, int n) {
  if (*kept == NULL) {
    SEXP v = PROTECT(Rf_allocVector(STRSXP, n));
    for (int q = 0; q < n; q++) SET_STRING_ELT(v, q, Rf_mkChar(names[q]));
    MARK_NOT_MUTABLE(v);
    R_PreserveObject(v);
    UNPROTECT(1);
    *kept = v;
  }
  return *kept;
}

SEXP derived_names() {
  static SEXP kept = NULL;
  return kept_names(&kept, DERIVED, N_DERIVED);
}

SEXP sources_names() {
  static SEXP kept = NULL;
  static const char *const names[] = {"m", "k"};
  return kept_names(&kept, names, 2);
}

}  // namespace

// Done with the table of the weights' columns behind `x` (an answer's
// `ties`, once the run that took it is over): its block is kept for the
// next check (spare.h) and the pointer cleared, so that no open takes it
// again (an open then walks the list itself). Anything else is left alone.
extern "C" SEXP tiesRelease(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != ties_tag()) return R_NilValue;
  ties_table *t = (ties_table *) R_ExternalPtrAddr(x);
  if (t == NULL || t->magic != TIES_MAGIC) return R_NilValue;
  const size_t bytes = ties_bytes(t->m);
  t->magic = 0;
  R_ClearExternalPtr(x);
  spare_keep(SPARE_TIES, t, bytes);
  return R_NilValue;
}

// `a`: the list of the N_ARGS arguments, named by SLOT. `which_`: NULL for
// all, else the names of those to check; the others are read only
// where a checked one needs them (S0, Ic and Anc tell k; a valid `threads`
// the scans' thread count). `sizes_`: NULL to derive m and k from U0, or
// c(m, k) as given (by an earlier answer, or by a run's block).
//
// The answer: a list(rule, arg, v, place, pv, what, txt) naming the first
// rule broken, or the named list of DERIVED (m, k, steps, anc_form, ...),
// NULL where an argument was not checked.
extern "C" SEXP checkArgs(SEXP a_, SEXP which_, SEXP sizes_) {
  SEXP names = Rf_getAttrib(a_, R_NamesSymbol);
  if (TYPEOF(a_) != VECSXP || XLENGTH(a_) != N_ARGS || TYPEOF(names) != STRSXP)
    located_error("checkArgs: 'a' must be a list of the 18 arguments, named");
  if (which_ != R_NilValue && TYPEOF(which_) != STRSXP)
    located_error("checkArgs: 'which' must be NULL or the names of arguments");
  if (sizes_ != R_NilValue && (TYPEOF(sizes_) != INTSXP || XLENGTH(sizes_) != 2))
    located_error("checkArgs: 'sizes' must be NULL or two integers");
  SEXP a[N_ARGS];
  for (int q = 0; q < N_ARGS; q++) a[q] = NULL;
  for (int q = 0, slot = 0; q < N_ARGS; q++) {
    const char *name = CHAR(STRING_ELT(names, q));
    // a list in SLOT's order finds each name at the first try
    int tries = 0;
    while (tries < N_ARGS && strcmp(name, SLOT[slot]) != 0) {
      slot = (slot + 1) % N_ARGS;
      tries++;
    }
    if (tries == N_ARGS || a[slot] != NULL)
      located_errorf("checkArgs: 'a' has an element '%.50s' that names no argument or one twice",
                     name);
    a[slot] = VECTOR_ELT(a_, q);
  }
  int which = which_ == R_NilValue ? -1 : 0;
  if (which_ != R_NilValue) {
    for (R_xlen_t q = 0; q < XLENGTH(which_); q++) {
      const char *name = CHAR(STRING_ELT(which_, q));
      int slot = 0;
      while (slot < N_ARGS && strcmp(name, SLOT[slot]) != 0) slot++;
      if (slot == N_ARGS)
        located_errorf("checkArgs: 'which' names no argument '%.50s'", name);
      which |= 1 << slot;
    }
  }
  refusal r;
  memset(&r, 0, sizeof r);
  int nprot = 0;
  bool ok = true;
  // the scans take the run's thread count where it is valid (it is checked
  // below, in its turn)
  int threads = 0;
  {
    refusal ignored;
    if (!count(&ignored, A_THREADS, a[A_THREADS], 1, &threads)) threads = 0;
  }
  sizes s = {0, 0, M_GIVEN, K_GIVEN};
  if (sizes_ != R_NilValue) {
    const int *z = INTEGER_RO(sizes_);
    s = {z[0], z[1], M_GIVEN, K_GIVEN};
  } else if (wanted(which, A_U0)) {
    ok = derive_sizes(&r, a, &s) &&
         per_indiv(&r, A_U0, a[A_U0], s, false, threads);
  }
  if (ok && wanted(which, A_IC)) {
    ok = per_indiv(&r, A_IC, a[A_IC], s, true, threads);
    if (ok && s.m > 0 && own_level_refused(value_at(a[A_IC], 0)))
      ok = refuse(&r, "own_level", A_IC);
  }
  double g = 0, thr = 0, ra[2], rb[2], rc[2];
  if (ok && wanted(which, A_G)) ok = single(&r, A_G, a[A_G], true, &g);
  // threshold = Inf never switches, -Inf switches at once: both valid
  if (ok && wanted(which, A_THR)) ok = single(&r, A_THR, a[A_THR], false, &thr);
  int steps = 0;
  if (ok && wanted(which, A_STEPS)) {
    // a whole number beyond the limit has a message of its own
    SEXP x = a[A_STEPS];
    const double d = is_number(x) && XLENGTH(x) == 1 ? value_at(x, 0) : NA_REAL;
    if (R_FINITE(d) && d == floor(d) && d > MAX_STEPS) {
      ok = refuse(&r, "steps_limit", A_STEPS);
      num(&r, "value", d);
      num(&r, "limit", MAX_STEPS);
    } else {
      ok = count(&r, A_STEPS, x, 1, &steps);
    }
  }
  const char *anc_form = NULL;
  if (ok && wanted(which, A_ANC)) ok = anchors(&r, a[A_ANC], s, steps, threads, &anc_form);
  SEXP ind = R_NilValue, rep = R_NilValue;
  if (ok && wanted(which, A_REC)) ok = records(&r, a[A_REC], s, &ind, &rep, &nprot);
  if (ok && wanted(which, A_RA)) ok = rates(&r, A_RA, a[A_RA], ra);
  if (ok && wanted(which, A_RB)) ok = rates(&r, A_RB, a[A_RB], rb);
  if (ok && wanted(which, A_RC)) ok = rates(&r, A_RC, a[A_RC], rc);
  if (ok && wanted(which, A_S0)) ok = statuses(&r, a[A_S0], s, threads);
  int th = 0, flags[3] = {0, 0, 0};
  if (ok && wanted(which, A_THREADS)) ok = count(&r, A_THREADS, a[A_THREADS], 1, &th);
  for (int q = 0; q < 3; q++)
    if (ok && wanted(which, A_CHECKNA + q)) ok = flag(&r, A_CHECKNA + q, a[A_CHECKNA + q], flags + q);
  weights w = {NULL, 0, false, NULL};
  if (ok && wanted(which, A_W)) ok = check_weights(&r, a[A_W], a[A_WDIM], s, threads, &w);
  if (!ok) {
    if (w.table != NULL) spare_keep(SPARE_TIES, w.table, ties_bytes(s.m));
    SEXP out = refusal_value(r);
    UNPROTECT(nprot);
    return out;
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, N_DERIVED));
  nprot++;
  Rf_setAttrib(out, R_NamesSymbol, derived_names());
  SET_VECTOR_ELT(out, D_M, Rf_ScalarInteger(s.m));
  SET_VECTOR_ELT(out, D_K, Rf_ScalarInteger(s.k));
  if (wanted(which, A_STEPS)) SET_VECTOR_ELT(out, D_STEPS, Rf_ScalarInteger(steps));
  if (anc_form) SET_VECTOR_ELT(out, D_ANC_FORM, Rf_mkString(anc_form));
  SET_VECTOR_ELT(out, D_IND, ind);
  SET_VECTOR_ELT(out, D_REP, rep);
  if (wanted(which, A_G)) SET_VECTOR_ELT(out, D_G, Rf_ScalarReal(g));
  if (wanted(which, A_THR)) SET_VECTOR_ELT(out, D_THRESHOLD, Rf_ScalarReal(thr));
  const double *r3[3] = {ra, rb, rc};
  for (int q = 0; q < 3; q++) {
    if (!wanted(which, A_RA + q)) continue;
    SEXP v = Rf_allocVector(REALSXP, 2);
    SET_VECTOR_ELT(out, D_RA + q, v);
    REAL(v)[0] = r3[q][0];
    REAL(v)[1] = r3[q][1];
  }
  if (wanted(which, A_THREADS)) SET_VECTOR_ELT(out, D_THREADS, Rf_ScalarInteger(th));
  for (int q = 0; q < 3; q++)
    if (wanted(which, A_CHECKNA + q)) SET_VECTOR_ELT(out, D_CHECK_NA + q, Rf_ScalarLogical(flags[q]));
  if (w.form) {
    SET_VECTOR_ELT(out, D_W_FORM, Rf_mkString(w.form));
    SET_VECTOR_ELT(out, D_W_ENTRIES, Rf_ScalarReal(w.entries));
    SET_VECTOR_ELT(out, D_W_CONVERT, Rf_ScalarLogical(w.convert));
  }
  if (w.table != NULL) {
    // the pointer first, its finalizer freeing the table; it keeps the
    // index list alive for the table's data pointers
    SEXP tp = R_MakeExternalPtr(NULL, ties_tag(), VECTOR_ELT(a[A_W], 0));
    SET_VECTOR_ELT(out, D_TIES, tp);
    R_RegisterCFinalizerEx(tp, free_ties, TRUE);
    R_SetExternalPtrAddr(tp, w.table);
  }
  SEXP src = Rf_allocVector(STRSXP, 2);
  SET_VECTOR_ELT(out, D_SOURCES, src);
  Rf_setAttrib(src, R_NamesSymbol, sources_names());
  SET_STRING_ELT(src, 0, Rf_mkChar(M_SOURCE[s.msrc]));
  SET_STRING_ELT(src, 1, Rf_mkChar(K_SOURCE[s.ksrc]));
  UNPROTECT(nprot);
  return out;
}
