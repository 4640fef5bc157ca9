// The driver's buffers: copyRows() (rows of one matrix into another, in
// place), freshVector() (a vector of its own to step on), refillVector()
// (such a vector filled anew, in place) and statusRows()
// (the statuses after each step, from the switch steps).
//
// copyRows(): rows of one matrix into another, in place, for the driver.
//
// The batch routine writes the rows of a batch into matrices of the
// batch's size; the driver gathers them into the run's matrices. Done in R,
// every batch would leave a copy of its rows behind for the collector.
#include "kleinkram/messages.h"
#include "kleinkram/threads.h"
#include "model/pages.h"
#include "model/refill.h"
#include <limits.h>
#include <string.h>

// Rows src_row ... src_row + len - 1 of src into rows dst_row ... of dst
// (0-based), all columns; both matrices of the same type (double or
// integer) and column count. dst is written in place: the caller holds it
// alone. dst and src may also be lists of as many such matrices, copied
// pair by pair (a batch's matrices in one call).
static void check_pair(SEXP dst, SEXP src, int d0, int s0, int len) {
  if (!Rf_isMatrix(dst) || !Rf_isMatrix(src) || TYPEOF(dst) != TYPEOF(src) ||
      (TYPEOF(dst) != REALSXP && TYPEOF(dst) != INTSXP))
    located_error("copyRows: 'dst' and 'src' must be matrices of one type, "
                  "double or integer");
  if (Rf_ncols(src) != Rf_ncols(dst))
    located_error("copyRows: 'dst' and 'src' must have as many columns");
  if ((long long) d0 + len > Rf_nrows(dst) || (long long) s0 + len > Rf_nrows(src))
    located_error("copyRows: the rows lie outside the matrices");
}

static void copy_pair(SEXP dst, SEXP src, int d0, int s0, int len) {
  const int nd = Rf_nrows(dst), ns = Rf_nrows(src), c = Rf_ncols(dst);
  if (len == 0 || c == 0) return;
  const size_t w = TYPEOF(dst) == REALSXP ? sizeof(double) : sizeof(int);
  char *d = TYPEOF(dst) == REALSXP ? (char *) REAL(dst) : (char *) INTEGER(dst);
  const char *s = TYPEOF(src) == REALSXP ? (const char *) REAL_RO(src)
                                         : (const char *) INTEGER_RO(src);
  for (int j = 0; j < c; j++)
    memmove(d + ((size_t) j * nd + d0) * w, s + ((size_t) j * ns + s0) * w,
            (size_t) len * w);
}

extern "C" SEXP copyRows(SEXP dst, SEXP dst_row, SEXP src, SEXP src_row,
                         SEXP len_) {
  if (TYPEOF(dst_row) != INTSXP || TYPEOF(src_row) != INTSXP ||
      TYPEOF(len_) != INTSXP || XLENGTH(dst_row) < 1 || XLENGTH(src_row) < 1 ||
      XLENGTH(len_) < 1)
    located_error("copyRows: the rows and the count must be integers");
  const int d0 = INTEGER_RO(dst_row)[0], s0 = INTEGER_RO(src_row)[0];
  const int len = INTEGER_RO(len_)[0];
  if (d0 == NA_INTEGER || s0 == NA_INTEGER || len == NA_INTEGER || len < 0 ||
      d0 < 0 || s0 < 0)
    located_error("copyRows: the rows lie outside the matrices");
  const bool lists = TYPEOF(dst) == VECSXP;
  if (lists != (TYPEOF(src) == VECSXP) || (lists && XLENGTH(dst) != XLENGTH(src)))
    located_error("copyRows: 'dst' and 'src' must be two matrices or two lists of as many");
  const R_xlen_t np = lists ? XLENGTH(dst) : 1;
  // every pair checked before any is written
  for (R_xlen_t q = 0; q < np; q++)
    check_pair(lists ? VECTOR_ELT(dst, q) : dst, lists ? VECTOR_ELT(src, q) : src, d0, s0, len);
  for (R_xlen_t q = 0; q < np; q++)
    copy_pair(lists ? VECTOR_ELT(dst, q) : dst, lists ? VECTOR_ELT(src, q) : src, d0, s0, len);
  return R_NilValue;
}

