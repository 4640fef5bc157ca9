// morvelan(), morvelanSteps() and a run's morvelanOpen(), morvelanBatch(),
// morvelanSet() and morvelanClose(): R's side of the simulation step.
//
// morvelan() takes its 26 vectors one by one. The driver's routines take
// the run's vectors as one named list, matched by name once per call (the
// table of fields below), and apart from it only what changes from batch to
// batch: morvelanSteps(vectors, Anc, t, T1, Step0), morvelanOpen(vectors,
// Anc, t, T1, Step0) and morvelanBatch(run, Anc, t, T1, Step0).
//
// Everything that touches R happens here, on R's thread: the arguments are
// checked, their data pointers taken and handed in a step_data to the step
// (model/step/), which runs the parallel region on plain pointers and knows nothing of R.
// Every message of the routines is in the table below. A run's routines
// check as morvelanSteps() does and name it in their refusals: the driver
// calls them in its place, and a refusal reads the same either way.
#include "kleinkram/kleinkram.h"
#include "kleinkram/messages.h"
#include "model/refill.h"
#include "model/rules.h"
#include "model/run.h"
#include "model/scans.h"
#include "model/spare.h"
#include "model/step/step.h"
#include "model/ties_table.h"
#include "sibling/services.h"
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>

// ---- messages ----------------------------------------------------------------
#define MSG_IC1 "Ic[1] different from -1"
#define MSG_NA_BEFORE "U or Ic is NA."
#define MSG_NA_AFTER "U or Ic has become NA."
// a refused argument: its number, name, the routine, then one of the rest
#define MSG_ARG "argument %d ('%s') of '%s': %s"
#define MSG_TYPE "must be %s, not of type '%s'"
#define MSG_MIN_LEN "must have at least %d element%s"
#define MSG_LEN "must have %s = %lld elements, not %lld"
#define MSG_TIMED "must be an Nt x %s = %d x %d matrix (Nt = Nt[1]), not of " \
                  "length %lld with %d rows"
#define MSG_TOO_BIG "has more than 2^31 - 1 elements"
#define MSG_NT "must be at least 2 (rows 0 to Nt - 1), not %s"
#define MSG_T "must satisfy 1 <= t < Nt = %d, not %s"
#define MSG_T1 "must satisfy t <= T1 < Nt = %d (t = %d), not %s"
#define MSG_ANC "must have at least t*m*k = %lld elements, not %lld"
#define MSG_ANC_T1 "must have at least T1*m*k = %lld elements (or T1*m = %lld, shared by the repetitions, or 1), not %lld"
#define MSG_REC "element %d is %s; positions must lie in 0 ... m*k - 1 = %d"
#define MSG_THREADS "must be at least 1, not %s"
#define MSG_STEP0 "must lie in 0 ... 2^31 - 1 - T1 = %d, not %s"
#define MSG_SHARED "shares its memory with %s; the step writes into it, so it " \
                   "needs a vector of its own"
// what a written vector overlaps: an argument, or a vector inside W
#define MSG_IN_ARG "argument %d ('%s')"
#define MSG_IN_W_VALUES "element 2 (the weights) of argument 3 ('W')"
#define MSG_IN_W_INDEX "element 1 (the index matrix) of argument 3 ('W')"
#define MSG_IN_W_LIST "index vector %lld of argument 3 ('W')"
#define MSG_W_FORM "must be of length 0, a double matrix, or a list of an " \
                   "index part and a weight vector"
#define MSG_W_DENSE_TYPE "as a dense matrix must be of type double, not '%s'"
#define MSG_W_DENSE_DIM "as a dense matrix must be m x m = %d x %d, not %d x %d"
#define MSG_W_VALUES "element 2 (the weights) must be a double vector, not " \
                     "of type '%s'"
#define MSG_W_IDX_TYPE "element 1 (the index matrix) must be integer, not '%s'"
#define MSG_W_IDX_COLS "element 1 (the index matrix) must have at least m = " \
                       "%d columns, not %d"
#define MSG_W_FIXED_LEN "element 2 must hold at least e*m = %lld weights, " \
                        "not %lld"
#define MSG_W_FIXED_ROW "row number %s at position %lld of the index matrix " \
                        "lies outside 0 ... m - 1 = %d"
#define MSG_W_LIST "element 1 must be a list of m = %d integer vectors"
#define MSG_W_LIST_TYPE "index vector %d must be integer, not of type '%s'"
#define MSG_W_LIST_ROW "row number %s in index vector %d lies outside 0 ... " \
                       "m - 1 = %d"
#define MSG_W_LIST_LEN "element 2 must hold at least %lld weights (one per " \
                       "row number), not %lld"
#define MSG_ALLOC "cannot allocate %.0f bytes"
#define MSG_RUN_FOREIGN "%s: 'run' must be a run opened by morvelanOpen(), not %s"
#define MSG_RUN_CLOSED "%s: the run has been closed (or was saved and read back)"
#define MSG_RUN_PAR "%s: the run has parameters per repetition"
#define MSG_SET_FILL "%s: '%s' must be numbers or logicals to fill the run's %s with"
#define MSG_VECTORS "%s: 'vectors' must be a named list of the run's vectors, not %s"
#define MSG_VECTORS_MISSING "%s: the list of vectors has no element '%s'"
#define MSG_VECTORS_TWICE "%s: the list of vectors has the element '%s' twice"

// ---- the arguments -------------------------------------------------------------
// One row per field: its name, the host type it must have (W has a form of
// its own: NILSXP here), the fewest elements it may have (0: its shape is
// checked separately), and whether a call writes into it. morvelan takes
// the first 26 as its arguments, in this order; the driver's routines all
// 31, Anc, t, T1 and Step0 as arguments of their own and the others from
// the list of vectors by name (Par, the parameters of each repetition, may
// be left out: NULL). A refusal names a field by its number here
// (morvelan's argument number where it has one). The enum and the tables
// below are generated from these rows.
#define STEP_ARGUMENTS(X)                                                     \
  X(U, "U", REALSXP, 0, 1) X(IC, "Ic", REALSXP, 0, 0)                         \
  X(W, "W", NILSXP, 0, 0) X(NB, "Nb", REALSXP, 0, 1)                          \
  X(G, "G", REALSXP, 1, 0) X(ANC, "Anc", REALSXP, 0, 0)                       \
  X(T, "t", INTSXP, 1, 0) X(THR, "Thr", REALSXP, 1, 0)                        \
  X(S, "S", INTSXP, 0, 1) X(RA, "Ra", REALSXP, 2, 0)                          \
  X(RB, "Rb", REALSXP, 2, 0) X(RC, "Rc", REALSXP, 2, 0)                       \
  X(V, "V", REALSXP, 0, 1) X(CHECKNA, "checkNA", LGLSXP, 1, 0)                \
  X(CNT, "Cnt", INTSXP, 0, 1) X(NT, "Nt", INTSXP, 1, 0)                       \
  X(TOT, "Tot", INTSXP, 0, 1) X(REC, "Rec", INTSXP, 0, 0)                     \
  X(RECU0, "RecU0", REALSXP, 0, 1) X(RECU, "RecU", REALSXP, 0, 1)             \
  X(RECIC, "RecIc", REALSXP, 0, 1) X(RECNB, "RecNb", REALSXP, 0, 1)           \
  X(RECANC, "RecAnc", REALSXP, 0, 1) X(RECANCSUM, "RecAncSum", REALSXP, 0, 1) \
  X(RECS, "RecS", INTSXP, 0, 1) X(THREADS, "Threads", INTSXP, 1, 0)           \
  X(T1, "T1", INTSXP, 1, 0) X(SWSTEP, "SwStep", INTSXP, 0, 1)                 \
  X(STEP0, "Step0", INTSXP, 1, 0) X(STATUS, "Status", INTSXP, 3, 1)           \
  X(PAR, "Par", NILSXP, 0, 0) X(TIES, "Ties", NILSXP, 0, 0)

