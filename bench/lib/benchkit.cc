// Benchmark-only entries: the kit's products on R matrices with a chosen
// CORES, OpenBLAS's dgemm reached by dlopen of its own library file (the
// package never links it), the dense influence alone, the memory triad and
// the rate of a register tile. Built by build_benchkit() in bench/common.R.
//
// The register tile below compares a rounded product and an add with FMA: no
// contraction of the one into the other.
#pragma GCC optimize("fp-contract=off")
#include <kleinkram.h>  // the kit's header, as morvelan installs it
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#ifdef _OPENMP
#include <omp.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

// In the options unit, outside the kit's header: looks up Corvenkit's
// services, "scalarX" among them.
void includeXport();

// In the step (model/dense.h): the dense influence of repetitions j0 ... j1-1
// for weight columns i0 ... i1-1, and the copy of level columns it may read.
void dense_influence(const double *U, const double *W, int m, int i0, int i1,
                     int j0, int j1, double *Nb, double *copy);
size_t dense_copy_doubles(int m, int nj);

static double bk_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec;
}

extern "C" {

// which: "matmult" A %*% B, "Xmatmulttransposed"/"matmulttransposed"
// crossprod(A, B), "matmult_2ndtransp" tcrossprod(A, B), "matmult_tt"
// t(A %*% B), "AtA" crossprod(A), "XCXt" A %*% B %*% t(A).
SEXP bk_prod(SEXP which, SEXP A, SEXP B, SEXP cores) {
  includeXport();
  CORES = Rf_asInteger(cores);
  const char *w = CHAR(STRING_ELT(which, 0));
  int ar = Rf_nrows(A), ac = Rf_ncols(A), br = Rf_nrows(B), bc = Rf_ncols(B);
  double *a = REAL(A), *b = REAL(B);
  SEXP C;
  if (!strcmp(w, "matmult")) {
    C = PROTECT(Rf_allocMatrix(REALSXP, ar, bc));
    matmult(a, b, REAL(C), ar, ac, bc);
  } else if (!strcmp(w, "Xmatmulttransposed") || !strcmp(w, "matmulttransposed")) {
    C = PROTECT(Rf_allocMatrix(REALSXP, ac, bc));
    (w[0] == 'X' ? Xmatmulttransposed : matmulttransposed)(a, b, REAL(C), ar, ac, bc);
  } else if (!strcmp(w, "matmult_2ndtransp")) {
    C = PROTECT(Rf_allocMatrix(REALSXP, ar, br));
    matmult_2ndtransp(a, b, REAL(C), ar, ac, br);
  } else if (!strcmp(w, "matmult_tt")) {
    C = PROTECT(Rf_allocMatrix(REALSXP, bc, ar));
    matmult_tt(a, b, REAL(C), ac, ar, bc);
  } else if (!strcmp(w, "AtA")) {
    C = PROTECT(Rf_allocMatrix(REALSXP, ac, ac));
    AtA(a, ar, ac, REAL(C));
  } else if (!strcmp(w, "XCXt")) {
    C = PROTECT(Rf_allocMatrix(REALSXP, ar, ar));
    XCXt(a, b, REAL(C), ar, ac);
  } else {
    Rf_error("unknown product '%s'", w);
  }
  UNPROTECT(1);
  return C;
}

typedef void (*dgemm_fct)(const char *, const char *, const int *, const int *,
                          const int *, const double *, const double *,
                          const int *, const double *, const int *,
                          const double *, double *, const int *, size_t, size_t);
typedef void (*setthreads_fct)(int);
static dgemm_fct ob_dgemm = NULL;
static setthreads_fct ob_threads = NULL;

// Loads OpenBLAS from `path` (its own symbols first); FALSE when absent,
// and where its symbols could not be kept apart from R's own BLAS: without
// RTLD_DEEPBIND (a glibc extension) its dgemm_ could bind to R's.
SEXP bk_openblas_load(SEXP path) {
  if (ob_dgemm != NULL) return Rf_ScalarLogical(TRUE);
#if defined(RTLD_DEEPBIND)
  void *h = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (h == NULL) return Rf_ScalarLogical(FALSE);
  ob_dgemm = (dgemm_fct) dlsym(h, "dgemm_");
  ob_threads = (setthreads_fct) dlsym(h, "openblas_set_num_threads");
  if (ob_dgemm == NULL || ob_threads == NULL) { ob_dgemm = NULL; return Rf_ScalarLogical(FALSE); }
  return Rf_ScalarLogical(TRUE);
#else
  (void) path;
  return Rf_ScalarLogical(FALSE);
#endif
}

// C = op(A) op(B) with OpenBLAS's dgemm on `threads` threads.
SEXP bk_openblas_dgemm(SEXP ta, SEXP tb, SEXP A, SEXP B, SEXP threads) {
  if (ob_dgemm == NULL) Rf_error("OpenBLAS is not loaded");
  // OpenBLAS's OpenMP build sets its thread count through
  // omp_set_num_threads(), which would then cap the kit's regions too: the
  // count is put back after the call (the runtime is morvelan's, found in
  // the process)
  typedef int (*get_fct)(void);
  typedef void (*set_fct)(int);
  void *gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD);
  get_fct omp_get = gomp != NULL ? (get_fct) dlsym(gomp, "omp_get_max_threads") : NULL;
  set_fct omp_set = gomp != NULL ? (set_fct) dlsym(gomp, "omp_set_num_threads") : NULL;
  const int before = omp_get != NULL ? omp_get() : 0;
  ob_threads(Rf_asInteger(threads));
  const char *sa = CHAR(STRING_ELT(ta, 0)), *sb = CHAR(STRING_ELT(tb, 0));
  int ar = Rf_nrows(A), ac = Rf_ncols(A), br = Rf_nrows(B), bc = Rf_ncols(B);
  int m = sa[0] == 'N' ? ar : ac, k = sa[0] == 'N' ? ac : ar;
  int n = sb[0] == 'N' ? bc : br;
  double one = 1.0, zero = 0.0;
  SEXP C = PROTECT(Rf_allocMatrix(REALSXP, m, n));
  ob_dgemm(sa, sb, &m, &n, &k, &one, REAL(A), &ar, REAL(B), &br, &zero, REAL(C), &m, 1, 1);
  if (omp_set != NULL && before > 0) omp_set(before);
  if (gomp != NULL) dlclose(gomp);  // the reference NOLOAD took
  UNPROTECT(1);
  return C;
}

