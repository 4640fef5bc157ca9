// Large sparse populations: the threads split the individuals, not the
// repetitions.
//
// With many individuals the repetitions' levels cannot be laid side by side
// in a thread's caches, and a thread that runs a few repetitions streams all
// ties for each of them. Here the levels of an individual in all
// repetitions lie side by side for the whole run of steps (laid out when it
// begins, put back when it ends), and each step goes over blocks of
// individuals, every repetition at once: each tie is read once per step, and
// an individual's update follows its influence while the sums are still in
// registers. The statuses are kept as bits for the run (2 bytes an
// individual and group of repetitions); S and the switch steps stay in the
// caller's order and are written only where a level switches.
//
// Layout. The repetitions fall in groups of 16, 8, 4, 2 and 1 (16s first,
// then the binary digits of the rest), so that group g of width w holds the
// w levels of individual i at X + off_g + i*w and the groups of all
// individuals fill exactly m*k doubles. The levels of step q live in one of
// the run's own arrays of m*k doubles: U, Nb and V, whose values are needed
// only after the last step. The last step reads its levels from V's array,
// writes U and Nb in their own order, and V follows from Nb; the layout
// before it alternates between U's array and V's, the first one in Nb's
// array where the parity asks for it.
//
// Values: each Nb value sums its ties in their order from 0.0 and the update
// is the one of the repetition split, element by element, so every value is
// that of the other split, at any thread count. The counts of a step are
// per-thread integer sums, exact in any order.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"
#include "model/step/lanes.h"
#include "kleinkram/threads.h"
#include <limits.h>
#include <stdlib.h>
#include <new>

#define ROWS_GRAIN_NS 50000.0  // work worth waking one more thread for
#define ROWS_NS_TIE 1.5        // per tie and step, all repetitions
#define ROWS_NS_LEVEL 1.0      // per level and step
#define ROWS_TILE 32           // individuals whose influence waits for the update
#define ROWS_BLOCK 1024        // individuals a thread takes at once
#define ROWS_MAX_K 256
#define ROWS_GROUPS (ROWS_MAX_K / 16 + 4)
// the repetition split lays at most this per thread side by side (plan.cc)
#define ROWS_SCRATCH_BYTES (4.0 * 1024 * 1024)

namespace __attribute__((visibility("hidden"))) step {

// -1: the rule below; otherwise the least m that takes this split (tests).
int ROWS_MIN_M = -1;
// Every run takes Nb and V as work arrays (tests).
bool TEST_SCRATCH = false;

bool rows_wanted(const step_data &d) {
  if (d.form != FORM_FIXED && d.form != FORM_LIST) return false;
  if (d.k < 1 || d.k > ROWS_MAX_K || d.m < 1) return false;
  if (ROWS_MIN_M >= 0) return d.m >= ROWS_MIN_M;
  // where the repetition split could lay its levels side by side in a
  // thread's caches, it reads each tie once per chunk of up to 16 anyway
  const int c = d.k < 16 ? d.k : 16;
  return (double) d.m * c * 8 > ROWS_SCRATCH_BYTES;
}

namespace {

struct group {
  int j0, w;
  ptrdiff_t off;  // doubles from the start of a layout
};

// What a run's batches keep from one to the next (steps_run_kept()): the
// ties in the run's own order, in V's array, with their offsets and the own
// levels in that order; valid while no batch has gone another way.
struct rows_kept {
  bool valid;
  uint64_t gen;  // of the order (KEPT.gen)
  const double *V, *Ic;
  int m, k;
  int64_t ties;
  int64_t *tie_off;
  double *icp;
  int cap;  // individuals tie_off and icp hold
};

struct rows_run_data {
  const step_data *d;
  bool batch, records, rec_status, stop_nan;
  int t0, t1, T;
  int level;  // of the instruction set
  bool ic_shared;  // every repetition has the same Ic: column 0 serves all
  bool nz;         // no rate is 0
  // Nb and V are the caller's work arrays (d.scratch): neither is put back.
  // In the run's own order the levels then alternate between Nb's array and
  // U's, and the ties in that order lie in V's array where they fit
  // (ties_in_v)
  bool scratch, own_pair, ties_in_v;
  // a run's kept state (steps_run_kept()), whether it held the ties of this
  // order in V's array when the batch began, whether they are there now
  // (nothing to copy), and whether tie_off and icp are the kept state's
  rows_kept *kept;
  bool kept_valid, ties_ready, ties_kept;
  int ic_differs;  // set by a thread that finds a column different
  int ng;
  group g[ROWS_GROUPS];
  double *buf[3];   // U's, Nb's and V's arrays
  int counter[2];   // blocks handed out in the step (by parity)
  int nblocks;
  int stop_t, stop_p;
  unsigned *part;   // per thread, 2 x k counts (by parity)
  double *tiles;    // per thread, 3 x ROWS_TILE x k
  double *recnb;    // the recorded entries' influence in the step
  // The run's own order of the individuals (locality), or none: internal
  // individual i is the caller's perm[i], the caller's i is internal
  // inv[i]. cols: the ties in the internal order (their row numbers
  // internal, each column's order and weights the caller's); icp: the own
  // levels in it.
  const int *perm, *inv;
  const tie_column *cols;
  const double *icp;
  // in the run's order the ties of internal individual i are tie_off[i] ...
  // tie_off[i+1]-1 of cols_idx and cols_w (the row numbers internal, each
  // column's order and weights the caller's), so that a step reads them
  // in the order it goes; null in the caller's order (cols then)
  int64_t *tie_off;
  int *cols_idx;
  double *cols_w;
  // The statuses as bits, group q's at sbits + q*m by internal individual
  // (bit l: not 0 in repetition j0 + l); odd: set by a thread that finds a
  // status other than 0 and 1, which this split leaves to the other one.
  uint16_t *sbits;
  int odd;
  int64_t *tie_parts;  // ties of each thread's individuals
  team_barrier bar;
  gate gt;
};

// The layout of levels L_q (after q steps of the run): its array.
inline double *layout_of(const rows_run_data &r, int q) {
  if (r.own_pair) return q % 2 == 0 ? r.buf[1] : r.buf[0];
  const int s = r.t1 - r.t0 + 1;  // the last step reads L_{s-1} from V's
  if ((s - 1 - q) % 2 == 0) return r.buf[2];
  return q == 0 ? r.buf[1] : r.buf[0];
}

// The caller's number of internal individual i, and the reverse.
inline int user_of(const rows_run_data &r, int i) { return r.perm != NULL ? r.perm[i] : i; }
inline int internal_of(const rows_run_data &r, int i) { return r.inv != NULL ? r.inv[i] : i; }

// The ties of internal individual i.
inline tie_column column_at(const rows_run_data &r, int i) {
  if (r.tie_off == NULL) return r.cols[i];
  tie_column c;
  const int64_t o = r.tie_off[i];
  c.idx = r.cols_idx + o;
  c.w = r.cols_w + o;
  c.len = (int) (r.tie_off[i + 1] - o);
  return c;
}

inline double level_at(const rows_run_data &r, const double *X, int i, int j) {
  for (int q = 0; q < r.ng; q++)
    if (j < r.g[q].j0 + r.g[q].w) return X[r.g[q].off + (ptrdiff_t) i * r.g[q].w + (j - r.g[q].j0)];
  return 0.0;
}

// Nb of (internal) individual i in repetition j from the layout X, as the
// step sums it.
double influence_at(const rows_run_data &r, const double *X, int i, int j) {
  const tie_column c = column_at(r, i);
  double s = 0.0;
  for (int q = 0; q < c.len; q++) {
    double p = level_at(r, X, c.idx[q], j) * c.w[q];
    s += p;
  }
  return s;
}

// ---- the kernels ----------------------------------------------------------------
//
// A tile of ROWS_TILE individuals goes through each group in turn: for each
// individual, its influence in the group's repetitions (the sums kept in
// registers), then at once its update, lanes across the repetitions (its
// row of levels, its own level and anchor the same in every lane where the
// repetitions share them). The statuses are read from the run's bits
// (r.sbits: bit l of an individual's word in a group is its status in
// repetition j0 + l); S and the switch steps, in the caller's order, are
// written only at a switch, which happens at most once per level in a run.

// The influence of internal individual i in NV vectors of V (a row of X
// that wide), each sum from 0.0 in the order of the ties.
template <class V, int NV>
inline __attribute__((always_inline)) void ties_row(const double *X,
                                                    const tie_column &c,
                                                    V *acc) {
  const int VL = (int) (sizeof(V) / sizeof(double)), W = VL * NV;
  _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) acc[v] = V{};
  for (int q = 0; q < c.len; q++) {
    const double *x = X + (ptrdiff_t) c.idx[q] * W;
    const double wq = c.w[q];
    _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) {
      V xv;
      memcpy(&xv, x + v * VL, sizeof xv);
      V p = xv * wq;
      acc[v] += p;
    }
  }
}