enum {
#define ARG_ENUM(id, name, type, min, written) A_##id,
  STEP_ARGUMENTS(ARG_ENUM)
#undef ARG_ENUM
  N_ARGS
};

struct arg_row {
  const char *name;
  SEXPTYPE type;
  int min_len;
  bool written;
};

static const arg_row ARGS[N_ARGS] = {
#define ARG_ROW(id, name, type, min, written) {name, type, min, written != 0},
  STEP_ARGUMENTS(ARG_ROW)
#undef ARG_ROW
};

// What a batch brings: the fields that are no element of the list of
// vectors.
static bool per_batch(int a) {
  return a == A_ANC || a == A_T || a == A_T1 || a == A_STEP0;
}

// The fields of a driver's call into arg (in the table's order): those of
// `vectors` by name (elements of other names are not the routine's, and
// are left alone), and the four a batch brings.
static void match_vectors(const char *routine, SEXP vectors, SEXP Anc, SEXP t_,
                          SEXP T1, SEXP Step0, SEXP *arg) {
  SEXP names = Rf_getAttrib(vectors, R_NamesSymbol);
  if (TYPEOF(vectors) != VECSXP || TYPEOF(names) != STRSXP)
    located_errorf(MSG_VECTORS, routine,
                   TYPEOF(vectors) == VECSXP ? "a list without names"
                                             : Rf_type2char(TYPEOF(vectors)));
  for (int a = 0; a < N_ARGS; a++) arg[a] = NULL;
  const R_xlen_t len = XLENGTH(vectors);
  // a list in the table's order finds each name at the first try
  int next = 0;
  for (R_xlen_t q = 0; q < len; q++) {
    const char *name = CHAR(STRING_ELT(names, q));
    for (int tries = 0; tries < N_ARGS; tries++) {
      const int a = (next + tries) % N_ARGS;
      if (per_batch(a) || name[0] != ARGS[a].name[0] || strcmp(name, ARGS[a].name) != 0)
        continue;
      if (arg[a] != NULL) located_errorf(MSG_VECTORS_TWICE, routine, name);
      arg[a] = VECTOR_ELT(vectors, q);
      next = a + 1;
      break;
    }
  }
  arg[A_ANC] = Anc;
  arg[A_T] = t_;
  arg[A_T1] = T1;
  arg[A_STEP0] = Step0;
  if (arg[A_PAR] == NULL) arg[A_PAR] = R_NilValue;
  if (arg[A_TIES] == NULL) arg[A_TIES] = R_NilValue;
  for (int a = 0; a < N_ARGS; a++)
    if (arg[a] == NULL) located_errorf(MSG_VECTORS_MISSING, routine, ARGS[a].name);
}

// One call of either routine.
struct call {
  const char *routine;
  SEXP *arg;
  int nargs;
};

