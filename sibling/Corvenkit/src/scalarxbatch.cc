// The batched scalar product behind "scalarXbatch": many "scalarX" values at
// once, each bit for bit the value "scalarX" returns for its pair.
//
// Lane l of a "scalarX" product only ever sees the elements i = l (mod 16)
// of the leading 16*floor(n/16), in ascending i. So within a group of 8
// lanes the product is an ordinary 8-wide elementwise accumulation, and a
// register tile of (YW y columns) x (XW x columns) pairs keeps YW*XW
// accumulators of one lane group and uses every loaded vector XW (or YW)
// times. As in the kit's matrix products the work is blocked for the
// caches: a panel of YW y columns is packed ([group][t][column][8 lanes], t
// counting blocks of 16 elements), and one lane group of it stays in L1 while
// the x columns, read in place, stream past it from L2; the summed index is
// cut into blocks whose lane sums wait in a scratch buffer (a stored double
// reloads unchanged).
// At the end the lanes of every pair are combined pairwise and the tail,
// summed in ascending order from 0.0, is added last, exactly as "scalarX"
// does. Every product is x*y, rounded before it is added: no FMA, no
// reassociation. Each y value is packed once per call (per 4096 x columns),
// on the way: the first tile that uses a y panel reads it in place and
// stores it packed for the others (no pass of its own over the y values).
// The lane sums of the tile that comes next are fetched into L1 while a tile
// computes: a tile's 24 sums of 8 lanes, reloaded from L2 at every summed
// block, otherwise hold up its first steps.
#include "corvenkit.h"
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ck_simd.h"

// A hint only: a prefetch never faults, so the address (formed as an
// integer) may lie past the end of an array.
#if defined(__GNUC__)
#define CK_PREFETCH(addr) __builtin_prefetch((const void *) (addr), 0, 2)
// into L1, for writing
#define CK_PREFETCH_L1(addr) __builtin_prefetch((const void *) (addr), 1, 3)
#else
#define CK_PREFETCH(addr) ((void) 0)
#define CK_PREFETCH_L1(addr) ((void) 0)
#endif

