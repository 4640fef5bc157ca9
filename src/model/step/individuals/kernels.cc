// The split over individuals: a block of individuals through one step, by
// instruction set (the kernels table of isa.cc holds the blocks' steps).
#include "kleinkram/nofma.h"
#include "model/step/individuals/split.h"
#include "model/step/lanes.h"
#include <limits.h>

namespace __attribute__((visibility("hidden"))) step {

// A tile of ROWS_TILE individuals goes through each group in turn: for each
// individual, its influence in the group's repetitions (the sums kept in
// registers), then at once its update, lanes across the repetitions (its
// row of levels, its own level and anchor the same in every lane where the
// repetitions share them). The statuses are read from the run's bits
// (r.sbits: bit l of an individual's word in a group is its status in
// repetition j0 + l); S and the switch steps, in the caller's order, are
// written only at a switch, which happens at most once per level in a run.

// Individuals a ... a+ni-1 (internal) through step t in the repetitions of
// group gr (NV vectors of V; sb: the group's status bits). The new levels
// go to their rows of Xn or, in the last step in the caller's order, to U
// and Nb through the tile (influences at tile, levels at tile + 2*k*TILE,
// a repetition's ROWS_TILE values side by side); the influences also to
// nbrows where it is given. anct: the tile's anchors, gathered (or null).
// Adds the switches to cnt (by repetition); returns whether a new level is
// NaN. STATUS false: levels only (a step that is made again). PER: each
// repetition its own parameters (d.par), a rule for each vector.
// The rows of W levels that the ties of column c read, into the caches.
template <int W>
inline __attribute__((always_inline)) void fetch_rows(const double *X, const tie_column &c) {
  for (int q = 0; q < c.len; q++) {
    const double *x = X + (ptrdiff_t) c.idx[q] * W;
    _Pragma("GCC unroll 4") for (int o = 0; o < W; o += 8) __builtin_prefetch(x + o);
    if (W > 8) __builtin_prefetch(x + W - 1);
  }
}

// The nd doubles at src (a tile's new rows of a group, in the thread's
// tile) on to dst past the caches: each whole cache line of dst by
// streaming stores of vectors V (the widest of the instruction set in
// use), the part lines at either end (which the tiles beside this one
// fill) by ordinary ones. Written for good only once the stores are fenced
// (block_step()). The stores are written out as instructions: the
// functions of the instruction sets' intrinsics would not inline into
// these templates, which take their instruction set from the kernel they
// are inlined into.
template <class V>
inline __attribute__((always_inline)) void stream_rows(double *dst, const double *src,
                                                       ptrdiff_t nd) {
  enum { VW = (int) (sizeof(V) / sizeof(double)), LINE = 8 };
  ptrdiff_t h = (ptrdiff_t) (((64 - ((uintptr_t) dst & 63)) & 63) / sizeof(double));
  if (h > nd) h = nd;
  memcpy(dst, src, (size_t) h * sizeof(double));
  ptrdiff_t p = h;
#if defined(STEP_X86)
  for (; p + LINE <= nd; p += LINE)
    _Pragma("GCC unroll 4") for (int o = 0; o < LINE; o += VW) {
      V v;
      memcpy(&v, src + p + o, sizeof v);
      V *to = (V *) (dst + p + o);
      if constexpr (VW == 8) __asm__ volatile("vmovntpd %1, %0" : "=m"(*to) : "v"(v));
      else if constexpr (VW == 4) __asm__ volatile("vmovntpd %1, %0" : "=m"(*to) : "x"(v));
      else __asm__ volatile("movntpd %1, %0" : "=m"(*to) : "x"(v));
    }
#endif
  memcpy(dst + p, src + p, (size_t) (nd - p) * sizeof(double));
}

template <class V, int NV, class VS, bool BATCH, bool LAST, bool STATUS, bool NZ, bool PER>
inline __attribute__((always_inline)) bool group_tile(
    const rows_run_data &r, const group &gr, uint16_t *sb, const double *Xo,
    double *Xn, int a, int ni, int t, unsigned *cnt, double *tile,
    double *nbrows, const double *anct) {
  enum { VW = (int) (sizeof(V) / sizeof(double)), W = VW * NV };
  const step_data &d = *r.d;
  enum { NRULES = PER ? NV : 1 };
  lane_rule<VW, NZ> lcs[NRULES];
  lane_consts_init(lcs[0], d, t);
  const int m = d.m, j0 = gr.j0, swv = d.step0 + t;
  for (int q = 1; q < NRULES; q++) lcs[q] = lcs[0];
  for (int q = 0; PER && q < NRULES; q++)
    for (int l = 0; l < VW; l++)
      lane_consts_set(lcs[q], l, d.par + (ptrdiff_t) STEP_PARAMS * (j0 + q * VW + l));
#define LC(q) lcs[PER ? (q) : 0]
  const double *X = Xo + gr.off;
  double *Y = LAST ? NULL : Xn + gr.off;
  // the rows written past the caches are the tile's own first (where the
  // last step keeps its values, which it does not stream)
  const bool stream = !LAST && r.stream;
  double *Yt = LAST ? NULL : stream ? tile : Y + (ptrdiff_t) a * W;
  double *NR = nbrows != NULL ? nbrows + gr.off : NULL;
  double *tnb = tile + (ptrdiff_t) j0 * ROWS_TILE,
         *tu = tile + (ptrdiff_t) (2 * d.k + j0) * ROWS_TILE;
  const double *ancb = d.Anc + (ptrdiff_t) (t - 1) * d.anc_step;
  const double *icb = r.icp != NULL ? r.icp : d.Ic;
  // u2 - u2 is 0 for a level that is a number and NaN for one that is
  // NaN or infinite: a lane that is NaN here sends the tile to the exact
  // search (tile_first_nan()), which an infinite level passes. (A mask of
  // u2 != u2 kept across the loop would be built lane by lane in integer
  // registers where AVX-512 has no moves between masks and vectors.)
  V nanv = V{};
  for (int ii = 0; ii < ni; ii++) {
    const int i = a + ii;
    V acc[NV], ic[NV], al[NV], u2[NV];
    if (r.fetch_rows && i + ROWS_AHEAD < m) fetch_rows<W>(X, column_at(r, i + ROWS_AHEAD));
    column_sum<V, NV>(X, column_at(r, i), acc);
    if (r.ic_shared) {
      const double v = icb[i];
      _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++) ic[q] = V{} + v;
    } else {
      for (int q = 0; q < NV; q++) {
        V v = V{};
        for (int l = 0; l < VW; l++) v[l] = d.Ic[(ptrdiff_t) (j0 + q * VW + l) * d.ic_rep + i];
        ic[q] = v;
      }
    }
    if (anct != NULL || d.anc_rep == 0) {
      const double v = anct != NULL ? anct[ii] : ancb[i];
      _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++) al[q] = V{} + v;
    } else {
      for (int q = 0; q < NV; q++) {
        V v = V{};
        for (int l = 0; l < VW; l++) v[l] = ancb[(ptrdiff_t) (j0 + q * VW + l) * d.anc_rep + i];
        al[q] = v;
      }
    }
    const double *x0 = X + (ptrdiff_t) i * W;
    _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++) {
      V u, z;
      memcpy(&u, x0 + q * VW, sizeof u);
      lanes_level<VW, NZ>(LC(q), acc[q], u, al[q], ic[q], z, u2[q]);
      if (BATCH) nanv += u2[q] - u2[q];
    }
    if (LAST) {
      for (int q = 0; q < NV; q++)
        for (int l = 0; l < VW; l++) {
          tu[(q * VW + l) * ROWS_TILE + ii] = u2[q][l];
          tnb[(q * VW + l) * ROWS_TILE + ii] = acc[q][l];
        }
    } else {
      _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++)
        memcpy(Yt + (ptrdiff_t) ii * W + q * VW, &u2[q], sizeof(V));
    }
    if (NR != NULL)
      for (int q = 0; q < NV; q++) memcpy(NR + (ptrdiff_t) i * W + q * VW, &acc[q], sizeof(V));
    if (STATUS) {
      const unsigned bits = sb[i];
      if (bits != 0) {
        unsigned stay = 0;
        _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++)
          stay |= lanes_gt_bits(LC(q).thr, u2[q]) << (q * VW);
        unsigned gone = bits & ~stay;
        if (gone != 0) {
          sb[i] = (uint16_t) (bits & stay);
          const int iu = r.perm != NULL ? r.perm[i] : i;
          for (; gone != 0; gone &= gone - 1) {
            const int j = j0 + __builtin_ctz(gone);
            const ptrdiff_t p = (ptrdiff_t) j * m + iu;
            d.S[p] = 0;
            if (BATCH) d.swstep[p] = swv;
            cnt[j]++;
          }
        }
      }
    }
  }
  if (stream) stream_rows<VS>(Y + (ptrdiff_t) a * W, tile, (ptrdiff_t) ni * W);
  if (LAST)
    for (int l = 0; l < W; l++) {
      const ptrdiff_t o = (ptrdiff_t) (j0 + l) * m + a;
      memcpy(d.U + o, tu + l * ROWS_TILE, (size_t) ni * sizeof(double));
      if (!r.scratch) memcpy(d.Nb + o, tnb + l * ROWS_TILE, (size_t) ni * sizeof(double));
    }