[[noreturn]] static void bad_arg(const call &c, int a, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] static void bad_arg(const call &c, int a, const char *fmt, ...) {
  char what[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  located_errorf(MSG_ARG, a + 1, ARGS[a].name, c.routine, what);
}

// An int for a message: R's NA shows as NA.
struct int_text { char s[16]; };
static int_text itxt(int v) {
  int_text r;
  if (v == NA_INTEGER) strcpy(r.s, "NA");
  else snprintf(r.s, sizeof r.s, "%d", v);
  return r;
}

static const char *type_name(SEXPTYPE t) {
  switch (t) {
  case REALSXP: return "a double vector";
  case INTSXP: return "an integer vector";
  case LGLSXP: return "a logical vector";
  default: return "?";
  }
}

// Blocks a call needs while it runs (the table of weight columns, the
// copies of a single anchor value), kept from call to call and grown when a
// call needs more, given back when one needs far less. R_alloc() would leave
// them to the collector after every batch: 32 MB a batch for a million
// individuals, which piles up over a run's batches between collections.
// Only R's thread handles them.
enum { KEPT_COLS, KEPT_ANC, KEPT_BLOCKS };
static void *kept_ptr[KEPT_BLOCKS];
static size_t kept_size[KEPT_BLOCKS];

static void *kept_block(int which, size_t bytes) {
  if (bytes > kept_size[which] || bytes < kept_size[which] / 8) {
    free(kept_ptr[which]);
    kept_ptr[which] = malloc(bytes);
    kept_size[which] = kept_ptr[which] != NULL ? bytes : 0;
    if (kept_ptr[which] == NULL) located_errorf(MSG_ALLOC, (double) bytes);
  }
  return kept_ptr[which];
}

// The host type and the fewest elements of argument a.
static void check_type(const call &c, int a) {
  SEXP x = c.arg[a];
  if ((SEXPTYPE) TYPEOF(x) != ARGS[a].type)
    bad_arg(c, a, MSG_TYPE, type_name(ARGS[a].type), Rf_type2char(TYPEOF(x)));
  if (XLENGTH(x) < ARGS[a].min_len)
    bad_arg(c, a, MSG_MIN_LEN, ARGS[a].min_len, ARGS[a].min_len > 1 ? "s" : "");
}

// The steps of a call, t ... last: 1 <= t < Nt, and in a batch t <= T1 <
// Nt (last = T1); one step (last = t) otherwise.
static void check_times(const call &c, int Nt, bool batch, int *t, int *last) {
  *t = INTEGER_RO(c.arg[A_T])[0];
  if (*t == NA_INTEGER || *t < 1 || *t >= Nt)
    bad_arg(c, A_T, MSG_T, Nt, itxt(*t).s);
  *last = *t;
  if (!batch) return;
  *last = INTEGER_RO(c.arg[A_T1])[0];
  if (*last == NA_INTEGER || *last < *t || *last >= Nt)
    bad_arg(c, A_T1, MSG_T1, Nt, *t, itxt(*last).s);
}

// The run's step number of row 0: the steps up to `last` stay within an int.
static int check_step0(const call &c, int last) {
  const int step0 = INTEGER_RO(c.arg[A_STEP0])[0];
  if (step0 == NA_INTEGER || step0 < 0 || step0 > INT_MAX - last)
    bad_arg(c, A_STEP0, MSG_STEP0, INT_MAX - last, itxt(step0).s);
  return step0;
}

static void check_length(const call &c, int a, int64_t len, const char *what) {
  if ((int64_t) XLENGTH(c.arg[a]) != len)
    bad_arg(c, a, MSG_LEN, what, (long long) len,
            (long long) XLENGTH(c.arg[a]));
}

// An Nt x cols time-indexed matrix (a plain vector of Nt*cols values passes).
static void check_timed(const call &c, int a, int Nt, int cols,
                        const char *cname) {
  SEXP x = c.arg[a];
  if ((int64_t) XLENGTH(x) != (int64_t) Nt * cols ||
      (Rf_isMatrix(x) && Rf_nrows(x) != Nt))
    bad_arg(c, a, MSG_TIMED, cname, Nt, cols, (long long) XLENGTH(x),
            Rf_nrows(x));
}

// A run (morvelanOpen, morvelanBatch) has blocks of its own: `own` is its
// object, or NULL for the kept blocks of morvelanSteps and morvelan. Its
// copies of a single anchor value, grown as needed.
static double *own_copies(run_object *own, size_t bytes) {
  if (bytes > own->anc_size) {
    free(own->anc_copies);
    own->anc_copies = (double *) spare_take(SPARE_ANC, bytes);
    own->anc_size = own->anc_copies != NULL ? bytes : 0;
    if (own->anc_copies == NULL) located_errorf(MSG_ALLOC, (double) bytes);
  }
  return own->anc_copies;
}

// The anchors' layouts: slices of m*k values, one value for every level and
// step, or T1 slices of m values that every repetition reads (the last two
// in batches only).
enum { ANC_FULL, ANC_ONE, ANC_SHARED };

// Refuses anchors that fit no layout for steps up to `last`.
static void check_anchor(const call &c, bool batch, int m, int k, int last,
                         int *form) {
  const int64_t n = (int64_t) m * k;
  const int64_t nanc = (int64_t) XLENGTH(c.arg[A_ANC]);
  const bool anc_one = batch && nanc == 1;
  const bool anc_shared = batch && !anc_one && k > 1 && nanc == (int64_t) last * m;
  if (!anc_one && !anc_shared && nanc < (int64_t) last * n) {
    if (batch)
      bad_arg(c, A_ANC, MSG_ANC_T1, (long long) last * n, (long long) last * m,
              (long long) nanc);
    bad_arg(c, A_ANC, MSG_ANC, (long long) last * n, (long long) nanc);
  }
  *form = anc_one ? ANC_ONE : anc_shared ? ANC_SHARED : ANC_FULL;
}

// d's anchor pointer and strides for the checked layout.
static void set_anchor(const call &c, step_data *d, int form, run_object *own) {
  const int m = d->m;
  d->Anc = REAL_RO(c.arg[A_ANC]);
  d->anc_step = form == ANC_ONE ? 0 : form == ANC_SHARED ? m : d->n;
  d->anc_rep = form == ANC_FULL ? m : 0;
  if (form == ANC_ONE && m > 1) {
    // m copies of that value, read by every repetition at every step
    const size_t bytes = (size_t) m * sizeof(double);
    double *a = own != NULL ? own_copies(own, bytes)
                            : (double *) kept_block(KEPT_ANC, bytes);
    for (int i = 0; i < m; i++) a[i] = d->Anc[0];
    d->Anc = a;
  }
}

// Host types, sizes and ranges; fills the sizes, scalars and data pointers
// of d (not the weights) and the steps t0 ... t1 of the call.
static void check_arguments(const call &c, step_data *d, int *t0, int *t1,
                            run_object *own) {
  SEXP *arg = c.arg;
  for (int a = 0; a < c.nargs; a++)
    if (a != A_W && a != A_PAR && a != A_TIES) check_type(c, a);
  const bool batch = c.nargs > A_T1;

  const int m = Rf_nrows(arg[A_S]), k = Rf_ncols(arg[A_S]);
  const int64_t n64 = (int64_t) m * k;
  if (n64 > INT32_MAX) bad_arg(c, A_S, MSG_TOO_BIG);
  const int n = (int) n64;
  const int Nt = INTEGER_RO(arg[A_NT])[0];
  const int L = (int) XLENGTH(arg[A_REC]);
  check_length(c, A_U, n, "m*k");
  // a batch also takes m own levels, the same in every repetition
  const bool ic_shared = batch && k > 1 && XLENGTH(arg[A_IC]) == m;
  if (!ic_shared) check_length(c, A_IC, n, "m*k");
  // a run opened with Nb and V both empty steps on work arrays of its own
  const bool own_work = own != NULL && n > 0 && XLENGTH(arg[A_NB]) == 0 &&
                        XLENGTH(arg[A_V]) == 0;
  if (!own_work) {
    check_length(c, A_NB, n, "m*k");
    check_length(c, A_V, n, "m*k");
  }
  if (Nt == NA_INTEGER || Nt < 2)
    bad_arg(c, A_NT, MSG_NT, itxt(Nt).s);
  int t, last;
  check_times(c, Nt, batch, &t, &last);
  int anc_form;
  check_anchor(c, batch, m, k, last, &anc_form);
  check_timed(c, A_CNT, Nt, k, "k");
  check_length(c, A_TOT, k, "k");
  const int *rec = INTEGER_RO(arg[A_REC]);
  for (int q = 0; q < L; q++)
    if (rec[q] < 0 || rec[q] >= n)
      bad_arg(c, A_REC, MSG_REC, q + 1, itxt(rec[q]).s, n - 1);
  for (int a = A_RECU0; a <= A_RECANCSUM; a++)
    check_timed(c, a, Nt, L, "length(Rec)");
  // a batch may go without status records (RecS of length 0): a driver
  // that has the switch steps knows every status from them
  const bool no_recs = batch && XLENGTH(arg[A_RECS]) == 0;
  if (!no_recs) check_timed(c, A_RECS, Nt, m, "m");
  const int threads = INTEGER_RO(arg[A_THREADS])[0];
  if (threads == NA_INTEGER || threads < 1)
    bad_arg(c, A_THREADS, MSG_THREADS, itxt(threads).s);
  int step0 = 0;
  const double *par = NULL;
  if (batch) {
    check_length(c, A_SWSTEP, n, "m*k");
    step0 = check_step0(c, last);
    SEXP P = arg[A_PAR];
    if (P != R_NilValue) {
      if (TYPEOF(P) != REALSXP)
        bad_arg(c, A_PAR, MSG_TYPE, "NULL or a double vector", Rf_type2char(TYPEOF(P)));
      check_length(c, A_PAR, (int64_t) STEP_PARAMS * k, "8*k");
      par = REAL_RO(P);
    }
  }

  memset(d, 0, sizeof *d);
  step_tuning_fill(d);
  d->m = m; d->k = k; d->n = n; d->Nt = Nt;
  d->U = REAL(arg[A_U]); d->Ic = REAL_RO(arg[A_IC]);
  d->ic_rep = ic_shared ? 0 : m;
  if (!own_work) {  // else NULL: morvelanOpen() takes them once all is checked
    d->Nb = REAL(arg[A_NB]); d->V = REAL(arg[A_V]);
  }
  set_anchor(c, d, anc_form, own);
  d->S = INTEGER(arg[A_S]); d->Cnt = INTEGER(arg[A_CNT]);
  d->Tot = INTEGER(arg[A_TOT]);
  d->g = REAL_RO(arg[A_G])[0]; d->thr = REAL_RO(arg[A_THR])[0];
  for (int q = 0; q < 2; q++) {
    d->ra[q] = REAL_RO(arg[A_RA])[q];
    d->rb[q] = REAL_RO(arg[A_RB])[q];
    d->rc[q] = REAL_RO(arg[A_RC])[q];
  }
  d->L = L; d->rec = rec;
  d->recU0 = REAL(arg[A_RECU0]); d->recU = REAL(arg[A_RECU]);
  d->recIc = REAL(arg[A_RECIC]); d->recNb = REAL(arg[A_RECNB]);
  d->recAnc = REAL(arg[A_RECANC]); d->recSum = REAL(arg[A_RECANCSUM]);
  d->recS = no_recs ? NULL : INTEGER(arg[A_RECS]);
  if (batch) {
    d->swstep = INTEGER(arg[A_SWSTEP]);
    d->step0 = step0;
  }
  if (par != NULL) {
    // each repetition its own parameters (the sets of a sweep side by side)
    d->par = par;
    d->par_nz = true;
    for (int64_t q = 0; q < (int64_t) STEP_PARAMS * k; q++)
      if (q % STEP_PARAMS >= 2 && par[q] == 0) d->par_nz = false;
  }
  d->threads = threads;
  *t0 = t;
  *t1 = last;
}

// ---- written vectors stand alone -------------------------------------------------

static const char *data_bytes(SEXP x) {
  switch (TYPEOF(x)) {
  case REALSXP: return (const char *) REAL_RO(x);
  case INTSXP: return (const char *) INTEGER_RO(x);
  default: return (const char *) LOGICAL_RO(x);
  }
}

static bool is_plain(SEXP x) {
  return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP ||
          TYPEOF(x) == LGLSXP) && XLENGTH(x) > 0;
}