namespace {

// A summed block's half panel (one lane group, 8 y columns: 16 KB) stays in
// L1 while an x tile's half (6 KB) and its lane sums pass by. With many y
// columns the blocks are longer, up to 1024 elements (a half panel of 32
// KB): their lane sums are then stored and reloaded less often, which costs
// more than the panels' partly leaving L1; but the x columns' rows of one
// block stay in L2 next to the lane sums, at most X_BLOCK bytes of them
// (measured on a Zen 5 core, one thread, 1 KB lanes sums per x column:
// 2000 x 256 x 2000 in 21.8 against 24.8 ms with blocks of 2048, 5000 x 64
// x 5000 in 37.5-38 against 51.5 ms; with few y columns, blocks of 512 are
// 5 % faster).
const int KT_MAX = 32;   // blocks of 16 elements per summed block (kc = 512)
const int KT_WIDE = 64;        // the same with more than KT_WIDE_FROM y columns
const int KT_WIDE_FROM = 64;
const double X_BLOCK = 4e5;    // bytes of x rows of a summed block (L2)
const size_t P_MAX = 1 << 16;  // doubles of lane sums held (512 KB, L2)
const int NX_MAX = 4096;       // x columns per call of batch_run
const int XC_MAX = 64;         // x columns per chunk (their rows of a block: L2)
const int XC_MANY = 32;        // the same where the x columns are large
const double X_LARGE = 3e6;    // bytes of x columns that count as large
const size_t Y_MAX = 1 << 20;  // doubles of y panels kept (8 MB)
// Kept y panels: where a chunk's x columns over all n elements take no more
// than this (L2), each y tile runs all its summed blocks in turn, so that
// only its own lane sums wait between them, and the blocks of y columns are
// twice as wide (the x columns read half as often): 2-3 % off 2000 x 256
// (2000 elements) on one Zen 5 core
const double X_ROWS_ALL = 6e5;

// One register tile, lane group G (lanes 8G ... 8G+7) only. T blocks of 16
// elements; yp: the tile's packed y panel ([G][t][YW][8]); xc[c]: x column c
// at the block's first element, read in place; P: the tile's lane sums
// ([G][c][YW][8]), loaded unless init.
// pn: the lane sums the next tile loads (its P), fetched into L1 meanwhile,
// or null.
typedef void (*tile_fct)(int T, const double *yp, const double *const *xc,
                         double *P, int init, int G, const double *pn);
// The same tile for the first use of a y panel: yc[w], y column w at the
// block's first element, read in place, and yp (the panel) written with
// those values on the way, packed as tile_fct reads them.
typedef void (*first_fct)(int T, const double *const *yc, double *yp,
                          const double *const *xc, double *P, int init, int G,
                          const double *pn);
// The values of one tile: lanes combined, tail added. yt: the y tail
// ([i][YW], nt rows); xt[c]: x column c at its tail; r: the tile's first
// result, ldr apart per x column; nxv, nyv: the pairs that are the caller's.
typedef void (*finish_fct)(const double *P, const double *yt, int nt,
                           const double *const *xt, double *r, ptrdiff_t ldr,
                           int nxv, int nyv);

struct batch_kernel {
  int yw, xw;
  tile_fct tile;
  first_fct first;  // null: panels packed by pack_panel() before their use
  finish_fct finish;
};

// ---- portable ----------------------------------------------------------

// Plain loops, 8 lanes side by side in a local array, that a compiler may
// vectorise without changing any order.
template <int YW, int XW>
void tile_portable(int T, const double *yp, const double *const *xc,
                   double *P, int init, int G, const double *pn) {
  (void) pn;
  for (int c = 0; c < XW; c++)
    for (int y = 0; y < YW; y++) {
      double *p = P + ((G * XW + c) * YW + y) * 8, acc[8];
      for (int v = 0; v < 8; v++) acc[v] = init ? 0.0 : p[v];
      const double *xv = xc[c] + 8 * G;
      const double *yv = yp + (ptrdiff_t) G * T * YW * 8 + y * 8;
      for (int t = 0; t < T; t++, xv += 16, yv += YW * 8)
        for (int v = 0; v < 8; v++) {
          double q = xv[v] * yv[v];
          acc[v] += q;
        }
      for (int v = 0; v < 8; v++) p[v] = acc[v];
    }
}

template <int YW, int XW>
void finish_portable(const double *P, const double *yt, int nt,
                     const double *const *xt, double *r, ptrdiff_t ldr,
                     int nxv, int nyv) {
  for (int c = 0; c < nxv; c++)
    for (int y = 0; y < nyv; y++) {
      double s[16];
      for (int l = 0; l < 16; l++) s[l] = P[((l / 8 * XW + c) * YW + y) * 8 + l % 8];
      double tail = 0.0;
      for (int i = 0; i < nt; i++) {
        double q = xt[c][i] * yt[i * YW + y];
        tail += q;
      }
      r[y + c * ldr] = ck_combine_lanes(s, tail);
    }
}

#ifdef CK_X86
#define CK_UNROLL _Pragma("GCC unroll 8")
// Keeps a loaded vector in a register for all its products: left alone, GCC
// folds the load into every multiplication that uses it, and the loads then
// crowd the load ports.
#define CK_IN_REGISTER(v) __asm__("" : "+v"(v))

// One tile kernel per vector width: W lanes of one pair per register, the
// 8 lanes of group G in 8/W passes; acc[y][c] += x[c] * y for every t. ZERO, LOAD,
// LOADU, STORE, MUL and ADD are the width's intrinsics. PACK: the y vectors
// come from the columns yc in place and are stored into the panel yp (whose
// pointer is then not const) as they pass. Over its first XW*YW steps the
// first pass fetches the lane sums at pn (XW*YW cache lines: those of one
// group of a tile) into L1, where pn is not null.
#define CK_TILE_STEP(VEC, LOAD, LOADU, STORE, MUL, ADD, PACK)                 \
  {                                                                           \
    VEC xv[XW];                                                               \
    CK_UNROLL for (int c = 0; c < XW; c++) xv[c] = LOADU(xg[c] + 16 * t);     \
    CK_UNROLL for (int y = 0; y < YW; y++) {                                  \
      VEC yv = PACK ? LOADU(ys[y] + 16 * t) : LOAD(yg + y * 8);               \
      CK_IN_REGISTER(yv);                                                     \
      if (PACK) STORE((double *) yg + y * 8, yv);                             \
      CK_UNROLL for (int c = 0; c < XW; c++)                                  \
        acc[y][c] = ADD(acc[y][c], MUL(xv[c], yv));                           \
    }                                                                         \
  }
#define CK_TILE_BODY(VEC, W, ZERO, LOAD, LOADU, STORE, MUL, ADD, PACK)        \
  for (int o = 0; o < 8; o += (W)) {                                          \
    VEC acc[YW][XW];                                                          \
    CK_UNROLL for (int y = 0; y < YW; y++)                                    \
      CK_UNROLL for (int c = 0; c < XW; c++)                                  \
        acc[y][c] = init ? ZERO() : LOAD(P + ((G * XW + c) * YW + y) * 8 + o); \
    const double *yg = yp + (ptrdiff_t) G * T * YW * 8 + o;                   \
    const double *xg[XW], *ys[YW];                                            \
    CK_UNROLL for (int c = 0; c < XW; c++) xg[c] = xc[c] + 8 * G + o;         \
    CK_UNROLL for (int y = 0; y < YW; y++)                                    \
      ys[y] = PACK ? yc[y] + 8 * G + o : NULL;                                \
    int t = 0;                                                                \
    if (pn != NULL && o == 0) {                                               \
      for (const int tp = T < XW * YW ? T : XW * YW; t < tp; t++, yg += YW * 8) { \
        CK_PREFETCH_L1(pn + 8 * t);                                           \
        CK_TILE_STEP(VEC, LOAD, LOADU, STORE, MUL, ADD, PACK)                 \
      }                                                                       \
    }                                                                         \
    for (; t < T; t++, yg += YW * 8)                                          \
      CK_TILE_STEP(VEC, LOAD, LOADU, STORE, MUL, ADD, PACK)                   \
    CK_UNROLL for (int y = 0; y < YW; y++)                                    \
      CK_UNROLL for (int c = 0; c < XW; c++)                                  \
        STORE(P + ((G * XW + c) * YW + y) * 8 + o, acc[y][c]);                \
  }

// The tile and its first-use form of one vector width.
#define CK_TILE_KERNELS(NAME, TARGET, VEC, W, ZERO, LOAD, LOADU, STORE, MUL, ADD) \
  template <int YW, int XW>                                                   \
  TARGET void tile_##NAME(int T, const double *yp, const double *const *xc,   \
                          double *P, int init, int G, const double *pn) {     \
    const double *const *yc = NULL;                                           \
    (void) yc;                                                                \
    CK_TILE_BODY(VEC, W, ZERO, LOAD, LOADU, STORE, MUL, ADD, false)           \
  }                                                                           \
  template <int YW, int XW>                                                   \
  TARGET void first_##NAME(int T, const double *const *yc, double *yp,        \
                           const double *const *xc, double *P, int init,      \
                           int G, const double *pn) {                         \
    CK_TILE_BODY(VEC, W, ZERO, LOAD, LOADU, STORE, MUL, ADD, true)            \
  }

