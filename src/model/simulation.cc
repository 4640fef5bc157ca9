// morvelan(): one time step of every repetition, written in place.
//
// Everything that touches R happens here on R's thread, before the parallel
// region opens (sizes, validation, data pointers) and after it has ended
// (records). The region itself sees only plain pointers and sizes.
#include "nofma.h"
#include "kleinkram.h"
#include "messages.h"
#include "dense.h"
#include "threads.h"
#include "xport.h"
#include <stdarg.h>
#include <stdint.h>

enum { FORM_NONE = 0, FORM_DENSE = 1, FORM_FIXED = 2, FORM_LIST = 3 };

// Messages of the step; the validation messages name the argument and what
// was expected.
#define MSG_IC1 "Ic[1] different from -1"
#define MSG_NA_BEFORE "U or Ic is NA."
#define MSG_NA_AFTER "U or Ic has become NA."

static const char *const ARGNAMES[26] = {
  "U", "Ic", "W", "Nb", "G", "Anc", "t", "Thr", "S", "Ra", "Rb", "Rc", "V",
  "checkNA", "Cnt", "Nt", "Tot", "Rec", "RecU0", "RecU", "RecIc", "RecNb",
  "RecAnc", "RecAncSum", "RecS", "Threads"};

// Host type of each argument; W (argument 3) has a form of its own.
static const SEXPTYPE ARGTYPES[26] = {
  REALSXP, REALSXP, NILSXP, REALSXP, REALSXP, REALSXP, INTSXP, REALSXP,
  INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, LGLSXP, INTSXP, INTSXP, INTSXP,
  INTSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
  INTSXP};

// At least this many elements (0: the shape is checked separately).
static const int ARGMINLEN[26] = {
  0, 0, 0, 0, 1, 0, 1, 1, 0, 2, 2, 2, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  1};