struct span { const char *lo, *hi; };

static span span_of(SEXP x) {
  span s;
  s.lo = data_bytes(x);
  s.hi = s.lo + XLENGTH(x) * (TYPEOF(x) == REALSXP ? 8 : 4);
  return s;
}

// Where the other vector of an overlap lies: an argument, or inside W.
enum { IN_ARG, IN_W_VALUES, IN_W_INDEX, IN_W_LIST };

// The overlap to report: the first written vector (in the order of
// the call) and, for it, the first other vector that it overlaps.
struct overlap {
  span w[N_ARGS];  // the written arguments' (lo NULL for the others)
  int wq;          // the written argument, or -1 for none yet
  int where;    // IN_...
  long long nr; // the argument (0-based), or the index vector (1-based)
};

static void note_span(overlap *o, span s, int where, long long nr) {
  for (int q = 0; q < N_ARGS && (o->wq < 0 || q < o->wq); q++) {
    if ((where == IN_ARG && q == nr) || o->w[q].lo == NULL) continue;
    if (s.lo < o->w[q].hi && o->w[q].lo < s.hi) {
      o->wq = q;
      o->where = where;
      o->nr = nr;
      return;
    }
  }
}

static void note_overlap(overlap *o, SEXP x, int where, long long nr) {
  if (is_plain(x)) note_span(o, span_of(x), where, nr);
}

// A vector that the step writes may not share memory with any other
// argument, nor with a vector inside the weight list: R lets several
// variables share one vector (Nb <- V <- ...), and the step would then
// overwrite what it still has to read. Runs after read_weights(), whose
// table gives the index vectors without asking R again.
static void start_overlap(const call &c, overlap *o) {
  memset(o, 0, sizeof *o);
  o->wq = -1;
  for (int q = 0; q < c.nargs; q++)
    if (ARGS[q].written && is_plain(c.arg[q])) o->w[q] = span_of(c.arg[q]);
}

static void report_overlap(const call &c, const overlap &o);

// The written spans sorted by their starts, each with the highest end of
// those up to it: a span meets one of them exactly when, among those that
// start before its end, the highest end lies beyond its start.
struct written_spans {
  const char *lo[N_ARGS], *top[N_ARGS];
  int n;
};

static void start_written(const overlap &o, written_spans *ws) {
  ws->n = 0;
  for (int q = 0; q < N_ARGS; q++) {
    if (o.w[q].lo == NULL) continue;
    int p = ws->n++;  // insertion by start; `top` holds the ends for now
    while (p > 0 && ws->lo[p - 1] > o.w[q].lo) {
      ws->lo[p] = ws->lo[p - 1];
      ws->top[p] = ws->top[p - 1];
      p--;
    }
    ws->lo[p] = o.w[q].lo;
    ws->top[p] = o.w[q].hi;
  }
  for (int p = 1; p < ws->n; p++)
    if (ws->top[p] < ws->top[p - 1]) ws->top[p] = ws->top[p - 1];
}

static bool meets_written(const written_spans &ws, span s) {
  int lo = 0, hi = ws.n;  // the written spans that start before s.hi: [0, lo)
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (ws.lo[mid] < s.hi) lo = mid + 1;
    else hi = mid;
  }
  return lo > 0 && ws.top[lo - 1] > s.lo;
}

