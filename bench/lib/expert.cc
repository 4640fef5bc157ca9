// What an expert R user writes instead of the step: one OpenBLAS dgemm for
// all repetitions at once (Nb = W^T U), then one fused C loop for the level
// update, the status and the counts, threaded over the repetitions with
// OpenMP. OpenBLAS is reached by dlopen of its own library file (the package
// never links it; R's BLAS is untouched); its OpenMP build shares the
// OpenMP runtime with the fused loop, so their threads do not spin against
// each other. Built by bench/lib/expert.R.
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>
#include <stdint.h>
#include <time.h>
#ifdef _OPENMP
#include <omp.h>
#endif

typedef void (*dgemm_fct)(const char *, const char *, const int *, const int *,
                          const int *, const double *, const double *,
                          const int *, const double *, const int *,
                          const double *, double *, const int *, size_t, size_t);
typedef void (*setthreads_fct)(int);
typedef char *(*config_fct)(void);
static dgemm_fct ex_dgemm_ = NULL;
static setthreads_fct ex_threads_ = NULL;
static config_fct ex_config_ = NULL;

static inline double change(double diff, double r_pos, double r_other) {
  double rho = diff > 0 ? r_pos : r_other;
  double c = diff * rho;
  return rho == 0 ? 0.0 : c;
}

extern "C" {

// Seconds on the monotonic clock (system.time() counts whole milliseconds).
SEXP ex_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Rf_ScalarReal((double) ts.tv_sec + 1e-9 * (double) ts.tv_nsec);
}

// Loads OpenBLAS from `path`; its configuration string, or NULL when absent.
SEXP ex_openblas_load(SEXP path) {
  if (ex_dgemm_ == NULL) {
    void *h = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) return R_NilValue;
    ex_dgemm_ = (dgemm_fct) dlsym(h, "dgemm_");
    ex_threads_ = (setthreads_fct) dlsym(h, "openblas_set_num_threads");
    ex_config_ = (config_fct) dlsym(h, "openblas_get_config");
    if (ex_dgemm_ == NULL || ex_threads_ == NULL) {
      ex_dgemm_ = NULL;
      return R_NilValue;
    }
  }
  return Rf_mkString(ex_config_ != NULL ? ex_config_() : "OpenBLAS");
}

// Nb = W^T U (m x k) with dgemm on `threads` threads.
SEXP ex_dgemm(SEXP W, SEXP U, SEXP Nb, SEXP threads) {
  if (ex_dgemm_ == NULL) Rf_error("OpenBLAS is not loaded");
  int m = Rf_nrows(W), k = (int) (XLENGTH(U) / (m > 0 ? m : 1));
  double one = 1.0, zero = 0.0;
  // OpenBLAS's OpenMP build sets the thread count through
  // omp_set_num_threads(), which would then cap every region of the process
  // (morvelan's steps among them): the count is put back after the call
#ifdef _OPENMP
  const int before = omp_get_max_threads();
#endif
  ex_threads_(Rf_asInteger(threads));
  ex_dgemm_("T", "N", &m, &k, &m, &one, REAL(W), &m, REAL(U), &m, &zero,
            REAL(Nb), &m, 1, 1);
#ifdef _OPENMP
  omp_set_num_threads(before);
#endif
  return R_NilValue;
}

// The step's update from a given Nb (m x k), in place: U, V, S, row t of
// Cnt and Tot, with the step's rules; one pass, threads over repetitions.
SEXP ex_update(SEXP Nb_, SEXP U_, SEXP Ic_, SEXP V_, SEXP S_, SEXP Anc_,
               SEXP t_, SEXP G_, SEXP Thr_, SEXP Ra_, SEXP Rb_, SEXP Rc_,
               SEXP Cnt_, SEXP Tot_, SEXP threads_) {
  const int m = Rf_nrows(S_), k = Rf_ncols(S_), t = Rf_asInteger(t_);
  const int Nt = Rf_nrows(Cnt_), threads = Rf_asInteger(threads_);
  const ptrdiff_t n = (ptrdiff_t) m * k;
  const double *Nb = REAL(Nb_), *Ic = REAL(Ic_), *anc = REAL(Anc_) + (t - 1) * n;
  double *U = REAL(U_), *V = REAL(V_);
  int *S = INTEGER(S_), *Cnt = INTEGER(Cnt_), *Tot = INTEGER(Tot_);
  const double g = REAL(G_)[0], thr = REAL(Thr_)[0];
  const double ra0 = REAL(Ra_)[0], ra1 = REAL(Ra_)[1], rb0 = REAL(Rb_)[0],
               rb1 = REAL(Rb_)[1], rc0 = REAL(Rc_)[0], rc1 = REAL(Rc_)[1];
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(static)
#endif
  for (int j = 0; j < k; j++) {
    unsigned count = 0;
    const ptrdiff_t o = (ptrdiff_t) j * m;
#ifdef _OPENMP
#pragma omp simd reduction(+ : count)
#endif
    for (int i = 0; i < m; i++) {
      double nu = Nb[o + i], u = U[o + i], alpha = anc[o + i];
      double z = nu + change(Ic[o + i] - nu, ra0, ra1);
      z = z * g;
      V[o + i] = z;
      double u1 = u + change(z - u, rb0, rb1);
      double u2 = alpha + change(u1 - alpha, rc0, rc1);
      U[o + i] = u2;
      int s = S[o + i];
      int s2 = (s != 0) & (thr > u2);
      S[o + i] = s2;
      count += (unsigned) (s ^ s2);
    }
    Cnt[t + (ptrdiff_t) j * Nt] = (int) count;
    Tot[j] = (int) ((unsigned) Tot[j] + count);
  }
  (void) threads;
  return R_NilValue;
}

}
