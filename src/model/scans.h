// Scans of the checks, one pass each without a branch per element: row
// numbers in range, doubles without NA or NaN.
#ifndef MORVELAN_SCANS_H
#define MORVELAN_SCANS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

// Whether every row number r[0 ... len-1] lies in 0 ... m-1 (NA too lies
// outside). One pass, four at a time, without a branch per tie: a sparse
// form is checked at every call, and its ties are many. The caller looks
// for the first one outside only when there is one.
inline bool rows_in_range(const int *r, int64_t len, int m) {
  typedef unsigned v4u __attribute__((vector_size(16)));
  const unsigned um = (unsigned) m;
  const v4u lim = {um, um, um, um};
  v4u out = {0, 0, 0, 0};
  int64_t q = 0;
  for (; q + 4 <= len; q += 4) {
    v4u x;
    memcpy(&x, r + q, sizeof x);
    out |= (v4u) (x >= lim);  // a negative number is a large unsigned one
  }
  unsigned any = out[0] | out[1] | out[2] | out[3];
  for (; q < len; q++) any |= (unsigned) r[q] >= um;
  return any == 0;
}

// Whether x[0 ... n-1] holds an NA or NaN (FINITE: or an Inf or -Inf;
// x - x is NaN exactly for those). Four vectors of two lanes at a time
// (SSE2, which every x86-64 has; other processors get the same from their
// vector units): the loads are the bound, not the compares.
template <bool FINITE>
inline bool block_has(const double *x, ptrdiff_t n) {
  typedef double v2d __attribute__((vector_size(16)));
  typedef long long v2l __attribute__((vector_size(16)));
  v2l a = {0, 0}, b = {0, 0}, c = {0, 0}, d = {0, 0};
  ptrdiff_t i = 0;
  for (; i + 8 <= n; i += 8) {
    v2d p, q, r, s;
    memcpy(&p, x + i, sizeof p);
    memcpy(&q, x + i + 2, sizeof q);
    memcpy(&r, x + i + 4, sizeof r);
    memcpy(&s, x + i + 6, sizeof s);
    if (FINITE) { p -= p; q -= q; r -= r; s -= s; }
    a |= (v2l) (p != p);
    b |= (v2l) (q != q);
    c |= (v2l) (r != r);
    d |= (v2l) (s != s);
  }
  v2l any = a | b | c | d;
  bool found = any[0] != 0 || any[1] != 0;
  for (; i < n; i++) {
    const double v = FINITE ? x[i] - x[i] : x[i];
    found |= v != v;
  }
  return found;
}

inline bool block_has_nan(const double *x, ptrdiff_t n) { return block_has<false>(x, n); }
inline bool block_has_nonfinite(const double *x, ptrdiff_t n) { return block_has<true>(x, n); }

// The 1-based position of the first NA or NaN of x[0 ... n-1] (`finite`:
// or Inf, -Inf), 0 for none; a long x on `threads` threads (0: the default
// count). In nascan.cc.
double first_nonfinite(const double *x, ptrdiff_t n, int threads, bool finite);

// The threads a long scan of the checks takes for a run of `threads` (0:
// the default count); 1 without OpenMP. In nascan.cc.
int scan_threads(int threads);

// Whether the row numbers of all n columns of a table of index vectors
// (ties_table.h) lie in 0 ... m-1, rows_in_range() of each; `rows` of them
// in all. Many on `threads` threads (0: the default count), as
// first_nonfinite(). In nascan.cc.
struct ties_ref;
bool ties_rows_in_range(const ties_ref *ref, int n, int m, double rows, int threads);

#endif