static void check_standalone(const call &c, const step_data &d) {
  overlap o;
  start_overlap(c, &o);
  for (int a = 0; a < c.nargs; a++) note_overlap(&o, c.arg[a], IN_ARG, a);
  if (d.form == FORM_FIXED || d.form == FORM_LIST) {
    SEXP W = c.arg[A_W];
    note_overlap(&o, VECTOR_ELT(W, 1), IN_W_VALUES, 0);
    if (d.form == FORM_FIXED) {
      note_overlap(&o, VECTOR_ELT(W, 0), IN_W_INDEX, 0);
    } else {
      // a million index vectors against a dozen written ones: each is
      // first tested against all of them at once (the written spans by
      // their starts, with the highest end so far), and only one that
      // meets some written span goes through note_span(), which picks
      // the one to report
      written_spans ws;
      start_written(o, &ws);
      for (int i = 0; i < d.m; i++) {
        if (d.cols[i].len == 0) continue;
        span s;
        s.lo = (const char *) d.cols[i].idx;
        s.hi = (const char *) (d.cols[i].idx + d.cols[i].len);
        if (meets_written(ws, s)) note_span(&o, s, IN_W_LIST, (long long) i + 1);
      }
    }
  }
  report_overlap(c, o);
}

// Refuses the overlap found, if any.
static void report_overlap(const call &c, const overlap &o) {
  if (o.wq < 0) return;
  char what[120];
  switch (o.where) {
  case IN_ARG:
    snprintf(what, sizeof what, MSG_IN_ARG, (int) o.nr + 1, ARGS[o.nr].name);
    break;
  case IN_W_VALUES: snprintf(what, sizeof what, MSG_IN_W_VALUES); break;
  case IN_W_INDEX: snprintf(what, sizeof what, MSG_IN_W_INDEX); break;
  default: snprintf(what, sizeof what, MSG_IN_W_LIST, o.nr);
  }
  bad_arg(c, o.wq, MSG_SHARED, what);
}

// ---- the weight form ---------------------------------------------------------------

static void read_weights(const call &c, step_data *d, run_object *own) {
  SEXP W = c.arg[A_W];
  const int m = d->m;
  if (Rf_length(W) == 0) {
    d->form = FORM_NONE;
    return;
  }
  if (Rf_isMatrix(W)) {
    d->form = FORM_DENSE;
    if (TYPEOF(W) != REALSXP)
      bad_arg(c, A_W, MSG_W_DENSE_TYPE, Rf_type2char(TYPEOF(W)));
    if ((int64_t) XLENGTH(W) != (int64_t) m * m)
      bad_arg(c, A_W, MSG_W_DENSE_DIM, m, m, Rf_nrows(W), Rf_ncols(W));
    d->W = REAL_RO(W);
    if (Ext_scalarX == NULL) includeXport();
    return;
  }
  if (TYPEOF(W) != VECSXP || XLENGTH(W) < 2) bad_arg(c, A_W, MSG_W_FORM);
  SEXP idx = VECTOR_ELT(W, 0), val = VECTOR_ELT(W, 1);
  if (TYPEOF(val) != REALSXP)
    bad_arg(c, A_W, MSG_W_VALUES, Rf_type2char(TYPEOF(val)));
  const int64_t nval = XLENGTH(val);
  // both sparse forms reach the step as a table of m columns
  const size_t col_bytes = (size_t) (m > 0 ? m : 1) * sizeof(tie_column);
  tie_column *cols;
  if (own != NULL) {
    // freed with the object, also when a check below refuses the weights
    // (a spare block kept from the run before: 24 bytes an individual of
    // fresh pages cost a large population's open their first touch)
    free(own->cols);
    own->cols = (tie_column *) spare_take(SPARE_COLS, col_bytes);
    own->cols_bytes = col_bytes;
    if (own->cols == NULL) located_errorf(MSG_ALLOC, (double) col_bytes);
    cols = own->cols;
  } else {
    cols = (tie_column *) kept_block(KEPT_COLS, col_bytes);
  }
  if (Rf_isMatrix(idx)) {
    d->form = FORM_FIXED;
    if (TYPEOF(idx) != INTSXP)
      bad_arg(c, A_W, MSG_W_IDX_TYPE, Rf_type2char(TYPEOF(idx)));
    const int e = Rf_nrows(idx);
    const int64_t need = (int64_t) e * m;
    if (Rf_ncols(idx) < m) bad_arg(c, A_W, MSG_W_IDX_COLS, m, Rf_ncols(idx));
    if (nval < need)
      bad_arg(c, A_W, MSG_W_FIXED_LEN, (long long) need, (long long) nval);
    const int *r = INTEGER_RO(idx);
    if (!rows_in_range(r, need, m))
      for (int64_t p = 0; p < need; p++)
        if (r[p] < 0 || r[p] >= m)
          bad_arg(c, A_W, MSG_W_FIXED_ROW, itxt(r[p]).s, (long long) p + 1, m - 1);
    const double *v = REAL_RO(val);
    for (int i = 0; i < m; i++) {
      cols[i].idx = r + (ptrdiff_t) i * e;
      cols[i].w = v + (ptrdiff_t) i * e;
      cols[i].len = e;
    }
    d->ties = need;
  } else {
    d->form = FORM_LIST;
    if (TYPEOF(idx) != VECSXP || XLENGTH(idx) != m)
      bad_arg(c, A_W, MSG_W_LIST, m);
    int64_t start = 0;
    // the open of a run may take the columns from the table the driver's
    // check made of this very list (ties_table.h)
    const ties_table *tab = own != NULL && c.nargs > A_TIES ? ties_for(c.arg[A_TIES], idx, m) : NULL;
    if (tab != NULL) {
      for (int i = 0; i < m; i++) {
        cols[i].idx = tab->ref[i].idx;
        cols[i].len = tab->ref[i].len;
      }
      start = tab->total;
    }
    // each column's vector lies anywhere in memory: its header and first
    // row numbers are fetched a few columns ahead (a prefetch never faults)
    const int AHEAD = 8;
    for (int i = 0; tab == NULL && i < m && i < AHEAD; i++) __builtin_prefetch(VECTOR_ELT(idx, i));
    for (int i = 0; tab == NULL && i < m; i++) {
      if (i + AHEAD < m) {
        const char *next = (const char *) VECTOR_ELT(idx, i + AHEAD);
        __builtin_prefetch(next);
        __builtin_prefetch(next + 64);
      }
      SEXP ri = VECTOR_ELT(idx, i);
      if (TYPEOF(ri) != INTSXP)
        bad_arg(c, A_W, MSG_W_LIST_TYPE, i + 1, Rf_type2char(TYPEOF(ri)));
      const int len = Rf_length(ri);
      const int *r = INTEGER_RO(ri);
      if (!rows_in_range(r, len, m))
        for (int q = 0; q < len; q++)
          if (r[q] < 0 || r[q] >= m)
            bad_arg(c, A_W, MSG_W_LIST_ROW, itxt(r[q]).s, i + 1, m - 1);
      cols[i].idx = r;
      cols[i].len = len;
      start += len;
    }
    if (nval < start)
      bad_arg(c, A_W, MSG_W_LIST_LEN, (long long) start, (long long) nval);
    // the weights of column i follow those of columns 0 ... i-1
    const double *v = REAL_RO(val);
    for (int i = 0; i < m; i++) {
      cols[i].w = v;
      v += cols[i].len;
    }
    d->ties = start;
  }
  d->cols = cols;
  // the order of locality kept with the weights (tieOrder()), if any: the
  // step checks it before it takes it
  SEXP order = Rf_getAttrib(W, Rf_install("order"));
  if (TYPEOF(order) == INTSXP && XLENGTH(order) == m) d->order = INTEGER_RO(order);
}