#undef LC
  bool any = false;
  for (int l = 0; BATCH && l < VW; l++) any |= nanv[l] != nanv[l];
  return any;
}

// The same for a group of one repetition, in plain doubles.
template <class VS, bool BATCH, bool LAST, bool STATUS>
inline __attribute__((always_inline)) bool group_tile_1(
    const rows_run_data &r, const group &gr, uint16_t *sb, const double *Xo,
    double *Xn, int a, int ni, int t, unsigned *cnt, double *tile,
    double *nbrows, const double *anct) {
  const step_data &d = *r.d;
  const int m = d.m, j = gr.j0, swv = d.step0 + t;
  const double *X = Xo + gr.off;
  double *Y = LAST ? NULL : Xn + gr.off;
  const bool stream = !LAST && r.stream;
  double *Yt = LAST ? NULL : stream ? tile : Y + a;
  double *NR = nbrows != NULL ? nbrows + gr.off : NULL;
  double *tnb = tile + (ptrdiff_t) j * ROWS_TILE,
         *tu = tile + (ptrdiff_t) (2 * d.k + j) * ROWS_TILE;
  const double *ancb = d.Anc + (ptrdiff_t) (t - 1) * d.anc_step + (ptrdiff_t) j * d.anc_rep;
  const double *icb = r.icp != NULL ? r.icp : r.ic_shared ? d.Ic : d.Ic + (ptrdiff_t) j * d.ic_rep;
  const scalar_rule rule = rule_of(d, j);
  bool any = false;
  for (int ii = 0; ii < ni; ii++) {
    const int i = a + ii;
    double nu;
    column_sum<double, 1>(X, column_at(r, i), &nu);
    const double alpha = anct != NULL ? anct[ii] : ancb[i];
    double z, u2;
    level_target(rule, nu, icb[i], z);
    level_move(rule, z, X[i], alpha, u2);
    if (LAST) {
      tu[ii] = u2;
      tnb[ii] = nu;
    } else {
      Yt[ii] = u2;
    }
    if (NR != NULL) NR[i] = nu;
    if (BATCH) any |= u2 != u2;
    if (STATUS && sb[i] != 0 && !(rule.thr > u2)) {
      sb[i] = 0;
      const ptrdiff_t p = (ptrdiff_t) j * m + (r.perm != NULL ? r.perm[i] : i);
      d.S[p] = 0;
      if (BATCH) d.swstep[p] = swv;
      cnt[j]++;
    }
  }
  if (stream) stream_rows<VS>(Y + a, tile, ni);
  if (LAST) {
    const ptrdiff_t o = (ptrdiff_t) j * m + a;
    memcpy(d.U + o, tu, (size_t) ni * sizeof(double));
    if (!r.scratch) memcpy(d.Nb + o, tnb, (size_t) ni * sizeof(double));
  }
  return any;
}

