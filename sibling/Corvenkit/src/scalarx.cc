// The scalar product behind "scalarX".
//
// Contract: the result is the same bit pattern on every call, on every thread
// and whichever SIMD kernel was picked at load. So the summation order is
// fixed independently of the vector width:
//   * 16 partial sums; lane l collects x[i]*y[i] for the i = l (mod 16) of
//     the leading 16*floor(n/16) elements, in ascending i;
//   * the remaining n mod 16 products are summed in ascending i from 0.0;
//   * the lanes are combined pairwise, ((s0+s1)+(s2+s3))+..., and the tail
//     added last.
// Every product is rounded before it is added: no FMA, no reassociation.
#include "corvenkit.h"

#include "ck_simd.h"

namespace {

const int LANES = 16;

inline double tail_sum(const double *x, const double *y, int from, int n) {
  double t = 0.0;
  for (int i = from; i < n; i++) {
    double p = x[i] * y[i];
    t += p;
  }
  return t;
}

double scalar_generic(const double *x, const double *y, int n) {
  double s[LANES] = {0};
  int nb = n - n % LANES;
  for (int i = 0; i < nb; i += LANES)
    for (int l = 0; l < LANES; l++) {
      double p = x[i + l] * y[i + l];
      s[l] += p;
    }
  return ck_combine_lanes(s, tail_sum(x, y, nb, n));
}

#ifdef CK_X86
// SSE2 is part of x86-64, so this one needs no check.
double scalar_sse2(const double *x, const double *y, int n) {
  __m128d a[8];
  for (int q = 0; q < 8; q++) a[q] = _mm_setzero_pd();
  int nb = n - n % LANES;
  for (int i = 0; i < nb; i += LANES)
    for (int q = 0; q < 8; q++)
      a[q] = _mm_add_pd(a[q], _mm_mul_pd(_mm_loadu_pd(x + i + 2 * q),
                                         _mm_loadu_pd(y + i + 2 * q)));
  double s[LANES];
  for (int q = 0; q < 8; q++) _mm_storeu_pd(s + 2 * q, a[q]);
  return ck_combine_lanes(s, tail_sum(x, y, nb, n));
}

// AVX2 without FMA on purpose: the product is rounded before the add.
__attribute__((target("avx2")))
double scalar_avx2(const double *x, const double *y, int n) {
  __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
  int nb = n - n % LANES;
  for (int i = 0; i < nb; i += LANES) {
    a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i)));
    a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(x + i + 4), _mm256_loadu_pd(y + i + 4)));
    a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(x + i + 8), _mm256_loadu_pd(y + i + 8)));
    a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(x + i + 12), _mm256_loadu_pd(y + i + 12)));
  }
  double s[LANES];
  _mm256_storeu_pd(s, a0);
  _mm256_storeu_pd(s + 4, a1);
  _mm256_storeu_pd(s + 8, a2);
  _mm256_storeu_pd(s + 12, a3);
  return ck_combine_lanes(s, tail_sum(x, y, nb, n));
}
#endif

typedef double (*kernel_fct)(const double *, const double *, int);
kernel_fct kernel = scalar_generic;

}  // namespace

void scalarX_init(void) {
#ifdef CK_X86
  kernel = scalar_sse2;
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) kernel = scalar_avx2;
#endif
}

// `mode` selects the algorithm in the full framework; this one has a single
// order and accepts any mode.
double scalarX(double *x, double *y, int n, int mode) {
  (void) mode;
  if (n <= 0) return 0.0;
  return kernel(x, y, n);
}

// Lets the tests compare the kernels with each other.
extern "C" SEXP CK_scalarX_kernels(SEXP X, SEXP Y) {
  int n = Rf_length(X);
  if (TYPEOF(X) != REALSXP || TYPEOF(Y) != REALSXP || Rf_length(Y) != n)
    Rf_error("'x' and 'y' must be real vectors of the same length");
  SEXP ans = PROTECT(Rf_allocVector(REALSXP, 3));
  double *a = REAL(ans);
  a[0] = scalar_generic(REAL_RO(X), REAL_RO(Y), n);
  a[1] = a[2] = a[0];
#ifdef CK_X86
  a[1] = scalar_sse2(REAL_RO(X), REAL_RO(Y), n);
  if (__builtin_cpu_supports("avx2")) a[2] = scalar_avx2(REAL_RO(X), REAL_RO(Y), n);
#endif
  UNPROTECT(1);
  return ans;
}