// ---- the levels before a step ---------------------------------------------------------

static void refuse_own_level(const step_data &d) {
  if (d.n > 0 && own_level_refused(d.Ic[0])) located_error(MSG_IC1);
}

static void na_scan(const step_data &d, const char *msg) {
  const int nic = d.ic_rep != 0 ? d.n : d.m;
  for (int p = 0; p < d.n; p++)
    if (R_IsNA(d.U[p]) || (p < nic && R_IsNA(d.Ic[p]))) located_error(msg);
}

// ---- the routines ----------------------------------------------------------------

// Where a run of steps stopped (a level gone NaN or NA): c(t, p, 0), or
// c(NA, NA, 0) after a full run.
static void put_status(SEXP Status, int stop_t, int stop_p) {
  int *st = INTEGER(Status);
  st[0] = stop_t >= 0 ? stop_t : NA_INTEGER;
  st[1] = stop_t >= 0 ? stop_p : NA_INTEGER;
  st[2] = 0;
}

// What the routines do before their first step, in this order: the
// arguments, the weight form, the written vectors standing alone, the own
// level of -1, and (with checkNA set) the scan for NA. Returns the flag.
// own: the object of a run opened, NULL for the kept blocks.
static bool open_call(const call &c, step_data *d, int *t, int *t1,
                      run_object *own = NULL) {
  check_arguments(c, d, t, t1, own);
  read_weights(c, d, own);
  check_standalone(c, *d);
  const bool scan = LOGICAL_RO(c.arg[A_CHECKNA])[0] != 0;
  refuse_own_level(*d);
  if (scan) na_scan(*d, MSG_NA_BEFORE);
  return scan;
}

// One step at time index t of every repetition (26 arguments).
extern "C" SEXP morvelan(SEXP U, SEXP Ic, SEXP W, SEXP Nb, SEXP G, SEXP Anc,
                         SEXP t_, SEXP Thr, SEXP S, SEXP Ra, SEXP Rb, SEXP Rc,
                         SEXP V, SEXP checkNA, SEXP Cnt, SEXP Nt_, SEXP Tot,
                         SEXP Rec, SEXP RecU0, SEXP RecU, SEXP RecIc,
                         SEXP RecNb, SEXP RecAnc, SEXP RecAncSum, SEXP RecS,
                         SEXP Threads) {
  SEXP arg[26] = {U, Ic, W, Nb, G, Anc, t_, Thr, S, Ra, Rb, Rc, V, checkNA,
                  Cnt, Nt_, Tot, Rec, RecU0, RecU, RecIc, RecNb, RecAnc,
                  RecAncSum, RecS, Threads};
  const call c = {"morvelan", arg, 26};
  step_data d;
  int t, t1;
  const bool scan = open_call(c, &d, &t, &t1);

  step_record_before(d, t);
  step_run(d, t);
  if (scan) na_scan(d, MSG_NA_AFTER);
  step_record_after(d, t);
  return R_NilValue;
}

// Steps t ... T1 in one call, each exactly as morvelan(..., t, ...) would
// make it, on the vectors of the list `vectors`: those of morvelan (but Anc
// and t), SwStep and Status.
//
// T1 is the last time index (t <= T1 < Nt). Step t uses anchor slice t - 1
// of m*k values (Anc may also be a single value: the anchor of every level
// in every step; or, with k > 1, exactly T1 slices of m values, each read by
// every repetition) and writes row t of Cnt and of the records; RecAncSum
// runs on from row t - 1. RecS may also be empty: no status records. SwStep[p] = Step0 + t at the step t at which the
// status at position p goes from not 0 to 0; other entries are left as they
// are. Step0 is the run's step number of row 0.
//
// Status (at least 3 ints) receives c(NA, NA, 0) after a full run. With
// checkNA set, U and Ic are first scanned for NA as in morvelan (error
// " U or Ic is NA.", nothing written); then a step that leaves a level NaN
// or NA ends the run without an error: Status = c(t, p, 0) for the earliest
// such step t and the lowest 0-based position p in it. Every repetition has
// then run through step t, and some may have run further: their rows of Cnt
// and of the records beyond t, Tot, SwStep, U, Nb, V and S hold the later
// steps. A driver that stops there discards them.
extern "C" SEXP morvelanSteps(SEXP vectors, SEXP Anc, SEXP t_, SEXP T1, SEXP Step0) {
  SEXP arg[N_ARGS];
  match_vectors("morvelanSteps", vectors, Anc, t_, T1, Step0, arg);
  const call c = {"morvelanSteps", arg, N_ARGS};
  step_data d;
  int t0, t1;
  const bool scan = open_call(c, &d, &t0, &t1);

  int stop_t, stop_p;
  steps_run(d, t0, t1, scan, &stop_t, &stop_p);
  put_status(arg[A_STATUS], stop_t, stop_p);
  return R_NilValue;
}

// ---- a run, batch by batch -------------------------------------------------------
//
// morvelanOpen() takes the arguments of morvelanSteps() and checks them
// as it does (the same refusals, in the same order, naming morvelanSteps),
// scans for NA with checkNA set, and returns the run: an external pointer
// to a run_object (run.h) whose protected value is the list of the
// fields in the table's order (the vectors matched once). It makes no step. morvelanBatch(run, Anc, t, T1, Step0) then
// makes steps t ... T1 as morvelanSteps() with these four and the open's
// other 26 would, writing Status as it does, except that Nb and V are the
// run's work arrays (their values after a batch are left unspecified: the
// driver keeps the influences it needs in the records); it checks only what it brings,
// since the run's own vectors are those the open checked. So a later batch
// neither reads the weights again (for a million individuals, a million
// list elements and ten million row numbers) nor looks for overlaps among
// the run's vectors; the written ones are compared with the four new
// arguments alone.
//
// Nor does a later batch scan for NA: with checkNA set, a step that leaves
// a level NaN or NA ends the run (Status), so no level is NA when a batch
// begins; the own levels are only read.
//
// morvelanClose(run) frees the object before the collector would; a closed
// run is refused by morvelanBatch and closed again without effect.
//
// Nb and V may also both be empty (numeric(0)) at the open of a run of at
// least one level: the run then steps on work arrays of its own, taken from
// the C heap and given back at its close (a driver that reads neither
// vector then lays out 16 bytes a level less in R's heap, whose collector
// it would otherwise wake at every large run); the close keeps them for
// the next run until R's next collection (spare.h).