// SSE2 (part of x86-64): lanes in pairs.
#define CK_NO_TARGET
CK_TILE_KERNELS(sse2, CK_NO_TARGET, __m128d, 2, _mm_setzero_pd, _mm_load_pd,
                _mm_loadu_pd, _mm_store_pd, _mm_mul_pd, _mm_add_pd)

// AVX2, no FMA on purpose: lanes in fours.
CK_TILE_KERNELS(avx2, __attribute__((target("avx2"))), __m256d, 4,
                _mm256_setzero_pd, _mm256_load_pd, _mm256_loadu_pd,
                _mm256_store_pd, _mm256_mul_pd, _mm256_add_pd)

// AVX-512F, no FMA: lanes in eights. (Zen 4 and others: two mul and two add
// pipes make mul + add as fast as a product with FMA.)
CK_TILE_KERNELS(avx512, __attribute__((target("avx512f"))), __m512d, 8,
                _mm512_setzero_pd, _mm512_load_pd, _mm512_loadu_pd,
                _mm512_store_pd, _mm512_mul_pd, _mm512_add_pd)

// The values of a tile, four pairs of one x column per vector: for each group
// of 4 lanes (s0 + s1) + (s2 + s3) through hadd and a swap of halves, then
// the groups ((q0 + q1) + (q2 + q3)) and the tail, as ck_combine_lanes() does.
// The tails of all the tile's vectors are summed side by side, each in its
// own ascending order.
template <int YW, int XW>
__attribute__((target("avx2")))
void finish_avx2(const double *P, const double *yt, int nt,
                 const double *const *xt, double *r, ptrdiff_t ldr, int nxv,
                 int nyv) {
  __m256d tail[XW][YW / 4];
  CK_UNROLL for (int c = 0; c < XW; c++)
    CK_UNROLL for (int h = 0; h < YW / 4; h++) tail[c][h] = _mm256_setzero_pd();
  for (int i = 0; i < nt; i++)
    CK_UNROLL for (int c = 0; c < XW; c++) {
      __m256d xv = _mm256_broadcast_sd(xt[c] + i);
      CK_UNROLL for (int h = 0; h < YW / 4; h++)
        tail[c][h] = _mm256_add_pd(tail[c][h],
                                   _mm256_mul_pd(xv, _mm256_loadu_pd(yt + i * YW + 4 * h)));
    }
  for (int c = 0; c < nxv; c++)
    for (int h = 0; h < YW / 4 && 4 * h < nyv; h++) {
      __m256d q[4];
      for (int g = 0; g < 4; g++) {
        const double *p = P + ((g / 2 * XW + c) * YW + 4 * h) * 8 + (g % 2) * 4;
        __m256d h01 = _mm256_hadd_pd(_mm256_load_pd(p), _mm256_load_pd(p + 8));
        __m256d h23 = _mm256_hadd_pd(_mm256_load_pd(p + 16), _mm256_load_pd(p + 24));
        q[g] = _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20),
                             _mm256_permute2f128_pd(h01, h23, 0x31));
      }
      __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(q[0], q[1]),
                                              _mm256_add_pd(q[2], q[3])),
                                tail[c][h]);
      double *out = r + 4 * h + c * ldr;
      if (nyv - 4 * h >= 4) {
        _mm256_storeu_pd(out, v);
      } else {
        double w[4];
        _mm256_storeu_pd(w, v);
        for (int y = 0; y < nyv - 4 * h; y++) out[y] = w[y];
      }
    }
}