// The dense step's influence alone, Nb = the fixed-order "scalarX" of every
// level column with every weight column, on the calling thread, as one
// thread of the step computes it (the level columns read from a copy that
// starts cache lines where the step makes one). Into Nb (m x k) in place.
SEXP bk_dense_influence(SEXP W, SEXP U, SEXP Nb) {
  includeXport();
  const int m = Rf_nrows(W), k = (int) (XLENGTH(U) / (m > 0 ? m : 1));
  const size_t nc = dense_copy_doubles(m, k);
  double *mem = nc > 0 ? (double *) malloc((nc + 8) * sizeof(double)) : NULL;
  if (nc > 0 && mem == NULL) Rf_error("out of memory");
  double *copy = mem != NULL ? (double *) (((uintptr_t) mem + 63) & ~(uintptr_t) 63) : NULL;
  dense_influence(REAL(U), REAL(W), m, 0, m, 0, k, REAL(Nb), copy);
  free(mem);
  return R_NilValue;
}

// The memory bandwidth of the machine: the STREAM triad a = b + s * c over
// three arrays of n doubles, on `threads` threads (each thread's block of
// all three touched first by that thread), the best of `reps` passes.
// Seconds of the best pass; 24 bytes per element is the traffic counted.
SEXP bk_triad(SEXP n_, SEXP threads_, SEXP reps_) {
  const ptrdiff_t n = (ptrdiff_t) Rf_asReal(n_);
  const int threads = Rf_asInteger(threads_), reps = Rf_asInteger(reps_);
  double *a = (double *) malloc(n * sizeof(double));
  double *b = (double *) malloc(n * sizeof(double));
  double *c = (double *) malloc(n * sizeof(double));
  if (a == NULL || b == NULL || c == NULL) {
    free(a); free(b); free(c);
    Rf_error("out of memory");
  }
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
  for (ptrdiff_t i = 0; i < n; i++) {
    a[i] = 0.0;
    b[i] = 1.0 + (double) (i % 7);
    c[i] = 0.5 * (double) (i % 5);
  }
  const double s = 1.5;
  double best = 1e30;
  for (int r = 0; r < reps; r++) {
    const double t0 = bk_seconds();
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
    for (ptrdiff_t i = 0; i < n; i++) a[i] = b[i] + s * c[i];
    const double el = bk_seconds() - t0;
    if (el < best) best = el;
  }
  // the values are used (else the passes could be dropped)
  const int ok = a[n - 1] == b[n - 1] + s * c[n - 1];
  free(a); free(b); free(c);
  (void) threads;
  return Rf_ScalarReal(ok ? best : NA_REAL);
}

}  // extern "C"

