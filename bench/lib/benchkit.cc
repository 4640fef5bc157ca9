// Benchmark-only entries: the kit's products on R matrices with a chosen
// CORES, OpenBLAS's dgemm reached by dlopen of its own library file (the
// package never links it), and the step's switch of its waiting. Built by
// build_benchkit() in bench/common.R.
#include <kleinkram.h>  // the kit's header, as morvelan installs it
#include <string.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

// In the options unit, outside the kit's header: looks up Corvenkit's
// services, "scalarX" among them.
void includeXport();

// In the step (model/step/step.h): its region bodies wait in waits of their
// own (1) or in the runtime's barriers (0); -1 only asks.
int step_test_waiting(int own);

extern "C" {

SEXP bk_step_waiting(SEXP own) {
  return Rf_ScalarInteger(step_test_waiting(Rf_asInteger(own)));
}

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

}

