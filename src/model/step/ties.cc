// The influence of sparse weights: the ties read in place, or the levels of
// several repetitions laid side by side (moved there and back by AVX-512
// transposes where the processor has them), so that each tie multiplies a
// vector.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"
#include "model/step/ties.h"
#if defined(STEP_X86)
#include <immintrin.h>
#endif

namespace __attribute__((visibility("hidden"))) step {

// Repetition j, its ties read in place.
void ties_in_place(const step_data &d, int j) {
  const int m = d.m;
  const double *U = d.U + (ptrdiff_t) j * m;
  double *Nb = d.Nb + (ptrdiff_t) j * m;
  for (int i = 0; i < m; i++) {
    double s;
    column_sum<double, 1>(U, d.cols[i], &s);
    Nb[i] = s;
  }
}

// Two columns at once up to the shorter one's end, then the rest of each:
// two independent chains of additions instead of one waiting on the other.
template <class V, int NV>
inline __attribute__((always_inline)) void column_pair(const double *X,
                                                       const tie_column &a,
                                                       const tie_column &b,
                                                       V *A, V *B) {
  const int LANES = (int) (sizeof(V) / sizeof(double)) * NV;
  _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) {
    A[v] = V{};
    B[v] = V{};
  }
  const int *ra = a.idx, *rb = b.idx;
  const double *wa = a.w, *wb = b.w;
  const int n = a.len < b.len ? a.len : b.len;
  for (int q = 0; q < n; q++) {
    tie_add<V, NV>(X, LANES, ra[q], wa[q], A);
    tie_add<V, NV>(X, LANES, rb[q], wb[q], B);
  }
  column_ties<V, NV>(X, a, n, A);
  column_ties<V, NV>(X, b, n, B);
}

#if defined(STEP_X86)
// The masked forms with every lane kept are the plain instructions; g++ 12's
// plain forms start from an undefined vector that -Wuninitialized reports.
#define ALL8 ((__mmask8) 0xff)

// The 8 x 8 block at in (rows `is` doubles apart) transposed to out (rows
// `os` apart): three rounds of shuffles, no arithmetic. Rows from nin on of
// the block are not read and count as 0; rows from nout on of the result
// are not written.
__attribute__((target("avx512f"), noinline)) void
transpose8(const double *in, ptrdiff_t is, double *out, ptrdiff_t os,
           int nin = 8, int nout = 8) {
  const __m512d z = _mm512_setzero_pd();
  __m512d a0 = nin > 0 ? _mm512_loadu_pd(in) : z;
  __m512d a1 = nin > 1 ? _mm512_loadu_pd(in + is) : z;
  __m512d a2 = nin > 2 ? _mm512_loadu_pd(in + 2 * is) : z;
  __m512d a3 = nin > 3 ? _mm512_loadu_pd(in + 3 * is) : z;
  __m512d a4 = nin > 4 ? _mm512_loadu_pd(in + 4 * is) : z;
  __m512d a5 = nin > 5 ? _mm512_loadu_pd(in + 5 * is) : z;
  __m512d a6 = nin > 6 ? _mm512_loadu_pd(in + 6 * is) : z;
  __m512d a7 = nin > 7 ? _mm512_loadu_pd(in + 7 * is) : z;
  __m512d t0 = _mm512_maskz_unpacklo_pd(ALL8, a0, a1), t1 = _mm512_maskz_unpackhi_pd(ALL8, a0, a1);
  __m512d t2 = _mm512_maskz_unpacklo_pd(ALL8, a2, a3), t3 = _mm512_maskz_unpackhi_pd(ALL8, a2, a3);
  __m512d t4 = _mm512_maskz_unpacklo_pd(ALL8, a4, a5), t5 = _mm512_maskz_unpackhi_pd(ALL8, a4, a5);
  __m512d t6 = _mm512_maskz_unpacklo_pd(ALL8, a6, a7), t7 = _mm512_maskz_unpackhi_pd(ALL8, a6, a7);
  __m512d s0 = _mm512_maskz_shuffle_f64x2(ALL8, t0, t2, 0x88), s1 = _mm512_maskz_shuffle_f64x2(ALL8, t0, t2, 0xdd);
  __m512d s2 = _mm512_maskz_shuffle_f64x2(ALL8, t1, t3, 0x88), s3 = _mm512_maskz_shuffle_f64x2(ALL8, t1, t3, 0xdd);
  __m512d s4 = _mm512_maskz_shuffle_f64x2(ALL8, t4, t6, 0x88), s5 = _mm512_maskz_shuffle_f64x2(ALL8, t4, t6, 0xdd);
  __m512d s6 = _mm512_maskz_shuffle_f64x2(ALL8, t5, t7, 0x88), s7 = _mm512_maskz_shuffle_f64x2(ALL8, t5, t7, 0xdd);
  _mm512_storeu_pd(out, _mm512_maskz_shuffle_f64x2(ALL8, s0, s4, 0x88));
  if (nout > 1) _mm512_storeu_pd(out + os, _mm512_maskz_shuffle_f64x2(ALL8, s2, s6, 0x88));
  if (nout > 2) _mm512_storeu_pd(out + 2 * os, _mm512_maskz_shuffle_f64x2(ALL8, s1, s5, 0x88));
  if (nout > 3) _mm512_storeu_pd(out + 3 * os, _mm512_maskz_shuffle_f64x2(ALL8, s3, s7, 0x88));
  if (nout > 4) _mm512_storeu_pd(out + 4 * os, _mm512_maskz_shuffle_f64x2(ALL8, s0, s4, 0xdd));
  if (nout > 5) _mm512_storeu_pd(out + 5 * os, _mm512_maskz_shuffle_f64x2(ALL8, s2, s6, 0xdd));
  if (nout > 6) _mm512_storeu_pd(out + 6 * os, _mm512_maskz_shuffle_f64x2(ALL8, s1, s5, 0xdd));
  if (nout > 7) _mm512_storeu_pd(out + 7 * os, _mm512_maskz_shuffle_f64x2(ALL8, s3, s7, 0xdd));
}
#endif