// The same for 8 pairs of one x column per vector: the lanes of the 8 pairs
// (one vector each) reduced pairwise side by side, by unpacking neighbouring
// lanes and then halves of halves, so that every pair gets the very sums
// ((s0 + s1) + (s2 + s3)) + ((s4 + s5) + (s6 + s7)) of ck_combine_lanes().
// (The masked forms with every lane kept are the plain instructions; g++
// 12's plain forms start from an undefined vector that its warnings report.)
__attribute__((target("avx512f")))
inline __m512d lanes8_avx512(const double *p) {
  __m512d w[4];
  CK_UNROLL for (int h = 0; h < 4; h++) {
    const __m512d a = _mm512_load_pd(p + 16 * h), b = _mm512_load_pd(p + 16 * h + 8);
    w[h] = _mm512_add_pd(_mm512_maskz_unpacklo_pd(0xff, a, b), _mm512_maskz_unpackhi_pd(0xff, a, b));
  }
  // w[h]: pairs 2h, 2h+1 with lanes (01) (23) (45) (67) in 128-bit chunks
  const __m512d x0 = _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, w[0], w[1], 0x88),
                                   _mm512_maskz_shuffle_f64x2(0xff, w[0], w[1], 0xDD));
  const __m512d x1 = _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, w[2], w[3], 0x88),
                                   _mm512_maskz_shuffle_f64x2(0xff, w[2], w[3], 0xDD));
  // x0: pairs 0 1 (0123), 0 1 (4567), 2 3 (0123), 2 3 (4567); x1 likewise
  return _mm512_add_pd(_mm512_maskz_shuffle_f64x2(0xff, x0, x1, 0x88),
                       _mm512_maskz_shuffle_f64x2(0xff, x0, x1, 0xDD));
}