// Individuals a ... a+ni-1 (internal) through step t in the repetitions of
// group gr (NV vectors of V; sb: the group's status bits). The new levels
// go to their rows of Xn or, in the last step in the caller's order, to U
// and Nb through the tile (influences at tile, levels at tile + 2*k*TILE,
// a repetition's ROWS_TILE values side by side); the influences also to
// nbrows where it is given. anct: the tile's anchors, gathered (or null).
// Adds the switches to cnt (by repetition); returns whether a new level is
// NaN. STATUS false: levels only (a step that is made again).
template <class V, int NV, bool BATCH, bool LAST, bool STATUS, bool NZ>
inline __attribute__((always_inline)) bool group_tile(
    const rows_run_data &r, const group &gr, uint16_t *sb, const double *Xo,
    double *Xn, int a, int ni, int t, unsigned *cnt, double *tile,
    double *nbrows, const double *anct) {
  enum { VW = (int) (sizeof(V) / sizeof(double)), W = VW * NV };
  typedef decltype(V{} > V{}) VM;
  const step_data &d = *r.d;
  lane_consts<VW> lc;
  lane_consts_init(lc, d, t);
  const int m = d.m, j0 = gr.j0, swv = d.step0 + t;
  const double *X = Xo + gr.off;
  double *Y = LAST ? NULL : Xn + gr.off;
  double *NR = nbrows != NULL ? nbrows + gr.off : NULL;
  double *tnb = tile + (ptrdiff_t) j0 * ROWS_TILE,
         *tu = tile + (ptrdiff_t) (2 * d.k + j0) * ROWS_TILE;
  const double *ancb = d.Anc + (ptrdiff_t) (t - 1) * d.anc_step;
  const double *icb = r.icp != NULL ? r.icp : d.Ic;
  VM isnan = VM{};
  for (int ii = 0; ii < ni; ii++) {
    const int i = a + ii;
    V acc[NV], ic[NV], al[NV], u2[NV];
    ties_row<V, NV>(X, column_at(r, i), acc);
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
      lanes_level<VW, NZ>(lc, acc[q], u, al[q], ic[q], z, u2[q]);
      if (BATCH) isnan |= u2[q] != u2[q];
    }
    if (LAST) {
      for (int q = 0; q < NV; q++)
        for (int l = 0; l < VW; l++) {
          tu[(q * VW + l) * ROWS_TILE + ii] = u2[q][l];
          tnb[(q * VW + l) * ROWS_TILE + ii] = acc[q][l];
        }
    } else {
      _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++)
        memcpy(Y + (ptrdiff_t) i * W + q * VW, &u2[q], sizeof(V));
    }
    if (NR != NULL)
      for (int q = 0; q < NV; q++) memcpy(NR + (ptrdiff_t) i * W + q * VW, &acc[q], sizeof(V));
    if (STATUS) {
      const unsigned bits = sb[i];
      if (bits != 0) {
        unsigned stay = 0;
        _Pragma("GCC unroll 16") for (int q = 0; q < NV; q++)
          stay |= lane_bits(lc.thr > u2[q]) << (q * VW);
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
  if (LAST)
    for (int l = 0; l < W; l++) {
      const ptrdiff_t o = (ptrdiff_t) (j0 + l) * m + a;
      memcpy(d.U + o, tu + l * ROWS_TILE, (size_t) ni * sizeof(double));
      if (!r.scratch) memcpy(d.Nb + o, tnb + l * ROWS_TILE, (size_t) ni * sizeof(double));
    }
  bool any = false;
  for (int l = 0; l < VW; l++) any |= isnan[l] != 0;
  return any;
}

// The same for a group of one repetition, in plain doubles.
template <bool BATCH, bool LAST, bool STATUS>
inline __attribute__((always_inline)) bool group_tile_1(
    const rows_run_data &r, const group &gr, uint16_t *sb, const double *Xo,
    double *Xn, int a, int ni, int t, unsigned *cnt, double *tile,
    double *nbrows, const double *anct) {
  const step_data &d = *r.d;
  const int m = d.m, j = gr.j0, swv = d.step0 + t;
  const double *X = Xo + gr.off;
  double *Y = LAST ? NULL : Xn + gr.off;
  double *NR = nbrows != NULL ? nbrows + gr.off : NULL;
  double *tnb = tile + (ptrdiff_t) j * ROWS_TILE,
         *tu = tile + (ptrdiff_t) (2 * d.k + j) * ROWS_TILE;
  const double *ancb = d.Anc + (ptrdiff_t) (t - 1) * d.anc_step + (ptrdiff_t) j * d.anc_rep;
  const double *icb = r.icp != NULL ? r.icp : r.ic_shared ? d.Ic : d.Ic + (ptrdiff_t) j * d.ic_rep;
  bool any = false;
  for (int ii = 0; ii < ni; ii++) {
    const int i = a + ii;
    const tie_column c = column_at(r, i);
    double nu = 0.0;
    for (int q = 0; q < c.len; q++) {
      double p = X[c.idx[q]] * c.w[q];
      nu += p;
    }
    const double u = X[i], alpha = anct != NULL ? anct[ii] : ancb[i];
    double z = nu + change(icb[i] - nu, d.ra[0], d.ra[1]);
    z = z * d.g;
    double u1 = u + change(z - u, d.rb[0], d.rb[1]);
    double u2 = alpha + change(u1 - alpha, d.rc[0], d.rc[1]);
    if (LAST) {
      tu[ii] = u2;
      tnb[ii] = nu;
    } else {
      Y[i] = u2;
    }
    if (NR != NULL) NR[i] = nu;
    if (BATCH) any |= u2 != u2;
    if (STATUS && sb[i] != 0 && !(d.thr > u2)) {
      sb[i] = 0;
      const ptrdiff_t p = (ptrdiff_t) j * m + (r.perm != NULL ? r.perm[i] : i);
      d.S[p] = 0;
      if (BATCH) d.swstep[p] = swv;
      cnt[j]++;
    }
  }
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

typedef double v2d __attribute__((vector_size(16)));
#if defined(STEP_X86)
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
#endif

// Individuals i0 ... i1-1 through step t, a tile at a time through every
// group (V2 ... V16: the vectors and their count for each width). Returns
// the lowest NaN position (INT_MAX none).
template <bool BATCH, bool LAST, bool STATUS, bool NZ, class V2, class V4,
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
  const bool fetch = d.ties > 32768;
  for (int a = i0; a < i1; a += ROWS_TILE) {
    const int ni = i1 - a < ROWS_TILE ? i1 - a : ROWS_TILE;
    // the row numbers and weights of the next tile, whole (each column's may
    // lie anywhere)
    for (int p = a + ROWS_TILE; fetch && p < a + 2 * ROWS_TILE && p < d.m; p++) {
      const tie_column col = column_at(r, p);
      for (int q = 0; q < col.len; q += 16) __builtin_prefetch(col.idx + q);
      for (int q = 0; q < col.len; q += 8) __builtin_prefetch(col.w + q);
    }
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
      case 16: nan |= group_tile<V16, N16, BATCH, LAST, STATUS, NZ>(GROUP_ARGS); break;
      case 8: nan |= group_tile<V8, N8, BATCH, LAST, STATUS, NZ>(GROUP_ARGS); break;
      case 4: nan |= group_tile<V4, N4, BATCH, LAST, STATUS, NZ>(GROUP_ARGS); break;
      case 2: nan |= group_tile<V2, 1, BATCH, LAST, STATUS, NZ>(GROUP_ARGS); break;
      default: nan |= group_tile_1<BATCH, LAST, STATUS>(GROUP_ARGS);
      }
#undef GROUP_ARGS
    }
    if (BATCH && nan) {
      const int p = tile_first_nan(r, Xn, LAST, a, ni);
      if (p < first) first = p;
    }
  }
  return first;
}