static SEXP run_tag(void) {
  static SEXP tag = NULL;
  if (tag == NULL) tag = Rf_install("morvelan_run");
  return tag;
}

// The work arrays of the last run closed are kept for the next run that
// opens (a fit's evaluations, a sweep's sets, repeated runs) as the spare
// block of their kind (spare.h): a large block taken anew is handed out in
// fresh pages, whose first touch by the step's threads (page faults, the
// system clearing each page, its locks shared by the threads) costs a run
// of 10^6 x 16 on 8 threads a few milliseconds. The block's values are
// whatever the last run left: the step writes every element of its
// influences and targets before it reads one.

// Frees the object of a run (at most once: the pointer is cleared). Its
// blocks (the work arrays, the table of weight columns, the anchor copies)
// are given back, or with `keep` kept as spare blocks for the next run
// (spare.h). Should R fail to make a spare's pointer, its error leaves the
// blocks not yet kept to the system's end of the process: the object is
// freed first, so that nothing is freed twice.
static void run_free_keep(SEXP run, bool keep) {
  run_object *r = (run_object *) R_ExternalPtrAddr(run);
  void *work = NULL, *cols = NULL, *anc = NULL;
  size_t work_bytes = 0, cols_bytes = 0, anc_bytes = 0;
  if (r != NULL) {
    r->magic = 0;
    steps_kept_free(r->step_state);
    work = r->work;
    work_bytes = r->work_bytes;
    cols = r->cols;
    cols_bytes = r->cols_bytes;
    anc = r->anc_copies;
    anc_bytes = r->anc_size;
    free(r);
  }
  R_ClearExternalPtr(run);
  R_SetExternalPtrProtected(run, R_NilValue);
  if (keep) {
    spare_keep(SPARE_COLS, cols, cols_bytes);
    spare_keep(SPARE_ANC, anc, anc_bytes);
    spare_keep(SPARE_WORK, work, work_bytes);
  } else {
    free(work);
    free(cols);
    free(anc);
  }
}

// The collector's finalizer of a run never closed: everything given back.
static void run_free(SEXP run) { run_free_keep(run, false); }

static const char *r_type_text(SEXP x) {
  return TYPEOF(x) == EXTPTRSXP ? "another external pointer" : Rf_type2char(TYPEOF(x));
}

// The run behind `run`, refused unless it is one morvelanOpen() made; NULL
// for a closed one where `closed_ok`.
static run_object *run_of(SEXP run, const char *routine, bool closed_ok) {
  if (TYPEOF(run) != EXTPTRSXP || R_ExternalPtrTag(run) != run_tag())
    located_errorf(MSG_RUN_FOREIGN, routine, r_type_text(run));
  run_object *r = (run_object *) R_ExternalPtrAddr(run);
  SEXP kept = R_ExternalPtrProtected(run);
  if (r == NULL || TYPEOF(kept) != VECSXP || XLENGTH(kept) != N_ARGS) {
    if (closed_ok) return NULL;
    located_errorf(MSG_RUN_CLOSED, routine);
  }
  if (r->magic != RUN_MAGIC) located_errorf(MSG_RUN_FOREIGN, routine, r_type_text(run));
  return r;
}

extern "C" SEXP morvelanOpen(SEXP vectors, SEXP Anc, SEXP t_, SEXP T1, SEXP Step0) {
  SEXP arg[N_ARGS];
  match_vectors("morvelanSteps", vectors, Anc, t_, T1, Step0, arg);
  SEXP kept = PROTECT(Rf_allocVector(VECSXP, N_ARGS));
  for (int a = 0; a < N_ARGS; a++) SET_VECTOR_ELT(kept, a, arg[a]);
  // the pointer and its finalizer first: a refusal below leaves the object
  // to the collector
  SEXP run = PROTECT(R_MakeExternalPtr(NULL, run_tag(), R_NilValue));
  R_RegisterCFinalizerEx(run, run_free, TRUE);
  run_object *r = (run_object *) calloc(1, sizeof(run_object));
  if (r == NULL) located_errorf(MSG_ALLOC, (double) sizeof(run_object));
  r->magic = RUN_MAGIC;
  R_SetExternalPtrAddr(run, r);
  const call c = {"morvelanSteps", arg, N_ARGS};
  int t0, t1;
  r->scan = open_call(c, &r->d, &t0, &t1, r);
  if (r->d.n > 0 && r->d.Nb == NULL) {
    // Nb and V given empty: the run's own, freed with the object, each on
    // whole cache lines
    const size_t lined = ((size_t) r->d.n + 7) & ~(size_t) 7;
    const size_t bytes = 2 * lined * sizeof(double);
    r->work = (double *) spare_take(SPARE_WORK, bytes);
    if (r->work == NULL) located_errorf(MSG_ALLOC, (double) bytes);
    r->work_bytes = bytes;
    r->d.Nb = r->work;
    r->d.V = r->work + lined;
  }
  // each batch brings its own anchors: the first batch's are not kept alive
  // for the whole run (a large population's anchors per repetition are
  // m*k values a step)
  SET_VECTOR_ELT(kept, A_ANC, R_NilValue);
  // the run's Nb and V are its work arrays: the driver reads neither, so
  // the step puts no influence or target back into them (and may keep its
  // own in them from batch to batch)
  r->d.scratch = true;
  r->step_state = NULL;
  R_SetExternalPtrProtected(run, kept);
  UNPROTECT(2);
  return run;
}

