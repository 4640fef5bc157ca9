// Dense weight matrices from an n x n distance matrix, written in place into
// the caller's n x n W; the diagonal is left at 0 so that nobody influences
// itself. Both builders run on R's thread and start no threads.
//
// Every cell is read from D and written to W at the same position and in
// one go, so W may even be the very vector D.
#include "kleinkram/messages.h"
#include <R_ext/Random.h>
#include <math.h>
#include <stddef.h>

// Messages of the builders. Any argument that would be read or written
// outside its vector gets the same message, before anything is written.
#define MSG_GOLDENBERG "Illegal use of 'GoldenbergDistance'. See the manual."
#define MSG_VARDISTANCE "Illegal use of 'VarDistance'. See the manual."

// D and W double matrices of n rows and n columns; returns n.
static int distance_shapes(SEXP D, SEXP W, const char *msg) {
  if (TYPEOF(D) != REALSXP || TYPEOF(W) != REALSXP) located_error(msg);
  const int n = Rf_nrows(D);
  if (Rf_ncols(D) != n || Rf_ncols(W) != n || Rf_nrows(W) != n)
    located_error(msg);
  return n;
}

// A parameter whose first element is read unconditionally.
static void first_element(SEXP x, const char *msg) {
  if (TYPEOF(x) != REALSXP || XLENGTH(x) < 1) located_error(msg);
}

static void zero_diagonal(double *W, int n) {
  for (ptrdiff_t i = 0; i < n; i++) W[i + i * n] = 0.0;
}

extern "C" SEXP GoldenbergDistance(SEXP Par, SEXP D, SEXP W, SEXP Scale) {
  const int n = distance_shapes(D, W, MSG_GOLDENBERG);
  first_element(Par, MSG_GOLDENBERG);
  first_element(Scale, MSG_GOLDENBERG);

  const double *par = REAL_RO(Par);
  const double r = par[0];
  const bool two = XLENGTH(Par) >= 2;
  const double p = two ? par[1] : 0.0;
  const double w = 1.0 / REAL_RO(Scale)[0];
  const double *d = REAL_RO(D);
  double *out = REAL(W);

  // A NaN p takes the random path (and then never gives a negative tie).
  if (!two || p <= 0) {
    // Outside only when strictly farther than r: a NaN distance or radius is
    // inside.
    const ptrdiff_t cells = (ptrdiff_t) n * n;
#ifdef _OPENMP
#pragma omp simd
#endif
    for (ptrdiff_t c = 0; c < cells; c++) out[c] = r < d[c] ? 0.0 : w;
    zero_diagonal(out, n);
    return R_NilValue;
  }

  // One draw per off-diagonal cell within the radius, in storage order, so
  // that set.seed() reproduces the matrix and R's stream moves by exactly
  // that many numbers. Nothing between Get and Put can raise an error.
  const double negw = -w;
  GetRNGstate();
  for (ptrdiff_t j = 0; j < n; j++) {
    const double *dc = d + j * n;
    double *wc = out + j * n;
    for (ptrdiff_t i = 0; i < n; i++) {
      if (i == j || dc[i] > r) wc[i] = 0.0;
      else wc[i] = unif_rand() < p ? negw : w;
    }
  }
  PutRNGstate();
  return R_NilValue;
}

extern "C" SEXP VarDistance(SEXP Par, SEXP D, SEXP W) {
  const int n = distance_shapes(D, W, MSG_VARDISTANCE);
  first_element(Par, MSG_VARDISTANCE);

  const double lambda = REAL_RO(Par)[0];
  const double *d = REAL_RO(D);
  double *out = REAL(W);
  const ptrdiff_t cells = (ptrdiff_t) n * n;
  for (ptrdiff_t c = 0; c < cells; c++) out[c] = exp(-d[c] * lambda);
  zero_diagonal(out, n);
  return R_NilValue;
}