typedef int (*block_fct)(const rows_run_data &, const double *, double *, int,
                         int, int, unsigned *, double *, double *);

#define ROWS_SET(suffix, attr, V4, N4, V8, N8, V16, N16)                        \
  template <bool BATCH, bool LAST, bool STATUS, bool NZ>                        \
  attr int block_##suffix(const rows_run_data &r, const double *Xo, double *Xn, \
                          int i0, int i1, int t, unsigned *cnt, double *tile,   \
                          double *nbrows) {                                     \
    return block_step<BATCH, LAST, STATUS, NZ, v2d, V4, N4, V8, N8, V16, N16>(  \
        r, Xo, Xn, i0, i1, t, cnt, tile, nbrows);                               \
  }                                                                             \
  template <bool NZ>                                                            \
  block_fct pick_nz_##suffix(bool batch, bool last, bool status) {              \
    if (!status) return last ? block_##suffix<true, true, false, NZ>            \
                             : block_##suffix<true, false, false, NZ>;          \
    if (batch) return last ? block_##suffix<true, true, true, NZ>               \
                           : block_##suffix<true, false, true, NZ>;             \
    return last ? block_##suffix<false, true, true, NZ>                         \
                : block_##suffix<false, false, true, NZ>;                       \
  }                                                                             \
  block_fct pick_##suffix(bool batch, bool last, bool status, bool nz) {        \
    return nz ? pick_nz_##suffix<true>(batch, last, status)                     \
              : pick_nz_##suffix<false>(batch, last, status);                   \
  }