[[noreturn]] static void bad_arg(int a, const char *fmt, ...) {
  char what[600];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  located_errorf("argument %d ('%s') of 'morvelan': %s", a + 1, ARGNAMES[a],
                 what);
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

static void check_length(SEXP *arg, int a, int64_t len, const char *what) {
  if ((int64_t) XLENGTH(arg[a]) != len)
    bad_arg(a, "must have %s = %lld elements, not %lld", what, (long long) len,
            (long long) XLENGTH(arg[a]));
}

// An Nt x cols time-indexed matrix (a plain vector of Nt*cols values passes).
static void check_timed(SEXP *arg, int a, int Nt, int cols, const char *cname) {
  int64_t len = (int64_t) Nt * cols;
  if ((int64_t) XLENGTH(arg[a]) != len ||
      (Rf_isMatrix(arg[a]) && Rf_nrows(arg[a]) != Nt))
    bad_arg(a, "must be an Nt x %s = %d x %d matrix (Nt = Nt[1]), not of "
               "length %lld with %d rows", cname, Nt, cols,
            (long long) XLENGTH(arg[a]), Rf_nrows(arg[a]));
}

static const char *data_bytes(SEXP x) {
  switch (TYPEOF(x)) {
  case REALSXP: return (const char *) REAL(x);
  case INTSXP: return (const char *) INTEGER(x);
  default: return (const char *) LOGICAL(x);
  }
}

struct list_column {
  const int *idx;
  int len;
  int64_t start;  // position of its first weight in the weight vector
};

struct step_data {
  int m, k, form, e, Nt, t;
  double *U, *Ic, *Nb, *V, *anc, *W, *Wv;
  int *S, *Cnt, *Tot, *Widx;
  const list_column *cols;
  double g, thr, ra[2], rb[2], rc[2];
};

// Dense influence of repetitions j0..j1-1 (see dense.h).
static void influence_dense(const step_data &d, int j0, int j1) {
  const int m = d.m;
  if (d.k <= 1) {  // a single repetition may spread over the kernel's threads
    for (int j = j0; j < j1; j++)
      xA(d.U + (ptrdiff_t) j * m, d.W, m, m, d.Nb + (ptrdiff_t) j * m);
    return;
  }
#ifdef _OPENMP
  const int team = omp_get_num_threads();
#else
  const int team = 1;
#endif
  if (dense_use_team(m, d.k, team)) dense_influence_team(d.U, d.W, m, d.k, d.Nb);
  else dense_influence(d.U, d.W, m, 0, m, j0, j1, d.Nb);
}

static void influence_sparse(const step_data &d, int j) {
  const int m = d.m;
  const double *U = d.U + (ptrdiff_t) j * m;
  double *Nb = d.Nb + (ptrdiff_t) j * m;
  switch (d.form) {
  case FORM_NONE:
    for (int i = 0; i < m; i++) Nb[i] = 0.0;
    break;
  case FORM_FIXED:
    for (int i = 0; i < m; i++) {
      const int *r = d.Widx + (ptrdiff_t) i * d.e;
      const double *v = d.Wv + (ptrdiff_t) i * d.e;
      double s = 0.0;
      for (int q = 0; q < d.e; q++) {
        double p = U[r[q]] * v[q];
        s += p;
      }
      Nb[i] = s;
    }
    break;
  case FORM_LIST:
    for (int i = 0; i < m; i++) {
      const int *r = d.cols[i].idx;
      const double *v = d.Wv + d.cols[i].start;
      double s = 0.0;
      for (int q = 0, len = d.cols[i].len; q < len; q++) {
        double p = U[r[q]] * v[q];
        s += p;
      }
      Nb[i] = s;
    }
    break;
  }
}

// The change of one stage: the first rate for a positive difference, the
// second otherwise (NaN included); a rate of exactly 0 changes nothing.
// Written as selections, so that the loop below runs in SIMD lanes: every
// lane computes exactly what the scalar code would.
static inline double change(double diff, double r_pos, double r_other) {
  double rho = diff > 0 ? r_pos : r_other;
  double c = diff * rho;
  return rho == 0 ? 0.0 : c;
}

static void update(const step_data &d, int j) {
  const int m = d.m;
  const ptrdiff_t off = (ptrdiff_t) j * m;
  double *U = d.U + off, *V = d.V + off;
  const double *Ic = d.Ic + off, *Nb = d.Nb + off, *anc = d.anc + off;
  int *S = d.S + off;
  const double g = d.g, thr = d.thr;
  const double ra0 = d.ra[0], ra1 = d.ra[1], rb0 = d.rb[0], rb1 = d.rb[1],
               rc0 = d.rc[0], rc1 = d.rc[1];
  // Counted modulo 2^32: a status other than 0 and 1 counts as active and
  // adds old XOR new, and a total may already lie near INT_MAX; a signed
  // overflow there would be undefined behaviour.
  unsigned count = 0;
#ifdef _OPENMP
#pragma omp simd reduction(+ : count)
#endif
  for (int i = 0; i < m; i++) {
    double nu = Nb[i], u = U[i], alpha = anc[i];
    double z = nu + change(Ic[i] - nu, ra0, ra1);
    z = z * g;
    V[i] = z;
    double u1 = u + change(z - u, rb0, rb1);
    double u2 = alpha + change(u1 - alpha, rc0, rc1);
    U[i] = u2;
    // status 0 stays 0; an active one stays only while below the threshold
    int s = S[i];
    int s2 = (s != 0) & (thr > u2);
    S[i] = s2;
    count += (unsigned) (s ^ s2);
  }
  d.Cnt[d.t + (ptrdiff_t) j * d.Nt] = (int) count;
  d.Tot[j] = (int) ((unsigned) d.Tot[j] + count);
}

static void na_scan(const double *U, const double *Ic, int n, const char *msg) {
  for (int p = 0; p < n; p++)
    if (R_IsNA(U[p]) || R_IsNA(Ic[p])) located_error(msg);
}

extern "C" SEXP morvelan(SEXP U, SEXP Ic, SEXP W, SEXP Nb, SEXP G, SEXP Anc,
                         SEXP t_, SEXP Thr, SEXP S, SEXP Ra, SEXP Rb, SEXP Rc,
                         SEXP V, SEXP checkNA, SEXP Cnt, SEXP Nt_, SEXP Tot,
                         SEXP Rec, SEXP RecU0, SEXP RecU, SEXP RecIc,
                         SEXP RecNb, SEXP RecAnc, SEXP RecAncSum, SEXP RecS,
                         SEXP Threads) {
  SEXP arg[26] = {U, Ic, W, Nb, G, Anc, t_, Thr, S, Ra, Rb, Rc, V, checkNA,
                  Cnt, Nt_, Tot, Rec, RecU0, RecU, RecIc, RecNb, RecAnc,
                  RecAncSum, RecS, Threads};

  // Host types and minimal lengths, in argument order.
  for (int a = 0; a < 26; a++) {
    if (a == 2) continue;
    if (TYPEOF(arg[a]) != ARGTYPES[a])
      bad_arg(a, "must be %s, not of type '%s'", type_name(ARGTYPES[a]),
              Rf_type2char(TYPEOF(arg[a])));
    if (XLENGTH(arg[a]) < ARGMINLEN[a])
      bad_arg(a, "must have at least %d element%s", ARGMINLEN[a],
              ARGMINLEN[a] > 1 ? "s" : "");
  }

  // Sizes.
  const int m = Rf_nrows(S), k = Rf_ncols(S);
  const int64_t n64 = (int64_t) m * k;
  if (n64 > INT32_MAX) bad_arg(8, "has more than 2^31 - 1 elements");
  const int n = (int) n64;
  const int t = INTEGER(t_)[0], Nt = INTEGER(Nt_)[0];
  const int L = (int) XLENGTH(Rec);
  check_length(arg, 0, n, "m*k");
  check_length(arg, 1, n, "m*k");
  check_length(arg, 3, n, "m*k");
  check_length(arg, 12, n, "m*k");
  if (Nt == NA_INTEGER || Nt < 2)
    bad_arg(15, "must be at least 2 (rows 0 to Nt - 1), not %s", itxt(Nt).s);
  if (t == NA_INTEGER || t < 1 || t >= Nt)
    bad_arg(6, "must satisfy 1 <= t < Nt = %d, not %s", Nt, itxt(t).s);
  if ((int64_t) XLENGTH(Anc) < (int64_t) t * n)
    bad_arg(5, "must have at least t*m*k = %lld elements, not %lld",
            (long long) t * n, (long long) XLENGTH(Anc));
  check_timed(arg, 14, Nt, k, "k");
  check_length(arg, 16, k, "k");
  const int *rec = INTEGER(Rec);
  for (int c = 0; c < L; c++)
    if (rec[c] < 0 || rec[c] >= n)
      bad_arg(17, "element %d is %s; positions must lie in 0 ... m*k - 1 = %d",
              c + 1, itxt(rec[c]).s, n - 1);
  for (int a = 18; a <= 23; a++) check_timed(arg, a, Nt, L, "length(Rec)");
  check_timed(arg, 24, Nt, m, "m");
  const int threads = INTEGER(Threads)[0];
  if (threads == NA_INTEGER || threads < 1)
    bad_arg(25, "must be at least 1, not %s", itxt(threads).s);

  // A vector that the step writes may not share memory with any other
  // argument: R lets several variables share one vector (Nb <- V <- ...),
  // and the step would then overwrite what it still has to read.
  {
    static const int WRITTEN[] = {0, 3, 8, 12, 14, 16, 18, 19, 20, 21, 22, 23, 24};
    for (int w : WRITTEN) {
      if (XLENGTH(arg[w]) == 0) continue;
      const char *w0 = data_bytes(arg[w]);
      const char *w1 = w0 + XLENGTH(arg[w]) * (TYPEOF(arg[w]) == REALSXP ? 8 : 4);
      for (int a = 0; a < 26; a++) {
        SEXP x = arg[a];
        if (a == w || (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP &&
                       TYPEOF(x) != LGLSXP) || XLENGTH(x) == 0)
          continue;
        const char *x0 = data_bytes(x);
        const char *x1 = x0 + XLENGTH(x) * (TYPEOF(x) == REALSXP ? 8 : 4);
        if (x0 < w1 && w0 < x1)
          bad_arg(w, "shares its memory with argument %d ('%s'); the step "
                     "writes into it, so it needs a vector of its own",
                  a + 1, ARGNAMES[a]);
      }
    }
  }

  // Weight form.
  step_data d;
  memset(&d, 0, sizeof d);
  d.m = m; d.k = k; d.t = t; d.Nt = Nt;
  if (Rf_length(W) == 0) {
    d.form = FORM_NONE;
  } else if (Rf_isMatrix(W)) {
    d.form = FORM_DENSE;
    if (TYPEOF(W) != REALSXP)
      bad_arg(2, "as a dense matrix must be of type double, not '%s'",
              Rf_type2char(TYPEOF(W)));
    if ((int64_t) XLENGTH(W) != (int64_t) m * m)
      bad_arg(2, "as a dense matrix must be m x m = %d x %d, not %d x %d", m,
              m, Rf_nrows(W), Rf_ncols(W));
    d.W = REAL(W);
    if (Ext_scalarX == NULL) includeXport();
  } else {
    if (TYPEOF(W) != VECSXP || XLENGTH(W) < 2)
      bad_arg(2, "must be of length 0, a double matrix, or a list of an index "
                 "part and a weight vector");
    SEXP idx = VECTOR_ELT(W, 0), val = VECTOR_ELT(W, 1);
    if (TYPEOF(val) != REALSXP)
      bad_arg(2, "element 2 (the weights) must be a double vector, not of type "
                 "'%s'", Rf_type2char(TYPEOF(val)));
    const int64_t nval = XLENGTH(val);
    if (Rf_isMatrix(idx)) {
      d.form = FORM_FIXED;
      if (TYPEOF(idx) != INTSXP)
        bad_arg(2, "element 1 (the index matrix) must be integer, not '%s'",
                Rf_type2char(TYPEOF(idx)));
      const int e = Rf_nrows(idx);
      const int64_t need = (int64_t) e * m;
      if (Rf_ncols(idx) < m)
        bad_arg(2, "element 1 (the index matrix) must have at least m = %d "
                   "columns, not %d", m, Rf_ncols(idx));
      if (nval < need)
        bad_arg(2, "element 2 must hold at least e*m = %lld weights, not %lld",
                (long long) need, (long long) nval);
      const int *r = INTEGER(idx);
      for (int64_t p = 0; p < need; p++)
        if (r[p] < 0 || r[p] >= m)
          bad_arg(2, "row number %s at position %lld of the index matrix lies "
                     "outside 0 ... m - 1 = %d", itxt(r[p]).s, (long long) p + 1,
                  m - 1);
      d.e = e; d.Widx = INTEGER(idx); d.Wv = REAL(val);
    } else {
      d.form = FORM_LIST;
      if (TYPEOF(idx) != VECSXP || XLENGTH(idx) != m)
        bad_arg(2, "element 1 must be a list of m = %d integer vectors", m);
      list_column *cols =
          (list_column *) R_alloc(m > 0 ? m : 1, sizeof(list_column));
      int64_t start = 0;
      for (int i = 0; i < m; i++) {
        SEXP ri = VECTOR_ELT(idx, i);
        if (TYPEOF(ri) != INTSXP)
          bad_arg(2, "index vector %d must be integer, not of type '%s'", i + 1,
                  Rf_type2char(TYPEOF(ri)));
        const int len = Rf_length(ri);
        const int *r = INTEGER(ri);
        for (int q = 0; q < len; q++)
          if (r[q] < 0 || r[q] >= m)
            bad_arg(2, "row number %s in index vector %d lies outside 0 ... "
                       "m - 1 = %d", itxt(r[q]).s, i + 1, m - 1);
        cols[i].idx = r;
        cols[i].len = len;
        cols[i].start = start;
        start += len;
      }
      if (nval < start)
        bad_arg(2, "element 2 must hold at least %lld weights (one per row "
                   "number), not %lld", (long long) start, (long long) nval);
      d.cols = cols; d.Wv = REAL(val);
    }
  }

  d.U = REAL(U); d.Ic = REAL(Ic); d.Nb = REAL(Nb); d.V = REAL(V);
  d.anc = REAL(Anc) + (ptrdiff_t) (t - 1) * n;
  d.S = INTEGER(S); d.Cnt = INTEGER(Cnt); d.Tot = INTEGER(Tot);
  d.g = REAL(G)[0]; d.thr = REAL(Thr)[0];
  for (int q = 0; q < 2; q++) {
    d.ra[q] = REAL(Ra)[q]; d.rb[q] = REAL(Rb)[q]; d.rc[q] = REAL(Rc)[q];
  }
  const bool scan = LOGICAL(checkNA)[0] != 0;

  if (n > 0 && d.Ic[0] == -1) located_error(MSG_IC1);
  if (scan) na_scan(d.U, d.Ic, n, MSG_NA_BEFORE);

  double *recU0 = REAL(RecU0);
  for (int c = 0; c < L; c++) recU0[t + (ptrdiff_t) c * Nt] = d.U[rec[c]];

  // Surplus threads beyond k would stay idle.
#ifdef _OPENMP
#pragma omp parallel num_threads(kl_threads(threads < k ? threads : k))
#endif
  {
    int lo, hi;
    static_block(k, &lo, &hi);
    if (d.form == FORM_DENSE) {
      influence_dense(d, lo, hi);
      for (int j = lo; j < hi; j++) update(d, j);
    } else {
      for (int j = lo; j < hi; j++) {
        influence_sparse(d, j);
        update(d, j);
      }
    }
  }

  if (scan) na_scan(d.U, d.Ic, n, MSG_NA_AFTER);

  double *recU = REAL(RecU), *recIc = REAL(RecIc), *recNb = REAL(RecNb),
         *recAnc = REAL(RecAnc), *recSum = REAL(RecAncSum);
  for (int c = 0; c < L; c++) {
    const int p = rec[c];
    const ptrdiff_t cur = t + (ptrdiff_t) c * Nt;
    const double a = d.anc[p];
    recU[cur] = d.U[p];
    recIc[cur] = d.Ic[p];
    recNb[cur] = d.Nb[p];
    recAnc[cur] = a;
    recSum[cur] = a + recSum[cur - 1];
  }
  if (k >= 1) {
    int *recS = INTEGER(RecS);
    for (int i = 0; i < m; i++) recS[t + (ptrdiff_t) i * Nt] = d.S[i];
  }
  return R_NilValue;
}