template <int YW, int XW>
__attribute__((target("avx512f")))
void finish_avx512(const double *P, const double *yt, int nt,
                   const double *const *xt, double *r, ptrdiff_t ldr, int nxv,
                   int nyv) {
  static_assert(YW == 8, "one vector of pairs per x column");
  __m512d tail[XW];
  CK_UNROLL for (int c = 0; c < XW; c++) tail[c] = _mm512_setzero_pd();
  for (int i = 0; i < nt; i++)
    CK_UNROLL for (int c = 0; c < XW; c++)
      tail[c] = _mm512_add_pd(tail[c], _mm512_mul_pd(_mm512_set1_pd(xt[c][i]),
                                                     _mm512_loadu_pd(yt + i * YW)));
  const __mmask8 keep = (__mmask8) ((1u << nyv) - 1);
  CK_UNROLL for (int c = 0; c < XW; c++) {
    if (c >= nxv) break;
    const __m512d a = lanes8_avx512(P + (c * YW) * 8);
    const __m512d b = lanes8_avx512(P + ((XW + c) * YW) * 8);
    const __m512d v = _mm512_add_pd(_mm512_add_pd(a, b), tail[c]);
    if (nyv == 8) _mm512_storeu_pd(r + c * ldr, v);
    else _mm512_mask_storeu_pd(r + c * ldr, keep, v);
  }
}
#endif

enum { K_PORTABLE = 0, K_SSE2 = 1, K_AVX2 = 2, K_AVX512 = 3, K_COUNT = 4 };

const batch_kernel KERNELS[K_COUNT] = {
  {4, 2, tile_portable<4, 2>, NULL, finish_portable<4, 2>},
#ifdef CK_X86
  {4, 2, tile_sse2<4, 2>, first_sse2<4, 2>, finish_portable<4, 2>},
  {4, 3, tile_avx2<4, 3>, first_avx2<4, 3>, finish_avx2<4, 3>},
  {8, 3, tile_avx512<8, 3>, first_avx512<8, 3>, finish_avx512<8, 3>},
#else
  {4, 2, tile_portable<4, 2>, NULL, finish_portable<4, 2>},
  {4, 2, tile_portable<4, 2>, NULL, finish_portable<4, 2>},
  {4, 2, tile_portable<4, 2>, NULL, finish_portable<4, 2>},
#endif
};

int best_kernel(void) {
#ifdef CK_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return K_AVX512;
  if (__builtin_cpu_supports("avx2")) return K_AVX2;
  return K_SSE2;
#else
  return K_PORTABLE;
#endif
}

int kernel_in_force = K_PORTABLE;

inline int imin(int a, int b) { return a < b ? a : b; }

// Packs the w columns of a y panel (from column `first` on, `ld` apart),
// elements 16*t0 ... 16*(t0+tk)-1, into dst[G][t][w][8]. Columns past
// `valid` repeat the last valid one (their values are never used).
void pack_panel(double *dst, const double *base, ptrdiff_t ld, int first,
                int w, int valid, int t0, int tk) {
  for (int c = 0; c < w; c++) {
    const double *src = base + (ptrdiff_t) (first + imin(c, valid - 1)) * ld + 16 * t0;
    const uintptr_t next = (uintptr_t) src + (uintptr_t) (w * ld) * sizeof(double);
    for (int t = 0; t < tk; t++)
      for (int G = 0; G < 2; G++) {
        CK_PREFETCH(next + (16 * t + 8 * G) * sizeof(double));  // w columns on
        memcpy(dst + ((ptrdiff_t) (G * tk + t) * w + c) * 8, src + 16 * t + 8 * G,
               8 * sizeof(double));
      }
  }
}

// The tail rows nb ... nb+nt-1 of a y panel, as dst[i][w].
void pack_tail(double *dst, const double *base, ptrdiff_t ld, int first, int w,
               int valid, int nb, int nt) {
  for (int i = 0; i < nt; i++)
    for (int c = 0; c < w; c++)
      dst[i * w + c] = base[(ptrdiff_t) (first + imin(c, valid - 1)) * ld + nb + i];
}

// Software prefetch over a run of y columns (rows r0 ... r0+nr-1 of each), a
// few cache lines at a time, so that memory is read while the tiles compute
// rather than while the panels are packed.
struct prefetcher {
  const char *col;  // the current column at row r0
  ptrdiff_t ld;     // bytes between columns
  int line, lines;  // next line of the column; lines per column
  int cols;         // columns left, the current one included
  int per;          // lines per step()
};