ROWS_SET(base, , v2d, 2, v2d, 4, v2d, 8)
#if defined(STEP_X86)
ROWS_SET(avx2, STEP_AVX2, v4d, 1, v4d, 2, v4d, 4)
ROWS_SET(avx512, STEP_AVX512, v4d, 1, v8d, 1, v8d, 2)
#endif

block_fct pick_block(int level, bool batch, bool last, bool status, bool nz) {
#if defined(STEP_X86)
  if (level >= 2) return pick_avx512(batch, last, status, nz);
  if (level == 1) return pick_avx2(batch, last, status, nz);
#endif
  return pick_base(batch, last, status, nz);
}

// ---- the region ------------------------------------------------------------------

void split(int n, int T, int tid, ptrdiff_t *lo, ptrdiff_t *hi, ptrdiff_t N) {
  (void) n;
  const ptrdiff_t q = N / T, rem = N % T;
  *lo = tid * q + (tid < rem ? tid : rem);
  *hi = *lo + q + (tid < rem ? 1 : 0);
}

// L_0: the levels of U (column j at U + j*m) side by side, individuals
// lo ... hi-1.
void lay_out(const rows_run_data &r, double *X, ptrdiff_t lo, ptrdiff_t hi) {
  const step_data &d = *r.d;
  for (int q = 0; q < r.ng; q++) {
    const group &gr = r.g[q];
    double *x = X + gr.off;
    for (ptrdiff_t i = lo; i < hi; i++)
      for (int l = 0; l < gr.w; l++)
        x[i * gr.w + l] = d.U[(ptrdiff_t) (gr.j0 + l) * d.m + i];
  }
}

// L_0 in the run's order: the levels of the caller's individuals lo ...
// hi-1 (columns of U) into their rows of X.
void lay_out_ordered(const rows_run_data &r, double *X, ptrdiff_t lo, ptrdiff_t hi) {
  const step_data &d = *r.d;
  for (int q = 0; q < r.ng; q++) {
    const group &gr = r.g[q];
    double *x = X + gr.off;
    for (ptrdiff_t i = lo; i < hi; i++) {
      double *row = x + (ptrdiff_t) r.inv[i] * gr.w;
      for (int l = 0; l < gr.w; l++) row[l] = d.U[(ptrdiff_t) (gr.j0 + l) * d.m + i];
    }
  }
}

// In the run's own order: rows lo ... hi-1 of X from the rows of the
// caller's order in R (one row of each group per individual).
void order_rows(const rows_run_data &r, const double *R, double *X, int lo, int hi) {
  for (int i = lo; i < hi; i++)
    for (int q = 0; q < r.ng; q++) {
      const group &gr = r.g[q];
      memcpy(X + gr.off + (ptrdiff_t) i * gr.w, R + gr.off + (ptrdiff_t) r.perm[i] * gr.w,
             (size_t) gr.w * sizeof(double));
    }
}

// The caller's individuals lo ... hi-1 of the rows R (in the run's order)
// into columns (repetition j at C + j*m).
void rows_to_columns(const rows_run_data &r, const double *R, double *C, int lo, int hi) {
  const int m = r.d->m;
  for (int i = lo; i < hi; i++) {
    const ptrdiff_t ri = r.inv[i];
    for (int q = 0; q < r.ng; q++) {
      const group &gr = r.g[q];
      const double *x = R + gr.off + ri * gr.w;
      for (int l = 0; l < gr.w; l++) C[(ptrdiff_t) (gr.j0 + l) * m + i] = x[l];
    }
  }
}

// V from Nb (the target of the last step), positions lo ... hi-1.
void targets(const step_data &d, ptrdiff_t lo, ptrdiff_t hi) {
  for (ptrdiff_t p = lo; p < hi; p++) {
    double nu = d.Nb[p];
    double z = nu + change(d.Ic[(p / d.m) * d.ic_rep + p % d.m] - nu, d.ra[0], d.ra[1]);
    d.V[p] = z * d.g;
  }
}

// On one thread between the steps: the records of step t before it (the
// recorded levels and their influence from L_q).
void records_before(rows_run_data &r, int t, const double *Xo) {
  const step_data &d = *r.d;
  for (int c = 0; c < d.L; c++) {
    const int p = d.rec[c], i = internal_of(r, p % d.m), j = p / d.m;
    d.recU0[t + (ptrdiff_t) c * d.Nt] = level_at(r, Xo, i, j);
    r.recnb[c] = influence_at(r, Xo, i, j);
  }
}