// The lowest position in individuals i0 ... i0+ni-1 whose new level (in Xn,
// or in U in the last step) is NaN; INT_MAX for none.
int tile_first_nan(const rows_run_data &r, const double *Xn, bool last,
                   int i0, int ni) {
  const step_data &d = *r.d;
  int best = INT_MAX;
  for (int j = 0; j < d.k; j++)
    for (int i = i0; i < i0 + ni; i++) {
      double u = last ? d.U[(ptrdiff_t) j * d.m + user_of(r, i)] : level_at(r, Xn, i, j);
      if (u != u) {
        const int p = j * d.m + user_of(r, i);
        if (p < best) best = p;
      }
    }
  return best;
}


// Individuals i0 ... i1-1 through step t, a tile at a time through every
// group (V2 ... V16: the vectors and their count for each width). Returns
// the lowest NaN position (INT_MAX none).
template <bool BATCH, bool LAST, bool STATUS, bool NZ, bool PER, class V2, class V4,
          int N4, class V8, int N8, class V16, int N16>
inline __attribute__((always_inline)) int block_step(const rows_run_data &r,
                                                     const double *Xo,
                                                     double *Xn, int i0,
                                                     int i1, int t,
                                                     unsigned *cnt,
                                                     double *tile,
                                                     double *nbrows) {
  const step_data &d = *r.d;
  int first = INT_MAX;
  // (in the run's own order the ties of one individual after the other lie
  // one after the other, which the hardware fetches ahead by itself)
  const bool fetch = d.ties > FETCH_TIES && r.tie_off == NULL;
  for (int a = i0; a < i1; a += ROWS_TILE) {
    const int ni = i1 - a < ROWS_TILE ? i1 - a : ROWS_TILE;
    // the ties of the next tile
    for (int p = a + ROWS_TILE; fetch && p < a + 2 * ROWS_TILE && p < d.m; p++)
      fetch_column(column_at(r, p));
    const double *anct = NULL;
    if (r.perm != NULL && d.anc_step != 0) {
      // anchors shared by the repetitions (the run's order has no others)
      double *g = tile + (ptrdiff_t) 3 * d.k * ROWS_TILE;
      const double *src = d.Anc + (t - 1) * d.anc_step;
      const int *pm = r.perm + a;
      for (int ii = 0; ii < ni; ii++) g[ii] = src[pm[ii]];
      anct = g;
    }
    bool nan = false;
    for (int q = 0; q < r.ng; q++) {
      const group &gr = r.g[q];
      uint16_t *sb = r.sbits + (ptrdiff_t) q * d.m;
#define GROUP_ARGS r, gr, sb, Xo, Xn, a, ni, t, cnt, tile, nbrows, anct
      switch (gr.w) {
      case 16: nan |= group_tile<V16, N16, V16, BATCH, LAST, STATUS, NZ, PER>(GROUP_ARGS); break;
      case 8: nan |= group_tile<V8, N8, V16, BATCH, LAST, STATUS, NZ, PER>(GROUP_ARGS); break;
      case 4: nan |= group_tile<V4, N4, V16, BATCH, LAST, STATUS, NZ, PER>(GROUP_ARGS); break;
      case 2: nan |= group_tile<V2, 1, V16, BATCH, LAST, STATUS, NZ, PER>(GROUP_ARGS); break;
      default: nan |= group_tile_1<V16, BATCH, LAST, STATUS>(GROUP_ARGS);
      }
#undef GROUP_ARGS
    }
    if (BATCH && nan) {
      const int p = tile_first_nan(r, Xn, LAST, a, ni);
      if (p < first) first = p;
    }
  }
#if defined(STEP_X86)
  // the rows streamed past the caches reach memory before the block is
  // done (the barrier after the step orders ordinary stores only)
  if (!LAST && r.stream) __asm__ volatile("sfence" ::: "memory");
#endif
  return first;
}