inline void prefetch_start(prefetcher *f, const double *y, ptrdiff_t ldy,
                           int first, int cols, int r0, int nr, long steps) {
  f->col = (const char *) (y + (ptrdiff_t) first * ldy + r0);
  f->ld = ldy * (ptrdiff_t) sizeof(double);
  f->line = 0;
  f->lines = (int) (((size_t) nr * sizeof(double) + 63) / 64);
  f->cols = nr > 0 ? cols : 0;
  const long total = (long) f->cols * f->lines;
  f->per = steps > 0 ? (int) ((total + steps - 1) / steps) : 0;
}

inline void prefetch_step(prefetcher *f) {
  for (int left = f->per; left > 0 && f->cols > 0;) {
    const int k = imin(left, f->lines - f->line);
    const char *p = f->col + (ptrdiff_t) f->line * 64;
    for (int i = 0; i < k; i++) CK_PREFETCH(p + 64 * i);
    left -= k;
    f->line += k;
    if (f->line == f->lines) {
      f->line = 0;
      f->col += f->ld;
      f->cols--;
    }
  }
}

void batch_run(const batch_kernel *K, const double *x, int ldx, int nx,
               const double *y, int ldy, int ny, int n, double *r, int ldr) {
  if (nx <= 0 || ny <= 0) return;
  if (n <= 0) {  // "scalarX" of no elements
    for (int p = 0; p < nx; p++)
      for (int q = 0; q < ny; q++) r[q + (ptrdiff_t) p * ldr] = 0.0;
    return;
  }
  const int yw = K->yw, xw = K->xw;
  const int nb = n - n % 16, nt = n % 16, Tn = nb / 16;
  const int ntx = (nx + xw - 1) / xw;
  // x columns in chunks whose rows of a summed block stay in L2 while the
  // block's y panels pass; with more than one chunk the y panels of a block
  // are packed once and kept for all chunks (else packed right before use)
  // (large x columns are read again for every block of y columns: narrower
  // chunks leave room in L2 for twice the y columns per block, so they are
  // read half as often. Measured 6-10 % faster for 2000 x 256 and 3000 x
  // 512 elements, 3-6 % slower for 1000 x 256 and 2000 x 128, 40 % slower
  // for 5000 x 64)
  const int xcols = nx > XC_MAX && 8.0 * n * nx > X_LARGE ? XC_MANY : XC_MAX;
  const int ntxb = imin(ntx, (xcols + xw - 1) / xw), nch = (ntx + ntxb - 1) / ntxb;
  // summed blocks of kt blocks of 16 elements, balanced; long ones where
  // there are many y columns, as long as a chunk's x rows of one fit in
  // X_BLOCK bytes (all of them in one block where that takes no more than
  // KT_WIDE)
  int kt_max = KT_MAX;
  if (ny > KT_WIDE_FROM) {
    kt_max = (int) (X_BLOCK / (128.0 * ntxb * xw));
    kt_max = Tn <= KT_WIDE ? KT_WIDE : kt_max < KT_MAX ? KT_MAX : kt_max > KT_WIDE ? KT_WIDE : kt_max;
  }
  const int nkb = (Tn + kt_max - 1) / kt_max;
  const int kt = nkb > 0 ? (Tn + nkb - 1) / nkb : 0;
  const size_t tileP = (size_t) 16 * xw * yw, panel = (size_t) 16 * yw * kt;
  const bool keep = nch > 1 && nkb > 0;
  const bool tile_blocks = keep && 8.0 * n * ntxb * xw <= X_ROWS_ALL;
  // y columns per block: the lane sums of their pairs with a chunk wait in
  // P between the summed blocks (with tile_blocks only those of one y tile)
  int my = (int) ((tile_blocks ? 2 * P_MAX : P_MAX) / (ntxb * tileP)) * yw;
  if (keep && (size_t) my * nkb * 16 * kt > Y_MAX) my = (int) (Y_MAX / ((size_t) nkb * 16 * kt)) / yw * yw;
  if (my < yw) my = yw;
  my = imin(my, (ny + yw - 1) / yw * yw);
  // Scratch, 64-byte aligned: the packed y panel(s), the lane sums, the y
  // tail(s).
  const size_t npan = keep ? (size_t) (my / yw) * nkb : 1;
  const size_t nYp = npan * panel,
               nP = (size_t) (tile_blocks ? 1 : my / yw) * ntxb * tileP;
  const size_t nYt = (keep ? (size_t) (my / yw) : 1) * 16 * yw;
  double *mem = (double *) malloc((nYp + nP + nYt + 8) * sizeof(double));
  if (mem == NULL) {  // no scratch: one "scalarX" per value, the same bits
    for (int p = 0; p < nx; p++)
      for (int q = 0; q < ny; q++)
        r[q + (ptrdiff_t) p * ldr] =
            scalarX((double *) x + (ptrdiff_t) p * ldx,
                    (double *) y + (ptrdiff_t) q * ldy, n, 6);
    return;
  }
  double *Yp = (double *) (((uintptr_t) mem + 63) & ~(uintptr_t) 63);
  double *P = Yp + nYp, *Yt = P + nP;
  const double *xc[8];

  prefetcher pf;
  pf.cols = pf.per = 0;
  for (int q0 = 0; q0 < ny; q0 += my) {
    const int nty = (imin(my, ny - q0) + yw - 1) / yw;
    // kept panels are packed in one go where the kernel does not pack them
    // on the way: the next block's y columns are fetched meanwhile, spread
    // over this block's tiles (for a kernel that packs them on the way that
    // costs 1-2 %: they then only crowd L2)
    if (keep && K->first == NULL && q0 + my < ny)
      prefetch_start(&pf, y, ldy, q0 + my, imin(my, ny - q0 - my), 0, nb,
                     (long) nch * nkb * nty * 2 * ntxb);
    for (int ti = 0; keep && ti < nty; ti++) {
      const int q = q0 + ti * yw, nyv = imin(yw, ny - q);
      for (int kb = 0; K->first == NULL && kb < nkb; kb++)
        pack_panel(Yp + ((size_t) ti * nkb + kb) * panel, y, ldy, q, yw, nyv,
                   kb * kt, imin(kt, Tn - kb * kt));
      pack_tail(Yt + (size_t) ti * 16 * yw, y, ldy, q, yw, nyv, nb, nt);
    }
    for (int ch = 0; ch < nch; ch++) {
      const int tx0 = ch * ntxb, tx1 = imin(ntx, tx0 + ntxb);
      // the summed blocks kb and the y tiles ti: all y tiles of a block in
      // turn, or (tile_blocks) all blocks of a y tile in turn
      const int nkb1 = nkb > 0 ? nkb : 1;
      for (int it = 0; it < nkb1 * nty; it++) {
        const int kb = tile_blocks ? it % nkb1 : it / nty;
        const int ti = tile_blocks ? it / nkb1 : it % nty;
        const int t0 = kb * kt, tk = imin(kt, Tn - t0), last = kb >= nkb - 1;
        // one y panel stays in L1 while the x columns stream past it; missing
        // x columns of an edge tile repeat the last one, their values unused.
        // After the last summed block the values of the block's tiles are
        // made, their lane sums still in L2.
        {
          const int q = q0 + ti * yw, nyv = imin(yw, ny - q);
          const double *yp = Yp, *yt = Yt;
          if (keep) {
            yp = Yp + ((size_t) ti * nkb + kb) * panel;
            yt = Yt + (size_t) ti * 16 * yw;
          } else {
            if (nkb > 0 && K->first == NULL) pack_panel(Yp, y, ldy, q, yw, nyv, t0, tk);
            if (last) pack_tail(Yt, y, ldy, q, yw, nyv, nb, nt);
            // the panel packed next, fetched while this one's tiles compute
            int nq = q + yw, nkb1 = kb;
            if (ti + 1 >= nty) {
              nq = q0;
              nkb1 = kb + 1;
              if (nkb1 >= nkb) { nq = q0 + my; nkb1 = 0; }
            }
            if (nkb > 0 && nq < ny)
              prefetch_start(&pf, y, ldy, nq, imin(yw, ny - nq), 16 * kt * nkb1,
                             16 * imin(kt, Tn - nkb1 * kt), 2L * (tx1 - tx0));
          }
          double *const Pc = P + (size_t) (tile_blocks ? 0 : ti) * ntxb * tileP;
          // one lane group at a time for all the chunk's x tiles: then only
          // that half of the y panel has to stay in L1 while the x columns
          // and the lane sums pass
          for (int G = 0; G < 2; G++) {
            double *Pt = Pc;
            for (int tx = tx0; tx < tx1; tx++, Pt += tileP) {
              if (nkb > 0) {
                for (int c = 0; c < xw; c++)
                  xc[c] = x + (ptrdiff_t) imin(tx * xw + c, nx - 1) * ldx + 16 * t0;
                prefetch_step(&pf);
                // the lane sums loaded next (from the second summed block
                // on): the next tile's of this group, or after the last
                // tile of group 0 the first tile's of group 1
                const size_t half = tileP / 2;
                const double *pn = kb == 0 ? NULL
                                   : tx + 1 < tx1 ? Pt + tileP + G * half
                                   : G == 0 ? Pc + half : NULL;
                if (K->first != NULL && tx == tx0 && ch == 0) {
                  const double *yc[8];
                  for (int c = 0; c < yw; c++)
                    yc[c] = y + (ptrdiff_t) (q + imin(c, nyv - 1)) * ldy + 16 * t0;
                  K->first(tk, yc, (double *) yp, xc, Pt, kb == 0, G, pn);
                } else {
                  K->tile(tk, yp, xc, Pt, kb == 0, G, pn);
                }
              } else if (G == 0) {
                memset(Pt, 0, tileP * sizeof(double));
              }
            }
          }
          if (!last) continue;
          double *Pt = Pc;
          for (int tx = tx0; tx < tx1; tx++, Pt += tileP) {
            for (int c = 0; c < xw; c++)
              xc[c] = x + (ptrdiff_t) imin(tx * xw + c, nx - 1) * ldx + nb;
            K->finish(Pt, yt, nt, xc, r + q + (ptrdiff_t) tx * xw * ldr, ldr,
                      imin(xw, nx - tx * xw), nyv);
          }
        }
      }
    }
  }
  free(mem);
}