// After step t: the counts of every thread, the records after the step.
void close_step(rows_run_data &r, int t, const double *Xn, bool last) {
  const step_data &d = *r.d;
  const int slot = (t - r.t0) & 1;
  for (int j = 0; j < d.k; j++) {
    unsigned c = 0;
    for (int h = 0; h < r.T; h++) c += r.part[((ptrdiff_t) h * 2 + slot) * d.k + j];
    d.Cnt[t + (ptrdiff_t) j * d.Nt] = (int) c;
    d.Tot[j] = (int) ((unsigned) d.Tot[j] + c);
  }
  if (!r.records) return;
  for (int c = 0; c < d.L; c++) {
    const int p = d.rec[c];
    const ptrdiff_t cur = t + (ptrdiff_t) c * d.Nt;
    const double a = d.Anc[(t - 1) * d.anc_step + (ptrdiff_t) (p / d.m) * d.anc_rep + p % d.m];
    d.recU[cur] = last ? d.U[p] : level_at(r, Xn, internal_of(r, p % d.m), p / d.m);
    d.recIc[cur] = d.Ic[(ptrdiff_t) (p / d.m) * d.ic_rep + p % d.m];
    d.recNb[cur] = r.recnb[c];
    d.recAnc[cur] = a;
    d.recSum[cur] = a + d.recSum[cur - 1];
  }
}

// The ties of internal individuals lo ... hi-1 in the run's order (their
// table entries point to the copy), and their own levels. Each thread
// first counts the ties of its individuals; a barrier later it knows where
// its part of the copy begins.
void order_ties(rows_run_data &r, int lo, int hi, int tid, int *sense) {
  const step_data &d = *r.d;
  double *icp = (double *) r.icp;
  int64_t mine = 0;
  for (int i = lo; i < hi; i++) mine += d.cols[r.perm[i]].len;
  r.tie_parts[tid] = mine;
  barrier_wait(&r.bar, r.gt, r.T, sense);
  int64_t at = 0;
  for (int h = 0; h < tid; h++) at += r.tie_parts[h];
  for (int i = lo; i < hi; i++) {
    const tie_column &c = d.cols[r.perm[i]];
    r.tie_off[i] = at;
    int *idx = r.cols_idx + at;
    for (int q = 0; q < c.len; q++) idx[q] = r.inv[c.idx[q]];
    memcpy(r.cols_w + at, c.w, (size_t) c.len * sizeof(double));
    at += c.len;
    icp[i] = d.Ic[r.perm[i]];
  }
  if (hi == d.m) r.tie_off[d.m] = at;
}

// The status bits of the caller's individuals lo ... hi-1 (see sbits).
void status_bits(rows_run_data &r, ptrdiff_t lo, ptrdiff_t hi) {
  const step_data &d = *r.d;
  unsigned odd = 0;
  for (int q = 0; q < r.ng; q++) {
    const group &gr = r.g[q];
    uint16_t *sb = r.sbits + (ptrdiff_t) q * d.m;
    const int *S = d.S + (ptrdiff_t) gr.j0 * d.m;
    for (ptrdiff_t i = lo; i < hi; i++) {
      unsigned b = 0;
      for (int l = 0; l < gr.w; l++) {
        const int s = S[(ptrdiff_t) l * d.m + i];
        odd |= (unsigned) s > 1u;
        b |= (unsigned) (s != 0) << l;
      }
      sb[internal_of(r, (int) i)] = (uint16_t) b;
    }
  }
  if (odd) __atomic_store_n(&r.odd, 1, __ATOMIC_RELAXED);
}