// A block's step for one instruction set, by whether no rate is 0, whether
// each repetition has its own parameters and rows_kind(); V2 ... V16 the
// vectors of each group width.
#define ROWS_SET(suffix, attr, V4, N4, V8, N8, V16, N16)                         \
  template <bool BATCH, bool LAST, bool STATUS, bool NZ, bool PER>               \
  attr int block_##suffix(const rows_run_data &r, const double *Xo, double *Xn,  \
                          int i0, int i1, int t, unsigned *cnt, double *tile,    \
                          double *nbrows) {                                      \
    return block_step<BATCH, LAST, STATUS, NZ, PER, v2d, V4, N4, V8, N8, V16, N16>( \
        r, Xo, Xn, i0, i1, t, cnt, tile, nbrows);                                \
  }                                                                              \
  const rows_block_fct rows_blocks_##suffix[4][ROWS_KINDS] = {                   \
      ROWS_KINDS_OF(suffix, false, false), ROWS_KINDS_OF(suffix, true, false),     \
      ROWS_KINDS_OF(suffix, false, true), ROWS_KINDS_OF(suffix, true, true)};
#define ROWS_KINDS_OF(suffix, NZ, PER)                                                \
  {block_##suffix<false, false, true, NZ, PER>, block_##suffix<false, true, true, NZ, PER>, \
   block_##suffix<true, false, true, NZ, PER>, block_##suffix<true, true, true, NZ, PER>,   \
   block_##suffix<true, false, false, NZ, PER>, block_##suffix<true, true, false, NZ, PER>}

ROWS_SET(base, , v2d, 2, v2d, 4, v2d, 8)
#if defined(STEP_X86)
ROWS_SET(avx2, STEP_AVX2, v4d, 1, v4d, 2, v4d, 4)
ROWS_SET(avx512, STEP_AVX512, v4d, 1, v8d, 1, v8d, 2)
#endif

}  // namespace step