// What a batch brings, checked in the order of check_arguments(); sets the
// anchors and the step number of row 0 in the run's step_data.
static void check_batch(const call &c, run_object *r, int *t0, int *t1) {
  static const int NEW[4] = {A_ANC, A_T, A_T1, A_STEP0};
  SEXP *arg = c.arg;
  for (int q = 0; q < 4; q++) check_type(c, NEW[q]);
  step_data *d = &r->d;
  int t, last;
  check_times(c, d->Nt, true, &t, &last);
  int anc_form;
  check_anchor(c, true, d->m, d->k, last, &anc_form);
  const int step0 = check_step0(c, last);
  // the run's vectors stand alone (the open saw to it): only the new ones
  // may meet a written one
  overlap o;
  start_overlap(c, &o);
  for (int q = 0; q < 4; q++) note_overlap(&o, arg[NEW[q]], IN_ARG, NEW[q]);
  report_overlap(c, o);
  set_anchor(c, d, anc_form, r);
  d->step0 = step0;
  step_tuning_fill(d);  // the settings of tests as they are now
  *t0 = t;
  *t1 = last;
}

extern "C" SEXP morvelanBatch(SEXP run, SEXP Anc, SEXP t_, SEXP T1, SEXP Step0) {
  run_object *r = run_of(run, "morvelanBatch", false);
  SEXP kept = R_ExternalPtrProtected(run);
  SEXP arg[N_ARGS];
  for (int a = 0; a < N_ARGS; a++) arg[a] = VECTOR_ELT(kept, a);
  arg[A_ANC] = Anc;
  arg[A_T] = t_;
  arg[A_T1] = T1;
  arg[A_STEP0] = Step0;
  const call c = {"morvelanSteps", arg, N_ARGS};
  int t0, t1;
  check_batch(c, r, &t0, &t1);

  int stop_t, stop_p;
  // the set's last batch, after which nobody reads the levels
  r->d.unread_after = r->unread_step > 0 && r->d.step0 + t1 == r->unread_step;
  steps_run_kept(r->d, t0, t1, r->scan, &stop_t, &stop_p, &r->step_state);
  r->d.unread_after = false;
  // a set starts with its first batch only
  r->d.start_u = NULL;
  r->d.start_s = NULL;
  put_status(arg[A_STATUS], stop_t, stop_p);
  return R_NilValue;
}

// morvelanSet(run, G, Thr, Ra, Rb, Rc, U0, S0, Unread): the run's next set, one of
// the runs of a sweep or a fit that differ only in their gain, threshold,
// rate pairs and starting statuses: these become the run's, checked as
// morvelanSteps() checks them, and the run's written vectors start anew
// as the set's own run would have them (the levels from U0 and the
// statuses from S0, both recycled as freshVector() recycles them, no
// switch step, the totals and the anchors' running sum 0), all filled in
// place in one team of the run's threads. Everything else the open checked,
// laid out and took (the weights' table, the work arrays, the step's own
// order and its ties) serves the set as it is: the driver gives U0 and S0
// of the same checked sizes and values, and the rest of the set's inputs
// are the very ones of the run. The values read are copied into the run,
// so they may lie anywhere. Unread (one integer; NA or 0 for none) is the
// run's step after which nobody reads the set's levels, statuses and
// switch steps (a set reduced to its counts): the batch that ends there
// may leave U without the levels of the run (step_data::unread_after).
static SEXP start_tag(void) {
  static SEXP tag = NULL;
  if (tag == NULL) tag = Rf_install("morvelan_start");
  return tag;
}

extern "C" SEXP morvelanSet(SEXP run, SEXP G, SEXP Thr, SEXP Ra, SEXP Rb, SEXP Rc,
                            SEXP U0, SEXP S0, SEXP Unread) {
  run_object *r = run_of(run, "morvelanSet", false);
  SEXP kept = R_ExternalPtrProtected(run);
  SEXP arg[N_ARGS];
  for (int a = 0; a < N_ARGS; a++) arg[a] = VECTOR_ELT(kept, a);
  static const int NEW[5] = {A_G, A_THR, A_RA, A_RB, A_RC};
  arg[A_G] = G;
  arg[A_THR] = Thr;
  arg[A_RA] = Ra;
  arg[A_RB] = Rb;
  arg[A_RC] = Rc;
  const call c = {"morvelanSteps", arg, N_ARGS};
  for (int q = 0; q < 5; q++) check_type(c, NEW[q]);
  // a run of the sets side by side has each repetition's own parameters
  if (r->d.par != NULL) located_errorf(MSG_RUN_PAR, "morvelanSet");
  step_data *d = &r->d;
  refill_job jobs[3];
  static const int na = NA_INTEGER;
  if (!refill_job_of(arg[A_U], U0, &jobs[0]))
    located_errorf(MSG_SET_FILL, "morvelanSet", "U0", "levels");
  if (!refill_job_of(arg[A_S], S0, &jobs[1]))
    located_errorf(MSG_SET_FILL, "morvelanSet", "S0", "statuses");
  jobs[2].dst = d->swstep;
  jobs[2].dst_int = true;
  jobs[2].n = d->n;
  jobs[2].src_type = INTSXP;
  jobs[2].src = &na;
  jobs[2].ns = 1;
  d->g = REAL_RO(G)[0];
  d->thr = REAL_RO(Thr)[0];
  for (int q = 0; q < 2; q++) {
    d->ra[q] = REAL_RO(Ra)[q];
    d->rb[q] = REAL_RO(Rb)[q];
    d->rc[q] = REAL_RO(Rc)[q];
  }
  for (int q = 0; q < 5; q++) SET_VECTOR_ELT(kept, NEW[q], arg[NEW[q]]);
  // the run holds U0 and S0 while the step may keep what they gave it, so
  // that no other vector can meanwhile take their place in memory
  SEXP start = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(start, 0, U0);
  SET_VECTOR_ELT(start, 1, S0);
  Rf_setAttrib(kept, start_tag(), start);
  UNPROTECT(1);
  refill_jobs(jobs, 3, d->threads);
  // the next batch starts the set from these very vectors: the step may
  // take what it laid out for an earlier set that started from them
  d->start_u = TYPEOF(U0) == REALSXP && XLENGTH(U0) == d->n ? REAL_RO(U0) : NULL;
  d->start_s = jobs[1].src;
  d->start_ns = jobs[1].ns;
  d->start_stype = jobs[1].src_type;
  for (int j = 0; j < d->k; j++) d->Tot[j] = 0;
  for (int q = 0; q < d->L; q++) d->recSum[(ptrdiff_t) q * d->Nt] = 0;
  r->unread_step = TYPEOF(Unread) == INTSXP && XLENGTH(Unread) == 1 && INTEGER(Unread)[0] != NA_INTEGER &&
                           INTEGER(Unread)[0] > 0
                       ? INTEGER(Unread)[0]
                       : 0;
  return R_NilValue;
}

extern "C" SEXP morvelanClose(SEXP run) {
  if (run_of(run, "morvelanClose", true) != NULL) {
    run_free_keep(run, true);  // its blocks for the next run
  }
  return R_NilValue;
}
