// What an expert R user writes instead of the step: one OpenBLAS dgemm for
// all repetitions at once (Nb = W^T U), then one fused C loop for the level
// update, the status and the counts, threaded over the repetitions with
// OpenMP. OpenBLAS is reached by dlopen of its own library file (the package
// never links it; R's BLAS is untouched); its OpenMP build shares the
// OpenMP runtime with the fused loop, so their threads do not spin against
// each other. Built by bench/lib/expert.R, without FMA contraction (a fused
// multiply-add would round differently from the step's products and sums).
//
// For large sparse populations, ex_large_run(): the expert's whole run as a
// careful C programmer writes it for one population (see there).
#pragma GCC optimize("fp-contract=off")
#include <R.h>
#include <Rinternals.h>
#include <dlfcn.h>
#include <stdint.h>
#include <time.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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


}  // extern "C"

// ---- a large sparse population --------------------------------------------
//
// The levels of one individual's k repetitions side by side (row i of an
// m x k row-major array), two such arrays (before and after a step), the
// statuses laid out alike. Threads over static blocks of individuals: each
// reads every tie of its individuals once per step, for all k repetitions
// at once, and the update of the individual follows in the same pass. The
// ties in compressed columns (column i's row numbers and weights at
// p[i] ... p[i+1]-1, in the order they are summed). One anchor value, Ic per
// individual (shared by the repetitions).

template <int K>
static void large_steps(int m, int kk, const int *cp, const int *ri,
                        const double *w, const double *Ic, double anc,
                        double g, double thr, const double *ra,
                        const double *rb, const double *rc, int steps,
                        int threads, double *X0, double *X1, int *S,
                        int *cnt) {
  const int k = K > 0 ? K : kk;
  const double ra0 = ra[0], ra1 = ra[1], rb0 = rb[0], rb1 = rb[1],
               rc0 = rc[0], rc1 = rc[1];
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#endif
  {
    unsigned *my = (unsigned *) calloc((size_t) k, sizeof(unsigned));
    double acc[256];
    double *xo = X0, *xn = X1;
    for (int t = 0; t < steps; t++) {
      for (int j = 0; j < k; j++) my[j] = 0;
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
      for (int i = 0; i < m; i++) {
        for (int j = 0; j < k; j++) acc[j] = 0.0;
        for (int q = cp[i], e = cp[i + 1]; q < e; q++) {
          const double *x = xo + (ptrdiff_t) ri[q] * k;
          const double v = w[q];
#ifdef _OPENMP
#pragma omp simd
#endif
          for (int j = 0; j < k; j++) acc[j] += x[j] * v;
        }
        const double ic = Ic[i];
        const double *u0 = xo + (ptrdiff_t) i * k;
        double *u = xn + (ptrdiff_t) i * k;
        int *s = S + (ptrdiff_t) i * k;
#ifdef _OPENMP
#pragma omp simd
#endif
        for (int j = 0; j < k; j++) {
          double nu = acc[j];
          double z = nu + change(ic - nu, ra0, ra1);
          z = z * g;
          double u1 = u0[j] + change(z - u0[j], rb0, rb1);
          double u2 = anc + change(u1 - anc, rc0, rc1);
          u[j] = u2;
          int s0 = s[j];
          int s2 = (s0 != 0) & (thr > u2);
          s[j] = s2;
          my[j] += (unsigned) (s0 ^ s2);
        }
      }
      // the thread's partial counts (the loop's barrier has ended the step)
      for (int j = 0; j < k; j++)
        if (my[j]) __atomic_add_fetch(&cnt[t + (ptrdiff_t) j * steps], (int) my[j], __ATOMIC_RELAXED);
      double *tmp = xo; xo = xn; xn = tmp;
    }
    free(my);
  }
}

extern "C" {

// The whole run: steps of the k repetitions of U0 (m x k), from statuses 1;
// list(U (m x k), S (m x k), counts (steps x k), seconds of the steps alone,
// without laying the levels out and back).
SEXP ex_large_run(SEXP cp_, SEXP ri_, SEXP w_, SEXP U0_, SEXP Ic_, SEXP anc_,
                  SEXP G_, SEXP Thr_, SEXP Ra_, SEXP Rb_, SEXP Rc_,
                  SEXP steps_, SEXP threads_) {
  const int m = Rf_nrows(U0_), k = Rf_ncols(U0_);
  const int steps = Rf_asInteger(steps_), threads = Rf_asInteger(threads_);
  if (k > 256) Rf_error("at most 256 repetitions");
  const ptrdiff_t n = (ptrdiff_t) m * k;
  double *X0 = (double *) malloc(n * sizeof(double));
  double *X1 = (double *) malloc(n * sizeof(double));
  int *S = (int *) malloc(n * sizeof(int));
  if (!X0 || !X1 || !S) { free(X0); free(X1); free(S); Rf_error("out of memory"); }
  const double *U0 = REAL(U0_);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < k; j++) {
      X0[(ptrdiff_t) i * k + j] = U0[i + (ptrdiff_t) j * m];
      S[(ptrdiff_t) i * k + j] = 1;
    }
  SEXP res = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP cnt = SET_VECTOR_ELT(res, 2, Rf_allocMatrix(INTSXP, steps, k));
  memset(INTEGER(cnt), 0, (size_t) steps * k * sizeof(int));
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  if (k == 16)
    large_steps<16>(m, k, INTEGER(cp_), INTEGER(ri_), REAL(w_), REAL(Ic_),
                    Rf_asReal(anc_), Rf_asReal(G_), Rf_asReal(Thr_), REAL(Ra_),
                    REAL(Rb_), REAL(Rc_), steps, threads, X0, X1, S, INTEGER(cnt));
  else
    large_steps<0>(m, k, INTEGER(cp_), INTEGER(ri_), REAL(w_), REAL(Ic_),
                   Rf_asReal(anc_), Rf_asReal(G_), Rf_asReal(Thr_), REAL(Ra_),
                   REAL(Rb_), REAL(Rc_), steps, threads, X0, X1, S, INTEGER(cnt));
  clock_gettime(CLOCK_MONOTONIC, &b);
  const double *X = steps % 2 ? X1 : X0;
  SEXP U = SET_VECTOR_ELT(res, 0, Rf_allocMatrix(REALSXP, m, k));
  SEXP St = SET_VECTOR_ELT(res, 1, Rf_allocMatrix(INTSXP, m, k));
  for (int i = 0; i < m; i++)
    for (int j = 0; j < k; j++) {
      REAL(U)[i + (ptrdiff_t) j * m] = X[(ptrdiff_t) i * k + j];
      INTEGER(St)[i + (ptrdiff_t) j * m] = S[(ptrdiff_t) i * k + j];
    }
  SET_VECTOR_ELT(res, 3, Rf_ScalarReal((double) (b.tv_sec - a.tv_sec) +
                                       1e-9 * (double) (b.tv_nsec - a.tv_nsec)));
  free(X0); free(X1); free(S);
  UNPROTECT(1);
  return res;
}


}