// Rows r0 ... r0+7 of the c levels at U (column l at U + l*m) into rows of
// X, lanes from c on 0; or back: the 8 x LANES values at T into Nb. With
// T8, each block of 8 lanes, the last one perhaps in part, moves by
// transpose8().
template <int LANES, bool T8>
inline __attribute__((always_inline)) void rows_in(const double *U, int m,
                                                   int c, int r0, int nr,
                                                   double *X) {
  int b = 0;
#if defined(STEP_X86)
  if constexpr (T8) if (nr == 8)
    for (; b < c; b += 8)
      transpose8(U + (ptrdiff_t) b * m + r0, m, X + (ptrdiff_t) r0 * LANES + b, LANES,
                 c - b < 8 ? c - b : 8);
#endif
  for (int r = r0; r < r0 + nr; r++) {
    double *x = X + (ptrdiff_t) r * LANES;
    for (int l = b; l < c; l++) x[l] = U[(ptrdiff_t) l * m + r];
    for (int l = c > b ? c : b; l < LANES; l++) x[l] = 0.0;
  }
}

template <int LANES, bool T8>
inline __attribute__((always_inline)) void rows_out(const double *T, int m,
                                                    int c, int i0, int ni,
                                                    double *Nb) {
  int b = 0;
#if defined(STEP_X86)
  if constexpr (T8) if (ni == 8)
    for (; b < c; b += 8)
      transpose8(T + b, LANES, Nb + (ptrdiff_t) b * m + i0, m, 8, c - b < 8 ? c - b : 8);
#endif
  for (int i = 0; i < ni; i++)
    for (int l = b; l < c; l++) Nb[(ptrdiff_t) l * m + i0 + i] = T[i * LANES + l];
}

// Repetitions j0 ... j0+c-1 at once: their levels laid side by side in X
// (row r of lane l at X[r*LANES + l], unused lanes 0), so that each tie
// multiplies NV vectors of V. Each lane sums exactly as ties_in_place().
// Columns go in groups of 8, whose sums wait in a small tile until they are
// written out together.
template <class V, int NV, bool T8>
inline __attribute__((always_inline)) void ties_lanes(const step_data &d,
                                                      int j0, int c,
                                                      double *X) {
  const int VL = (int) (sizeof(V) / sizeof(double));
  const int LANES = VL * NV;
  const int m = d.m;
  const double *U = d.U + (ptrdiff_t) j0 * m;
  for (int r = 0; r < m; r += 8)
    rows_in<LANES, T8>(U, m, c, r, m - r < 8 ? m - r : 8, X);
  double *Nb = d.Nb + (ptrdiff_t) j0 * m;
  double tile[8 * LANES] __attribute__((aligned(64)));
  // (ties that the caches hold from step to step need no fetching)
  const bool fetch = d.ties > FETCH_TIES;
  for (int i0 = 0; i0 < m; i0 += 8) {
    const int ni = m - i0 < 8 ? m - i0 : 8;
    // the ties of the next 8 columns
    for (int p = i0 + 8; fetch && p < i0 + 16 && p < m; p++) fetch_column(d.cols[p]);
    int i = 0;
    // in pairs while both columns' sums fit the registers (16 of them
    // without AVX-512); more vectors per tie are chains enough
    if constexpr (NV <= 4)
      for (; i + 2 <= ni; i += 2) {
        V A[NV], B[NV];
        column_pair<V, NV>(X, d.cols[i0 + i], d.cols[i0 + i + 1], A, B);
        memcpy(tile + i * LANES, A, sizeof A);
        memcpy(tile + (i + 1) * LANES, B, sizeof B);
      }
    for (; i < ni; i++) {
      V A[NV];
      column_sum<V, NV>(X, d.cols[i0 + i], A);
      memcpy(tile + i * LANES, A, sizeof A);
    }
    rows_out<LANES, T8>(tile, m, c, i0, ni, Nb);
  }
}

#define LANES_SET(suffix, attr, T8, V2, V4, V8, N8, V16, N16)                  \
  attr void lanes2_##suffix(const step_data &d, int j0, int c, double *X) {   \
    ties_lanes<V2, 1, false>(d, j0, c, X);                                    \
  }                                                                           \
  attr void lanes4_##suffix(const step_data &d, int j0, int c, double *X) {   \
    ties_lanes<V4, 4 / (int) (sizeof(V4) / 8), false>(d, j0, c, X);           \
  }                                                                           \
  attr void lanes8_##suffix(const step_data &d, int j0, int c, double *X) {   \
    ties_lanes<V8, N8, T8>(d, j0, c, X);                                      \
  }                                                                           \
  attr void lanes16_##suffix(const step_data &d, int j0, int c, double *X) {  \
    ties_lanes<V16, N16, T8>(d, j0, c, X);                                    \
  }

LANES_SET(base, , false, v2d, v2d, v2d, 4, v2d, 8)
#if defined(STEP_X86)
LANES_SET(avx2, STEP_AVX2, false, v2d, v4d, v4d, 2, v4d, 4)
LANES_SET(avx512, STEP_AVX512, true, v2d, v4d, v8d, 1, v8d, 2)
#endif

}  // namespace step