// The register tile of the batched "scalarX" on AVX-512 (8 y columns x 3 x
// columns of one lane group: 24 sums of 8 lanes, loads of 8 packed y and 3 x
// vectors per block of elements), its data in L1, with a rounded product
// and an add (FMA = 0) or with FMA (1). Products per second.
#if defined(__x86_64__) && defined(__GNUC__)
#define BK_UNROLL _Pragma("GCC unroll 8")
template <int FMA>
__attribute__((target("avx512f,fma"), noinline))
static void bk_tile(int T, const double *yp, const double *x, double *P) {
  __m512d acc[8][3];
  BK_UNROLL for (int y = 0; y < 8; y++)
    BK_UNROLL for (int c = 0; c < 3; c++) acc[y][c] = _mm512_load_pd(P + (c * 8 + y) * 8);
  for (int t = 0; t < T; t++) {
    __m512d xv[3];
    BK_UNROLL for (int c = 0; c < 3; c++) xv[c] = _mm512_loadu_pd(x + c * 16 * T + 16 * t);
    BK_UNROLL for (int y = 0; y < 8; y++) {
      __m512d yv = _mm512_load_pd(yp + (t * 8 + y) * 8);
      __asm__("" : "+v"(yv));  // one load, kept in a register for its 3 uses
      BK_UNROLL for (int c = 0; c < 3; c++)
        acc[y][c] = FMA ? _mm512_fmadd_pd(xv[c], yv, acc[y][c])
                        : _mm512_add_pd(acc[y][c], _mm512_mul_pd(xv[c], yv));
    }
  }
  BK_UNROLL for (int y = 0; y < 8; y++)
    BK_UNROLL for (int c = 0; c < 3; c++) _mm512_store_pd(P + (c * 8 + y) * 8, acc[y][c]);
}

template <int FMA>
static double bk_tile_rate(double *yp, double *x, double *P, int T) {
  const long calls = 20000;
  double best = 1e30;
  for (int r = 0; r < 5; r++) {
    const double t0 = bk_seconds();
    for (long i = 0; i < calls; i++) bk_tile<FMA>(T, yp, x, P);
    const double el = bk_seconds() - t0;
    if (el < best) best = el;
  }
  return 24.0 * 8 * T * calls / best;
}
#endif

extern "C" {

SEXP bk_tile_peak(void) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx512f") || !__builtin_cpu_supports("fma")) return R_NilValue;
  const int T = 32;  // a y panel of 16 KB, x 12 KB
  double *mem = (double *) malloc((8 * 8 * T + 3 * 16 * T + 24 * 8 + 8) * sizeof(double));
  if (mem == NULL) Rf_error("out of memory");
  double *yp = (double *) (((uintptr_t) mem + 63) & ~(uintptr_t) 63);
  double *x = yp + 8 * 8 * T, *P = x + 3 * 16 * T;
  for (int i = 0; i < 8 * 8 * T; i++) yp[i] = 1e-3 * (i % 7);
  for (int i = 0; i < 3 * 16 * T; i++) x[i] = 1e-3 * (i % 5);
  for (int i = 0; i < 24 * 8; i++) P[i] = 0.0;
  SEXP ans = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(ans)[0] = bk_tile_rate<0>(yp, x, P, T);
  REAL(ans)[1] = bk_tile_rate<1>(yp, x, P, T);
  free(mem);
  UNPROTECT(1);
  return ans;
#else
  return R_NilValue;
#endif
}

}