// freshVector(): a vector of its own for the driver to step on: n values of
// type double (integer = FALSE) or integer, x (numbers or logicals, checked
// by the caller) recycled into it, with the dimensions dim (or none). The
// step writes into it in place, so it is never one of the caller's vectors.
// R's own `v[] <- x` does the same at several times the cost.
//
// A large vector is filled by up to `threads` threads (as the thread policy
// grants them), each its own part, so that the first touch of its fresh
// pages (most of the cost) is shared too; a small one by R's thread alone,
// which opens no team. Every element gets the value R's thread would give
// it. x = NULL leaves the values as the allocation has them: for the
// vectors the step only writes before it reads them (the influences and
// targets, see .run_block() in R/simulate.R), whose first touch then
// happens in the step's own threads. A large one asks for large pages
// (model/pages.h) before its first touch.
static double int_to_double(int v) { return v == NA_INTEGER ? NA_REAL : (double) v; }
static double same_double(double v) { return v; }
static int same_int(int v) { return v; }
static int double_to_int(double v) {
  return ISNAN(v) || v >= 2147483648.0 || v <= -2147483649.0 ? NA_INTEGER : (int) v;
}

// Elements from which a fill takes the threads it is given (2 MB of
// doubles: about a millisecond on one thread, most of it page faults).
#define FILL_TEAM 262144

// d[i] = conv(s[i % ns]) for lo <= i < hi.
template <typename D, typename S, D (*conv)(S)>
static void recycle_part(D *d, R_xlen_t lo, R_xlen_t hi, const S *s, R_xlen_t ns) {
  if (lo >= hi) return;  // nothing to fill (x may then be empty)
  if (ns == 1) {
    const D v = conv(s[0]);
    for (R_xlen_t i = lo; i < hi; i++) d[i] = v;
    return;
  }
  R_xlen_t q = lo % ns;
  for (R_xlen_t i = lo; i < hi;) {
    const R_xlen_t len = hi - i < ns - q ? hi - i : ns - q;
    for (R_xlen_t e = 0; e < len; e++) d[i + e] = conv(s[q + e]);
    i += len;
    q = 0;
  }
}

// The whole fill; the parts of the threads begin on 4096-byte boundaries
// (pages and cache lines are each one thread's).
// Thread tau's part [lo, hi) of n elements of `size` bytes among nth, on
// 4096-byte boundaries (no two threads write into one page).
static void page_part(R_xlen_t n, size_t size, R_xlen_t tau, R_xlen_t nth, R_xlen_t *lo,
                      R_xlen_t *hi) {
  const R_xlen_t unit = 4096 / (R_xlen_t) size;
  const R_xlen_t units = (n + unit - 1) / unit;
  *lo = units * tau / nth * unit;
  *hi = units * (tau + 1) / nth * unit;
  if (*hi > n) *hi = n;
}

template <typename D, typename S, D (*conv)(S)>
static void recycle(D *d, R_xlen_t n, const S *s, R_xlen_t ns, int threads) {
  const int T = n >= FILL_TEAM ? kl_threads(threads) : 1;
  if (T <= 1) {
    recycle_part<D, S, conv>(d, 0, n, s, ns);
    return;
  }
#ifdef _OPENMP
#pragma omp parallel num_threads(T)
#endif
  {
#ifdef _OPENMP
    const R_xlen_t tau = omp_get_thread_num(), nth = omp_get_num_threads();
#else
    const R_xlen_t tau = 0, nth = 1;
#endif
    R_xlen_t lo, hi;
    page_part(n, sizeof(D), tau, nth, &lo, &hi);
    if (lo < hi) recycle_part<D, S, conv>(d, lo, hi, s, ns);
  }
}

// v (double or integer, as allocated) filled with x recycled (NULL: left
// as it is), on up to `tw` threads.
static void fill_from(SEXP v, SEXP x, int tw) {
  const int tx = TYPEOF(x);
  if (tx == NILSXP) return;
  const R_xlen_t n = XLENGTH(v), ns = XLENGTH(x);
  if (TYPEOF(v) == INTSXP) {
    int *d = INTEGER(v);
    if (tx == REALSXP) recycle<int, double, double_to_int>(d, n, REAL_RO(x), ns, tw);
    else recycle<int, int, same_int>(d, n, tx == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x), ns, tw);
  } else {
    double *d = REAL(v);
    if (tx == REALSXP) recycle<double, double, same_double>(d, n, REAL_RO(x), ns, tw);
    else recycle<double, int, int_to_double>(d, n, tx == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x), ns, tw);
  }
}