void rows_body(rows_run_data &r, int tid) {
  const step_data &d = *r.d;
  int sense = 0;
  const int T = r.T;
  ptrdiff_t lo, hi;
  unsigned *part = r.part + (ptrdiff_t) tid * 2 * d.k;
  double *tile = r.tiles + (ptrdiff_t) tid * (3 * d.k + 1) * ROWS_TILE;
  split(d.m, T, tid, &lo, &hi, d.m);
  // the statuses as bits first: one other than 0 and 1 leaves the run to
  // the split over repetitions, before anything is written
  status_bits(r, lo, hi);
  barrier_wait(&r.bar, r.gt, T, &sense);
  if (__atomic_load_n(&r.odd, __ATOMIC_RELAXED)) return;
  if (r.perm == NULL) {
    lay_out(r, layout_of(r, 0), lo, hi);
  } else if (r.own_pair) {
    // straight into the run's order (V's array may hold the ties)
    lay_out_ordered(r, layout_of(r, 0), lo, hi);
    if (!r.ties_ready) order_ties(r, (int) lo, (int) hi, tid, &sense);
  } else {
    // side by side in the caller's order in the other free array, then the
    // rows into the run's order (a row of 8k bytes read per individual)
    double *R = layout_of(r, 0) == r.buf[1] ? r.buf[2] : r.buf[1];
    lay_out(r, R, lo, hi);
    barrier_wait(&r.bar, r.gt, T, &sense);
    order_rows(r, R, layout_of(r, 0), (int) lo, (int) hi);
    order_ties(r, (int) lo, (int) hi, tid, &sense);
  }
  // Ic is read at every step: where its columns are all the same (a driver
  // that repeats one Ic), column 0 serves, and the step reads m values
  // instead of m*k (as where the caller gives m of them: ic_rep 0)
  if (r.perm == NULL && d.ic_rep != 0 && d.k > 1) {
    bool same = r.t1 > r.t0;  // one step would read Ic just once anyway
    for (int j = 1; j < d.k && same; j++)
      same = memcmp(d.Ic + lo, d.Ic + (ptrdiff_t) j * d.m + lo,
                    (size_t) (hi - lo) * sizeof(double)) == 0;
    if (!same) __atomic_store_n(&r.ic_differs, 1, __ATOMIC_RELAXED);
  }
  barrier_wait(&r.bar, r.gt, T, &sense);
  if (tid == 0) r.ic_shared = !__atomic_load_n(&r.ic_differs, __ATOMIC_RELAXED);
  barrier_wait(&r.bar, r.gt, T, &sense);
  int t = r.t0;
  bool last = false;
  for (;; t++) {
    const int q = t - r.t0;
    last = t == r.t1;
    const double *Xo = layout_of(r, q);
    // in the run's own order the last step too writes rows: the levels to
    // Nb's array, the influences to U's; they go to the caller's columns
    // after it
    const bool rows_last = last && r.perm != NULL;
    double *Xn = rows_last && !r.own_pair ? r.buf[1] : last && !rows_last ? NULL : layout_of(r, q + 1);
    double *nbrows = rows_last && !r.own_pair ? r.buf[0] : NULL;
    if (tid == 0) {
      // the other counter was last used in the step before, behind a barrier
      __atomic_store_n(&r.counter[(q + 1) & 1], 0, __ATOMIC_RELAXED);
      if (r.records) records_before(r, t, Xo);
    }
    unsigned *cnt = part + (q & 1) * d.k;
    for (int j = 0; j < d.k; j++) cnt[j] = 0;
    block_fct f = pick_block(r.level, r.batch, last && !rows_last, true, r.nz);
    int first = INT_MAX;
    for (;;) {
      const int b = __atomic_fetch_add(&r.counter[q & 1], 1, __ATOMIC_ACQ_REL);
      if (b >= r.nblocks) break;
      const int i0 = b * ROWS_BLOCK, i1 = i0 + ROWS_BLOCK < d.m ? i0 + ROWS_BLOCK : d.m;
      const int p = f(r, Xo, Xn, i0, i1, t, cnt, tile, nbrows);
      if (p < first) first = p;
    }
    if (first != INT_MAX && r.stop_nan) {
      atomic_min(&r.stop_t, t);
      atomic_min(&r.stop_p, first);
    }
    barrier_wait(&r.bar, r.gt, T, &sense);
    const bool stop = r.stop_nan && load_acquire(&r.stop_t) <= t;
    if (tid == 0) close_step(r, t, Xn, last && !rows_last);
    // the status records read S, which the next step writes; a step made
    // again writes over the layouts the records read
    if (r.rec_status || (stop && !last) || rows_last) {
      if (tid == 0 && r.rec_status)
        for (int i = 0; i < d.m; i++) d.recS[t + (ptrdiff_t) i * d.Nt] = d.S[i];
      barrier_wait(&r.bar, r.gt, T, &sense);
    }
    if (last || stop) break;
  }
  if (!last && !r.own_pair) {
    // stopped after step t: U and Nb of step t again from L_q, in V's array
    const int q = t - r.t0;
    const double *P = layout_of(r, q);
    if (P != r.buf[2]) {
      split(d.m, T, tid, &lo, &hi, d.n);
      memcpy(r.buf[2] + lo, P + lo, (size_t) (hi - lo) * sizeof(double));
      barrier_wait(&r.bar, r.gt, T, &sense);
    }
    block_fct f = pick_block(r.level, true, r.perm == NULL, false, r.nz);
    unsigned *cnt = part + ((q + 1) & 1) * d.k;
    split(d.m, T, tid, &lo, &hi, d.m);
    if (r.perm == NULL) f(r, r.buf[2], NULL, (int) lo, (int) hi, t, cnt, tile, NULL);
    else f(r, r.buf[2], r.buf[1], (int) lo, (int) hi, t, cnt, tile, r.buf[0]);
  }
  barrier_wait(&r.bar, r.gt, T, &sense);
  if (r.own_pair) {
    // the rows of the last step run to U's array in the caller's columns
    // (through Nb's array where they lie in U's)
    const double *R = layout_of(r, t - r.t0 + 1);
    split(d.m, T, tid, &lo, &hi, d.m);
    if (R == r.buf[1]) {
      rows_to_columns(r, r.buf[1], r.buf[0], (int) lo, (int) hi);
    } else {
      rows_to_columns(r, r.buf[0], r.buf[1], (int) lo, (int) hi);
      barrier_wait(&r.bar, r.gt, T, &sense);
      split(d.m, T, tid, &lo, &hi, d.n);
      memcpy(r.buf[0] + lo, r.buf[1] + lo, (size_t) (hi - lo) * sizeof(double));
    }
  } else if (r.perm != NULL) {
    // the levels (rows in Nb's array) to V's array in the caller's columns,
    // the influences (rows in U's) to Nb's, the levels on to U's
    split(d.m, T, tid, &lo, &hi, d.m);
    rows_to_columns(r, r.buf[1], r.buf[2], (int) lo, (int) hi);
    barrier_wait(&r.bar, r.gt, T, &sense);
    rows_to_columns(r, r.buf[0], r.buf[1], (int) lo, (int) hi);
    barrier_wait(&r.bar, r.gt, T, &sense);
    split(d.m, T, tid, &lo, &hi, d.n);
    memcpy(r.buf[0] + lo, r.buf[2] + lo, (size_t) (hi - lo) * sizeof(double));
  }
  if (r.scratch) return;
  split(d.m, T, tid, &lo, &hi, d.n);
  targets(d, lo, hi);
}

// ---- the run's own order -----------------------------------------------------------
//
// Individuals whose ties lead anywhere in the population read their
// neighbours' levels from anywhere in memory, nearly every tie a cache miss.
// Numbered in the order of a breadth-first search over the ties (from an
// individual at one end of the population: a search from wherever the
// first one ended), neighbours get nearby numbers (batches of six steps or
// more on several threads: below that the moves cost more than they save). The run then works in
// that order: the levels laid out in it, the ties' row numbers renumbered
// (a copy of 4 bytes a tie; each column keeps its order and its weights),
// the status bits kept in it, the own levels and anchors gathered;
// every value is the one of the caller's order. The order is kept for the
// next run on the same weights (a sweep or a fit runs many).

// -1: as found below; 0: never; 1: wherever it can (tests).
int ROWS_ORDER = -1;

struct kept_order {
  const int *idx0, *idx1;  // the first and last column's row numbers
  const double *w0;
  int m;
  int64_t ties;
  uint64_t sample;
  int *perm, *inv;
  uint64_t gen;  // grows whenever the order is made anew
};
kept_order KEPT = {NULL, NULL, NULL, 0, 0, 0, NULL, NULL, 0};