// Bounded scratch (the lane sums take 1 KB per x column): very many x
// columns go in chunks, each reading y once more.
void batch_chunks(const batch_kernel *K, const double *x, int ldx, int nx,
                  const double *y, int ldy, int ny, int n, double *r, int ldr) {
  for (int p0 = 0; p0 < nx; p0 += NX_MAX)
    batch_run(K, x + (ptrdiff_t) p0 * ldx, ldx, imin(NX_MAX, nx - p0), y, ldy,
              ny, n, r + (ptrdiff_t) p0 * ldr, ldr);
}

}  // namespace

void scalarXbatch_init(void) { kernel_in_force = best_kernel(); }

void scalarXbatch(const double *x, int ldx, int nx, const double *y, int ldy,
                  int ny, int n, double *r, int ldr) {
  batch_chunks(&KERNELS[kernel_in_force], x, ldx, nx, y, ldy, ny, n, r, ldr);
}

// For the tests: the batch through a chosen kernel (0 portable, 1 SSE2,
// 2 AVX2, 3 AVX-512F; -1 the one in force), on the first n rows of X and Y,
// into an ldr x ncol(X) matrix whose other entries stay NA. NULL where the
// processor lacks the kernel.
extern "C" SEXP CK_scalarXbatch(SEXP X, SEXP Y, SEXP N, SEXP Ldr, SEXP Kern) {
  if (TYPEOF(X) != REALSXP || TYPEOF(Y) != REALSXP || !Rf_isMatrix(X) ||
      !Rf_isMatrix(Y))
    Rf_error("'x' and 'y' must be double matrices");
  const int n = Rf_asInteger(N), ldr = Rf_asInteger(Ldr), k = Rf_asInteger(Kern);
  const int ldx = Rf_nrows(X), ldy = Rf_nrows(Y), nx = Rf_ncols(X), ny = Rf_ncols(Y);
  if (n == NA_INTEGER || n < 0 || n > ldx || n > ldy)
    Rf_error("'n' must lie in 0 ... min(nrow(x), nrow(y))");
  if (ldr == NA_INTEGER || ldr < ny) Rf_error("'ldr' must be at least ncol(y)");
  int which = k == -1 ? kernel_in_force : k;
  if (which < 0 || which >= K_COUNT || which > best_kernel()) return R_NilValue;
  SEXP ans = PROTECT(Rf_allocMatrix(REALSXP, ldr, nx));
  double *r = REAL(ans);
  for (R_xlen_t i = 0; i < XLENGTH(ans); i++) r[i] = NA_REAL;
  batch_chunks(&KERNELS[which], REAL_RO(X), ldx, nx, REAL_RO(Y), ldy, ny, n, r, ldr);
  UNPROTECT(1);
  return ans;
}