extern "C" SEXP freshVector(SEXP x, SEXP n_, SEXP integer_, SEXP dim,
                            SEXP threads_) {
  const int tx = TYPEOF(x);
  if (tx != REALSXP && tx != INTSXP && tx != LGLSXP && tx != NILSXP)
    located_error("freshVector: 'x' must be numbers or logicals (or NULL)");
  const double nd = Rf_asReal(n_);
  if (ISNAN(nd) || nd < 0 || nd > (double) R_XLEN_T_MAX)
    located_error("freshVector: 'n' must be a count");
  const R_xlen_t n = (R_xlen_t) nd, ns = tx == NILSXP ? 1 : XLENGTH(x);
  if (n > 0 && ns == 0) located_error("freshVector: 'x' is empty");
  const int tw = TYPEOF(threads_) == INTSXP && XLENGTH(threads_) == 1 ? INTEGER_RO(threads_)[0] : 0;
  if (tw == NA_INTEGER || tw < 1)
    located_error("freshVector: 'threads' must be one integer, at least 1");
  const bool as_int = Rf_asLogical(integer_) == TRUE;
  if (dim != R_NilValue) {
    double cells = 1;
    for (R_xlen_t q = 0; TYPEOF(dim) == INTSXP && q < XLENGTH(dim); q++)
      cells *= INTEGER_RO(dim)[q];
    if (TYPEOF(dim) != INTSXP || cells != (double) n)
      located_error("freshVector: 'dim' must be NULL or integers whose product is 'n'");
  }
  SEXP v = PROTECT(Rf_allocVector(as_int ? INTSXP : REALSXP, n));
  if (n > 0)
    advise_huge_pages(as_int ? (void *) INTEGER(v) : (void *) REAL(v),
                (size_t) n * (as_int ? sizeof(int) : sizeof(double)));
  fill_from(v, x, tw);
  if (dim != R_NilValue) Rf_setAttrib(v, R_DimSymbol, dim);
  UNPROTECT(1);
  return v;
}

// refillVector(): the values of freshVector(x, length(v), ...) written into
// v, a vector the driver made with freshVector() and alone holds, in
// place: a sweep's sets that give back only their counts step one after
// the other on the same vectors, instead of each laying out new ones of
// many megabytes (whose first touch costs more than their fill, and which
// would wake R's collector at every set). Returns v.
extern "C" SEXP refillVector(SEXP v, SEXP x, SEXP threads_) {
  const int tv = TYPEOF(v), tx = TYPEOF(x);
  if ((tv != REALSXP && tv != INTSXP) || ALTREP(v))
    located_error("refillVector: 'v' must be a double or integer vector of the driver's");
  if (tx != REALSXP && tx != INTSXP && tx != LGLSXP)
    located_error("refillVector: 'x' must be numbers or logicals");
  if (XLENGTH(v) > 0 && XLENGTH(x) == 0) located_error("refillVector: 'x' is empty");
  const int tw = TYPEOF(threads_) == INTSXP && XLENGTH(threads_) == 1 ? INTEGER_RO(threads_)[0] : 0;
  if (tw == NA_INTEGER || tw < 1)
    located_error("refillVector: 'threads' must be one integer, at least 1");
  if (x != v) fill_from(v, x, tw);
  return v;
}

// ---- a run's vectors filled anew in one region (model/refill.h) ---------------

bool refill_job_of(SEXP v, SEXP x, refill_job *job) {
  const int tx = TYPEOF(x);
  if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) ||
      (tx != REALSXP && tx != INTSXP && tx != LGLSXP))
    return false;
  job->n = XLENGTH(v);
  job->ns = XLENGTH(x);
  if (job->n > 0 && job->ns == 0) return false;
  job->dst_int = TYPEOF(v) == INTSXP;
  job->dst = job->dst_int ? (void *) INTEGER(v) : (void *) REAL(v);
  job->src_type = tx;
  job->src = tx == REALSXP ? (const void *) REAL_RO(x)
           : tx == INTSXP ? (const void *) INTEGER_RO(x) : (const void *) LOGICAL_RO(x);
  return true;
}