uint64_t sample_of(const step_data &d) {
  uint64_t h = 1469598103934665603ULL;
  for (int s = 0; s < 64; s++) {
    const tie_column &c = d.cols[(int) ((int64_t) d.m * s / 64)];
    for (int q = 0; q < c.len && q < 4; q++) h = (h ^ (uint64_t) (unsigned) c.idx[q]) * 1099511628211ULL;
  }
  return h;
}

// The order of a breadth-first search from `start` (unreached individuals
// start searches of their own, in their order) into order[]; seen: m bytes.
void search(const tie_column *cols, int m, int start, int *order, char *seen) {
  memset(seen, 0, (size_t) m);
  int head = 0, tail = 0, unseen = 0;
  seen[start] = 1;
  order[tail++] = start;
  while (tail < m) {
    if (head == tail) {
      while (seen[unseen]) unseen++;
      seen[unseen] = 1;
      order[tail++] = unseen;
    }
    const tie_column &c = cols[order[head++]];
    for (int q = 0; q < c.len; q++) {
      const int v = c.idx[q];
      if (!seen[v]) {
        seen[v] = 1;
        order[tail++] = v;
      }
    }
  }
}

// Whether the ties of a sample of individuals lead far (more than a
// quarter of them beyond what the caches hold around an individual).
bool ties_scattered(const step_data &d) {
  const int64_t window = 262144 / (8 * d.k) > 1024 ? 262144 / (8 * d.k) : 1024;
  int64_t far = 0, all = 0;
  const int step = d.m > 4096 ? d.m / 4096 : 1;
  for (int i = 0; i < d.m; i += step) {
    const tie_column &c = d.cols[i];
    for (int q = 0; q < c.len; q++) {
      const int64_t gap = (int64_t) c.idx[q] - i;
      far += gap > window || gap < -window;
    }
    all += c.len;
  }
  return far * 4 > all;
}

// Sets r.perm and the rest where the run takes its own order; false where
// its scratch could not be had.
bool order_for(rows_run_data &r, const ctx &x, int nsteps) {
  const step_data &d = *x.d;
  r.perm = r.inv = NULL;
  // the gathered own levels and anchors need them shared by the repetitions
  const bool can = x.batch && d.anc_rep == 0 && (d.ic_rep == 0 || d.k == 1) && d.m > 1;
  if (!can || ROWS_ORDER == 0) return true;
  // laying out and putting back in that order costs about two steps in the
  // caller's order, and each step in it saves about half of one
  if (ROWS_ORDER < 0 && (r.T < 2 || nsteps < 6 || !ties_scattered(d))) return true;
  const uint64_t sample = sample_of(d);
  if (KEPT.perm == NULL || KEPT.m != d.m || KEPT.ties != d.ties || KEPT.idx0 != d.cols[0].idx ||
      KEPT.idx1 != d.cols[d.m - 1].idx || KEPT.w0 != d.cols[0].w || KEPT.sample != sample) {
    free(KEPT.perm);
    free(KEPT.inv);
    KEPT.perm = (int *) malloc((size_t) d.m * sizeof(int));
    KEPT.inv = (int *) malloc((size_t) d.m * sizeof(int));
    char *seen = (char *) malloc((size_t) d.m);
    if (KEPT.perm == NULL || KEPT.inv == NULL || seen == NULL) {
      free(KEPT.perm);
      free(KEPT.inv);
      free(seen);
      KEPT.perm = KEPT.inv = NULL;
      return true;  // the caller's order, then
    }
    search(d.cols, d.m, 0, KEPT.inv, seen);
    search(d.cols, d.m, KEPT.inv[d.m - 1], KEPT.perm, seen);
    free(seen);
    for (int i = 0; i < d.m; i++) KEPT.inv[KEPT.perm[i]] = i;
    KEPT.m = d.m;
    KEPT.ties = d.ties;
    KEPT.idx0 = d.cols[0].idx;
    KEPT.idx1 = d.cols[d.m - 1].idx;
    KEPT.w0 = d.cols[0].w;
    KEPT.sample = sample;
    KEPT.gen++;
  }
  const size_t nt = (size_t) (d.ties > 0 ? d.ties : 1);
  int64_t *off = (int64_t *) malloc(((size_t) d.m + 1) * sizeof(int64_t));
  // where V's array is free (see own_pair), it holds the copy of the ties;
  // a run's next batch finds them there
  r.own_pair = r.scratch;
  r.ties_in_v = r.scratch && (double) nt * 12 <= (double) d.n * 8;
  double *w = r.ties_in_v ? d.V : (double *) malloc(nt * sizeof(double));
  int *idx = r.ties_in_v ? (int *) (d.V + nt) : (int *) malloc(nt * sizeof(int));
  double *icp = NULL;
  rows_kept *rk = r.kept;
  if (r.ties_in_v && rk != NULL) {
    r.ties_ready = r.kept_valid && rk->gen == KEPT.gen && rk->V == d.V && rk->Ic == d.Ic &&
                   rk->m == d.m && rk->k == d.k && rk->ties == d.ties;
    if (!r.ties_ready && rk->cap < d.m) {
      free(rk->tie_off);
      free(rk->icp);
      rk->tie_off = (int64_t *) malloc(((size_t) d.m + 1) * sizeof(int64_t));
      rk->icp = (double *) malloc((size_t) d.m * sizeof(double));
      rk->cap = rk->tie_off != NULL && rk->icp != NULL ? d.m : 0;
    }
    r.ties_kept = rk->cap >= d.m;
    r.ties_ready = r.ties_ready && r.ties_kept;
  }
  if (r.ties_kept) {
    free(off);
    off = rk->tie_off;
    icp = rk->icp;
  } else {
    icp = (double *) malloc((size_t) d.m * sizeof(double));
  }
  int64_t *parts = (int64_t *) malloc((size_t) r.T * sizeof(int64_t));
  if (off == NULL || idx == NULL || w == NULL || icp == NULL || parts == NULL) {
    if (!r.ties_in_v) {
      free(idx);
      free(w);
    }
    if (!r.ties_kept) {
      free(off);
      free(icp);
    }
    free(parts);
    r.own_pair = r.ties_in_v = r.ties_kept = r.ties_ready = false;
    return false;
  }
  r.tie_parts = parts;
  r.perm = KEPT.perm;
  r.inv = KEPT.inv;
  r.tie_off = off;
  r.cols_idx = idx;
  r.cols_w = w;
  r.icp = icp;
  r.ic_shared = true;
  return true;
}

}  // namespace