// Elements lo ... hi-1 of the job.
static void refill_part(const refill_job &j, R_xlen_t lo, R_xlen_t hi) {
  const bool from_double = j.src_type == REALSXP;
  if (j.dst_int) {
    int *d = (int *) j.dst;
    if (from_double) recycle_part<int, double, double_to_int>(d, lo, hi, (const double *) j.src, j.ns);
    else recycle_part<int, int, same_int>(d, lo, hi, (const int *) j.src, j.ns);
  } else {
    double *d = (double *) j.dst;
    if (from_double) recycle_part<double, double, same_double>(d, lo, hi, (const double *) j.src, j.ns);
    else recycle_part<double, int, int_to_double>(d, lo, hi, (const int *) j.src, j.ns);
  }
}

void refill_jobs(const refill_job *jobs, int njobs, int threads) {
  R_xlen_t all = 0;
  for (int q = 0; q < njobs; q++) all += jobs[q].n;
  const int T = all >= FILL_TEAM ? kl_threads(threads) : 1;
  if (T <= 1) {
    for (int q = 0; q < njobs; q++) refill_part(jobs[q], 0, jobs[q].n);
    return;
  }
  // each thread its part of every vector, on 4096-byte boundaries, as
  // recycle() splits one
#ifdef _OPENMP
#pragma omp parallel num_threads(T)
#endif
  {
#ifdef _OPENMP
    const R_xlen_t tau = omp_get_thread_num(), nth = omp_get_num_threads();
#else
    const R_xlen_t tau = 0, nth = 1;
#endif
    for (int q = 0; q < njobs; q++) {
      const refill_job &j = jobs[q];
      R_xlen_t lo, hi;
      page_part(j.n, j.dst_int ? sizeof(int) : sizeof(double), tau, nth, &lo, &hi);
      if (lo < hi) refill_part(j, lo, hi);
    }
  }
}

// statusRows(): the statuses of n individuals after each of `steps` steps
// (a steps x n integer matrix), the steps being step0 + 1 ... step0 + steps
// of the run, from what the run ends with: the statuses S (0 switched) and
// the switch steps sw (the run's step at which each switched, NA where none
// did). The switch is one way: active until the step of its switch, then
// switched; without a switch step, as at the end throughout. The driver
// takes the first repetition's statuses so instead of recording them at
// every step, and the status of every repetition when it is asked for.
extern "C" SEXP statusRows(SEXP S, SEXP sw, SEXP steps_, SEXP step0_) {
  if (TYPEOF(S) != INTSXP || TYPEOF(sw) != INTSXP || XLENGTH(S) != XLENGTH(sw) ||
      XLENGTH(S) > INT_MAX)
    located_error("statusRows: 'S' and 'sw' must be integer vectors of one length");
  if (TYPEOF(steps_) != INTSXP || TYPEOF(step0_) != INTSXP || XLENGTH(steps_) != 1 ||
      XLENGTH(step0_) != 1 || INTEGER_RO(steps_)[0] == NA_INTEGER ||
      INTEGER_RO(steps_)[0] < 0 || INTEGER_RO(step0_)[0] == NA_INTEGER)
    located_error("statusRows: 'steps' and 'step0' must be counts");
  const int n = (int) XLENGTH(S), steps = INTEGER_RO(steps_)[0];
  const int step0 = INTEGER_RO(step0_)[0];
  SEXP out = PROTECT(Rf_allocMatrix(INTSXP, steps, n));
  int *o = INTEGER(out);
  const int *st = INTEGER_RO(S), *w = INTEGER_RO(sw);
  for (int i = 0; i < n; i++) {
    int *col = o + (ptrdiff_t) i * steps;
    // rows before `on` are active (row t holds the status after step
    // step0 + t + 1)
    long long on = w[i] == NA_INTEGER ? (st[i] != 0 ? steps : 0)
                                      : (long long) w[i] - step0 - 1;
    if (on < 0) on = 0;
    if (on > steps) on = steps;
    for (int t = 0; t < (int) on; t++) col[t] = 1;
    for (int t = (int) on; t < steps; t++) col[t] = 0;
  }
  UNPROTECT(1);
  return out;
}