bool rows_run(const ctx &x, int t0, int t1, int *stop_t, int *stop_p) {
  const step_data &d = *x.d;
  *stop_t = *stop_p = -1;
  const int nsteps = t1 - t0 + 1;
  const double work = ((double) d.ties * ROWS_NS_TIE + (double) d.n * ROWS_NS_LEVEL) * nsteps;
  int want = d.threads;
  if (!test_lift && work / ROWS_GRAIN_NS < want) want = (int) (work / ROWS_GRAIN_NS);
  const int T = kl_threads(want < 1 ? 1 : want);

  // value-initialised: every plain member 0
  rows_run_data *r = new (std::nothrow) rows_run_data();
  if (r == NULL) return false;
  r->d = &d;
  r->batch = x.batch;
  r->level = x.kern->level;
  r->records = x.records && d.L > 0;
  r->rec_status = x.records && d.recS != NULL;
  r->stop_nan = x.stop_nan;
  r->scratch = d.scratch || TEST_SCRATCH;
  r->t0 = t0;
  r->t1 = t1;
  r->T = T;
  int j = 0;
  ptrdiff_t off = 0;
  while (j < d.k) {
    int w = 16;
    while (w > d.k - j) w >>= 1;
    group &gr = r->g[r->ng++];
    gr.j0 = j;
    gr.w = w;
    gr.off = off;
    off += (ptrdiff_t) w * d.m;
    j += w;
  }
  r->cols = d.cols;
  // V's array is written by this batch whichever way it goes: what the run
  // kept there holds only if the batch keeps it anew
  r->kept = x.kept != NULL ? (rows_kept *) *x.kept : NULL;
  if (x.kept != NULL && r->kept == NULL) {
    r->kept = (rows_kept *) calloc(1, sizeof(rows_kept));
    *x.kept = r->kept;
  }
  if (r->kept != NULL) {
    r->kept_valid = r->kept->valid;
    r->kept->valid = false;
  }
  if (!order_for(*r, x, nsteps)) {
    delete r;
    return false;
  }
  r->buf[0] = d.U;
  r->buf[1] = d.Nb;
  r->buf[2] = d.V;
  r->nblocks = (d.m + ROWS_BLOCK - 1) / ROWS_BLOCK;
  r->stop_t = r->stop_p = INT_MAX;
  r->part = (unsigned *) malloc((size_t) T * 2 * d.k * sizeof(unsigned));
  // per thread: a tile's influences, levels before and after, by repetition
  r->tiles = (double *) malloc((size_t) T * (3 * d.k + 1) * ROWS_TILE * sizeof(double));
  r->recnb = (double *) malloc(((size_t) d.L + 1) * sizeof(double));
  r->sbits = (uint16_t *) malloc((size_t) r->ng * d.m * sizeof(uint16_t));
  r->nz = rates_nonzero(d);
  const bool ok = r->part != NULL && r->tiles != NULL && r->recnb != NULL && r->sbits != NULL;
  if (ok) {
    if (T <= 1) {
      rows_body(*r, 0);
    } else {
#ifdef _OPENMP
#pragma omp parallel num_threads(T)
#endif
      {
#ifdef _OPENMP
        const int tid = omp_get_thread_num();
        // a nested region may get fewer threads than it asks for
        if (tid == 0) r->T = omp_get_num_threads();
#pragma omp barrier
#else
        const int tid = 0;
        r->T = 1;
#endif
        rows_body(*r, tid);
      }
      if (r->T > 1) count_parallel++;
    }
    if (r->stop_t != INT_MAX) {
      *stop_t = r->stop_t;
      *stop_p = r->stop_p;
    }
  }
  free(r->part);
  free(r->tiles);
  free(r->recnb);
  free(r->sbits);
  if (r->perm != NULL) {
    if (!r->ties_kept) {
      free(r->tie_off);
      free((void *) r->icp);
    }
    if (!r->ties_in_v) {
      free(r->cols_idx);
      free(r->cols_w);
    }
    free(r->tie_parts);
  }
  const bool odd = r->odd != 0;
  if (ok && !odd && r->ties_kept) {
    rows_kept *rk = r->kept;
    rk->valid = true;
    rk->gen = KEPT.gen;
    rk->V = d.V;
    rk->Ic = d.Ic;
    rk->m = d.m;
    rk->k = d.k;
    rk->ties = d.ties;
  }
  delete r;
  // without its scratch, or with statuses other than 0 and 1, the
  // repetition split runs instead
  return ok && !odd;
}

void rows_forget(void *kept) {
  if (kept != NULL) ((rows_kept *) kept)->valid = false;
}

}  // namespace step

using namespace step;

int step_rows_min_m(int m) {
  const int old = ROWS_MIN_M;
  ROWS_MIN_M = m;
  return old;
}

int step_rows_order(int mode) {
  const int old = ROWS_ORDER;
  ROWS_ORDER = mode;
  return old;
}

int step_test_scratch(int on) {
  const int old = TEST_SCRATCH ? 1 : 0;
  TEST_SCRATCH = on != 0;
  return old;
}

void steps_kept_free(void *kept) {
  rows_kept *rk = (rows_kept *) kept;
  if (rk == NULL) return;
  free(rk->tie_off);
  free(rk->icp);
  free(rk);
}
