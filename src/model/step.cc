// The step's loops on plain pointers, and how its work is shared out.
//
// Values. Every Nb value is summed in one fixed order (dense: one "scalarX"
// product; sparse: its ties in ascending order from 0.0) and the update of
// an individual reads only its own values, so no result depends on which
// thread computes it, on how repetitions are grouped, or on the SIMD width.
//
// Work. Repetitions are grouped in chunks. A thread takes a fresh chunk,
// runs it through the steps and takes the next; once none is fresh, a thread
// with nothing to do asks the holder of the chunk with most steps left to
// hand it over after its current step, and the holder, being the slower of
// the two, retires. So a thread that shares its core with another process
// holds up no one for long, and there is no barrier between steps. Dense
// weights too large for the caches to be shared run the other way: the team
// computes each step's influence together (W read once per step), and a
// barrier of our own separates the steps. Threads that wait spin briefly,
// then yield their core, then sleep.
//
// The thread count follows the work: about one thread per GRAIN_NS.
#include "kleinkram/nofma.h"
#include "model/step.h"
#include "model/dense.h"
#include "kleinkram/threads.h"
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STEP_X86 1
#include <immintrin.h>
#endif

// ---- cost model ----------------------------------------------------------
// Rough nanoseconds on one core; they only steer thread counts and chunk
// widths, never a value.
#define GRAIN_NS 50000.0       // work worth waking one more thread for
#define NS_UPDATE 1.0          // per individual and repetition
#define NS_DENSE 0.05          // per weight and repetition
#define NS_DENSE_VALUE 10.0    // per Nb value (one "scalarX" call)
#define NS_TIE 1.2             // per tie and chunk, whatever its width
#define NS_TIE_LANE 0.06       // per tie and lane of a chunk
// Levels side by side: at most this per thread and for all threads (wider
// rows pay off only while a tie's row stays near in the caches).
#define SCRATCH_BYTES (4.0 * 1024 * 1024)
#define SCRATCH_ALL_BYTES (64.0 * 1024 * 1024)
#define MAX_LANES 16
#define FETCH_TIES 32768       // fewer ties stay in L2 (12 bytes each)
#define SPIN_NS 1e5            // a wait longer than this yields the core
#define YIELD_NS 2e6           // a wait longer than this sleeps

namespace {

// A chunk is held by one thread, given by its holder to the one thread that
// asked for it (and waits for it), or done.
enum { CHUNK_HELD = 0, CHUNK_GIVEN = 1, CHUNK_DONE = 2 };

struct plan {
  int threads;  // of the region
  int cw;       // repetitions per chunk
  int lanes;    // sparse: levels laid side by side (1: read in place)
  int nchunks;
  bool team;    // dense: the team computes each step's influence
};

struct ctx {
  const step_data *d;
  plan p;
  bool records;   // write the records of each step (batches)
  bool batch;     // switch steps
  bool stop_nan;  // a NaN level ends the run
  const int *rec_off, *rec_items;  // records by chunk, or null: scan all
  double *Ua;     // team form: the levels copied line by line, or null
  int ldu;        // doubles between the columns of Ua
};

// ---- waiting -----------------------------------------------------------------

inline void cpu_relax() {
#if defined(STEP_X86)
  __builtin_ia32_pause();
#endif
}

inline int ld(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void st(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Where the threads of a region sleep when there is nothing to do for a
// while. Every change that a thread may wait for is followed by wake().
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int sleepers;
};

// Spin for up to SPIN_NS, then yield the core for up to YIELD_NS, then
// sleep until woken. A spinning thread answers at once but holds a core; a
// yielding one gives its core to any other process that wants it, but may
// then wait a time slice for it; waking a sleeping one takes longest (most
// of all in a virtual machine). Short waits (the end of a step) spin, long
// ones (the end of a batch) sleep.
template <class F> void wait_for(gate &g, F ready) {
  typedef std::chrono::steady_clock clock;
  const clock::time_point start = clock::now();
  for (int i = 1;; i++) {
    if (ready()) return;
    cpu_relax();
    if (i % 64 == 0 && clock::now() - start > std::chrono::nanoseconds((long long) SPIN_NS))
      break;
  }
  for (int i = 1;; i++) {
    if (ready()) return;
    std::this_thread::yield();
    if (i % 16 == 0 && clock::now() - start > std::chrono::nanoseconds((long long) YIELD_NS))
      break;
  }
  std::unique_lock<std::mutex> lock(g.mu);
  __atomic_add_fetch(&g.sleepers, 1, __ATOMIC_SEQ_CST);
  // pairs with the fence in wake(): either this sees the change, or wake()
  // sees the sleeper
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  while (!ready()) g.cv.wait(lock);
  __atomic_sub_fetch(&g.sleepers, 1, __ATOMIC_SEQ_CST);
}

void wake(gate &g) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (__atomic_load_n(&g.sleepers, __ATOMIC_SEQ_CST) == 0) return;
  { std::lock_guard<std::mutex> lock(g.mu); }
  g.cv.notify_all();
}

// Sense-reversing barrier of the team.
struct team_barrier {
  int count, sense;
};

void barrier_wait(team_barrier *b, gate &g, int nthreads, int *my_sense) {
  const int s = !*my_sense;
  *my_sense = s;
  if (__atomic_add_fetch(&b->count, 1, __ATOMIC_ACQ_REL) == nthreads) {
    __atomic_store_n(&b->count, 0, __ATOMIC_RELAXED);
    st(&b->sense, s);
    wake(g);
  } else {
    wait_for(g, [&] { return ld(&b->sense) == s; });
  }
}

// ---- the update --------------------------------------------------------------

// The change of one stage: the first rate for a positive difference, the
// second otherwise (NaN included); a rate of exactly 0 changes nothing.
// Written as selections, so that the loop below runs in SIMD lanes: every
// lane computes exactly what the scalar code would.
inline double change(double diff, double r_pos, double r_other) {
  double rho = diff > 0 ? r_pos : r_other;
  double c = diff * rho;
  return rho == 0 ? 0.0 : c;
}

// Level, target and status of individuals i0 ... m-1 of repetition j at
// step t, one at a time; adds to *count. In batches also the switch steps;
// returns whether a new level is NaN.
template <bool BATCH>
inline __attribute__((always_inline)) bool update_tail(const step_data &d,
                                                       int j, int t, int i0,
                                                       unsigned *count) {
  const ptrdiff_t off = (ptrdiff_t) j * d.m;
  double *U = d.U + off, *V = d.V + off;
  const double *Ic = d.Ic + off, *Nb = d.Nb + off;
  const double *anc = d.Anc + (t - 1) * d.anc_step + (ptrdiff_t) j * d.anc_rep;
  int *S = d.S + off;
  int *sw = BATCH ? d.swstep + off : NULL;
  const int swv = d.step0 + t;
  bool nan = false;
  for (int i = i0; i < d.m; i++) {
    double nu = Nb[i], u = U[i], alpha = anc[i];
    double z = nu + change(Ic[i] - nu, d.ra[0], d.ra[1]);
    z = z * d.g;
    V[i] = z;
    double u1 = u + change(z - u, d.rb[0], d.rb[1]);
    double u2 = alpha + change(u1 - alpha, d.rc[0], d.rc[1]);
    U[i] = u2;
    // status 0 stays 0; an active one stays only while below the threshold
    int s = S[i];
    int s2 = (s != 0) & (d.thr > u2);
    S[i] = s2;
    *count += (unsigned) (s ^ s2);
    if (BATCH) {
      if (s != 0 && s2 == 0) sw[i] = swv;
      nan |= u2 != u2;
    }
  }
  return nan;
}

// Vectors of VL doubles, of VL ints and the masks of their comparisons.
template <int VL> struct lanes_of;
template <> struct lanes_of<2> {
  typedef double d __attribute__((vector_size(16)));
  typedef int i __attribute__((vector_size(8)));
  typedef unsigned u __attribute__((vector_size(8)));
};
#if defined(STEP_X86)
template <> struct lanes_of<4> {
  typedef double d __attribute__((vector_size(32)));
  typedef int i __attribute__((vector_size(16)));
  typedef unsigned u __attribute__((vector_size(16)));
};
template <> struct lanes_of<8> {
  typedef double d __attribute__((vector_size(64)));
  typedef int i __attribute__((vector_size(32)));
  typedef unsigned u __attribute__((vector_size(32)));
};
#endif

// The constants of the update, one per lane. A rate that is 0 gives a
// change of +0.0 whatever the difference: its mask clears the product.
template <int VL> struct lane_consts {
  typedef typename lanes_of<VL>::d VD;
  typedef typename lanes_of<VL>::i VI;
  typedef decltype(VD{} > VD{}) VM;
  VD zero, g, thr, ra0, ra1, rb0, rb1, rc0, rc1;
  VM ma0, ma1, mb0, mb1, mc0, mc1;  // all ones where the rate is not 0
  VI swv, izero;
};

// The new values of individuals i ... i+VL-1 of one repetition (its arrays
// at U, ...), from their values before the step; nothing is stored. Each
// lane computes exactly what update_tail() computes, selections as bit
// masks: both products of a difference are formed and the one of the rate
// its sign selects is kept (the same product, and the multiplication need
// not wait for the comparison). NZ: no rate is 0, so that no product needs
// its mask.
template <int VL, bool BATCH, bool NZ>
inline __attribute__((always_inline)) void lanes_block(
    const lane_consts<VL> &c, const double *U, const double *Ic,
    const double *Nb, const double *anc, const int *S, const int *sw, int i,
    typename lanes_of<VL>::d &z, typename lanes_of<VL>::d &u2,
    typename lanes_of<VL>::i &s2, typename lanes_of<VL>::i &w,
    typename lanes_of<VL>::u &inc, decltype(typename lanes_of<VL>::d{} >
                                            typename lanes_of<VL>::d{}) &nan) {
  typedef typename lanes_of<VL>::d VD;
  typedef typename lanes_of<VL>::i VI;
  typedef typename lanes_of<VL>::u VU;
  typedef decltype(VD{} > VD{}) VM;
  const VD zero = c.zero;
#define STEP_CHANGE(diff, rp, ro, mp, mo)                                \
  ({                                                                     \
    VM pos_ = (diff) > zero;                                             \
    VM cp_ = (VM) ((diff) * (rp)), co_ = (VM) ((diff) * (ro));           \
    if (!NZ) {                                                           \
      cp_ &= (mp);                                                       \
      co_ &= (mo);                                                       \
    }                                                                    \
    (VD) ((cp_ & pos_) | (co_ & ~pos_));                                 \
  })
  VD nu, u, alpha, ic;
  memcpy(&nu, Nb + i, sizeof nu);
  memcpy(&u, U + i, sizeof u);
  memcpy(&alpha, anc + i, sizeof alpha);
  memcpy(&ic, Ic + i, sizeof ic);
  VD d1 = ic - nu;
  z = nu + STEP_CHANGE(d1, c.ra0, c.ra1, c.ma0, c.ma1);
  z = z * c.g;
  VD d2 = z - u;
  VD u1 = u + STEP_CHANGE(d2, c.rb0, c.rb1, c.mb0, c.mb1);
  VD d3 = u1 - alpha;
  u2 = alpha + STEP_CHANGE(d3, c.rc0, c.rc1, c.mc0, c.mc1);
#undef STEP_CHANGE
  VI s;
  memcpy(&s, S + i, sizeof s);
  VI below = __builtin_convertvector(c.thr > u2, VI);
  VI active = s != c.izero;
  s2 = active & below & 1;
  inc = (VU) (s ^ s2);
  if (BATCH) {
    VI old;
    memcpy(&old, sw + i, sizeof old);
    VI now = active & (s2 == c.izero);
    w = (c.swv & now) | (old & ~now);
    nan = u2 != u2;
  }
}

// The update of repetitions j0 ... j1-1, VL individuals at a time (the
// constants set up once for all of them). Where m is not a multiple of VL
// the last VL individuals are one more block, computed from the values
// before the step before the others are stored and stored last: the
// individuals it shares with the blocks before get the same values twice
// and are counted once. Only fewer than VL individuals go one at a time.
// Counted modulo 2^32: a status other than 0 and 1 counts as active and
// adds old XOR new, and a total may already lie near INT_MAX. Returns the
// first repetition with a new level NaN (batches only), else -1.
template <int VL, bool BATCH, bool NZ>
inline __attribute__((always_inline)) int update_lanes(const step_data &d,
                                                       int j0, int j1, int t) {
  typedef typename lanes_of<VL>::d VD;
  typedef typename lanes_of<VL>::i VI;
  typedef typename lanes_of<VL>::u VU;
  const int m = d.m;
  lane_consts<VL> c;
  typedef decltype(VD{} > VD{}) VM;
  VI izero, keep;
  VU uzero;
  VM mzero;
  const int last = m - VL;               // the last block, if m >= VL
  const bool overlap = m > VL && m % VL != 0;
  const int shared = VL - m % VL;        // its lanes that a block before has
  for (int l = 0; l < VL; l++) {
    c.zero[l] = 0.0; c.g[l] = d.g; c.thr[l] = d.thr;
    c.ra0[l] = d.ra[0]; c.ra1[l] = d.ra[1]; c.rb0[l] = d.rb[0];
    c.rb1[l] = d.rb[1]; c.rc0[l] = d.rc[0]; c.rc1[l] = d.rc[1];
    c.ma0[l] = d.ra[0] != 0 ? -1 : 0; c.ma1[l] = d.ra[1] != 0 ? -1 : 0;
    c.mb0[l] = d.rb[0] != 0 ? -1 : 0; c.mb1[l] = d.rb[1] != 0 ? -1 : 0;
    c.mc0[l] = d.rc[0] != 0 ? -1 : 0; c.mc1[l] = d.rc[1] != 0 ? -1 : 0;
    c.swv[l] = d.step0 + t; c.izero[l] = 0;
    izero[l] = 0; uzero[l] = 0; mzero[l] = 0;
    keep[l] = l >= shared ? -1 : 0;
  }
  int first_nan = -1;
  for (int j = j0; j < j1; j++) {
    const ptrdiff_t off = (ptrdiff_t) j * m;
    double *U = d.U + off, *V = d.V + off;
    const double *Ic = d.Ic + off, *Nb = d.Nb + off;
    const double *anc = d.Anc + (t - 1) * d.anc_step + (ptrdiff_t) j * d.anc_rep;
    int *S = d.S + off;
    int *sw = BATCH ? d.swstep + off : NULL;
    VU count = uzero;
    VM nan = mzero;
    VD lz = c.zero, lu2 = c.zero;
    VI ls2 = izero, lw = izero;
    VM lnan = mzero;
    VU linc = uzero;
    if (overlap) {
      lanes_block<VL, BATCH, NZ>(c, U, Ic, Nb, anc, S, sw, last, lz, lu2, ls2,
                                 lw, linc, lnan);
      linc &= (VU) keep;
    }
    int i = 0;
    for (; i + VL <= m; i += VL) {
      VD z, u2;
      VI s2, w;
      VU inc;
      VM isnan;
      lanes_block<VL, BATCH, NZ>(c, U, Ic, Nb, anc, S, sw, i, z, u2, s2, w,
                                 inc, isnan);
      memcpy(V + i, &z, sizeof z);
      memcpy(U + i, &u2, sizeof u2);
      memcpy(S + i, &s2, sizeof s2);
      count += inc;
      if (BATCH) {
        memcpy(sw + i, &w, sizeof w);
        nan |= isnan;
      }
    }
    unsigned total = 0;
    bool any = false;
    if (overlap) {
      memcpy(V + last, &lz, sizeof lz);
      memcpy(U + last, &lu2, sizeof lu2);
      memcpy(S + last, &ls2, sizeof ls2);
      count += linc;
      if (BATCH) {
        memcpy(sw + last, &lw, sizeof lw);
        nan |= lnan;
      }
      i = m;
    }
    for (int l = 0; l < VL; l++) {
      total += (unsigned) count[l];
      any |= nan[l] != 0;
    }
    any |= update_tail<BATCH>(d, j, t, i, &total);
    d.Cnt[t + (ptrdiff_t) j * d.Nt] = (int) total;
    d.Tot[j] = (int) ((unsigned) d.Tot[j] + total);
    if (any && first_nan < 0) first_nan = j;
  }
  return first_nan;
}

typedef int (*update_fct)(const step_data &, int, int, int);

// No rate 0 (a NaN rate is not 0): the changes need no zero-rate mask.
inline bool rates_nonzero(const step_data &d) {
  return d.ra[0] != 0 && d.ra[1] != 0 && d.rb[0] != 0 && d.rb[1] != 0 &&
         d.rc[0] != 0 && d.rc[1] != 0;
}

#define UPDATE_SET(suffix, attr, VL)                                          \
  attr int update_##suffix(const step_data &d, int j0, int j1, int t) {       \
    return rates_nonzero(d) ? update_lanes<VL, false, true>(d, j0, j1, t)    \
                            : update_lanes<VL, false, false>(d, j0, j1, t);  \
  }                                                                          \
  attr int update_batch_##suffix(const step_data &d, int j0, int j1, int t) { \
    return rates_nonzero(d) ? update_lanes<VL, true, true>(d, j0, j1, t)     \
                            : update_lanes<VL, true, false>(d, j0, j1, t);   \
  }

UPDATE_SET(base, , 2)
#if defined(STEP_X86)
UPDATE_SET(avx2, __attribute__((target("avx2"))), 4)
UPDATE_SET(avx512, __attribute__((target("avx512f"))), 8)
#endif

update_fct UPDATE = update_base, UPDATE_BATCH = update_batch_base;

// ---- neighbour influence -------------------------------------------------------

// Repetition j, its ties read in place.
void ties_in_place(const step_data &d, int j) {
  const int m = d.m;
  const double *U = d.U + (ptrdiff_t) j * m;
  double *Nb = d.Nb + (ptrdiff_t) j * m;
  for (int i = 0; i < m; i++) {
    const int *r = d.cols[i].idx;
    const double *v = d.cols[i].w;
    double s = 0.0;
    for (int q = 0, len = d.cols[i].len; q < len; q++) {
      double p = U[r[q]] * v[q];
      s += p;
    }
    Nb[i] = s;
  }
}

typedef double v2d __attribute__((vector_size(16)));
#if defined(STEP_X86)
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));
#endif

template <class V>
inline __attribute__((always_inline)) void broadcast(V &v, double x) {
  for (int l = 0; l < (int) (sizeof(V) / sizeof(double)); l++) v[l] = x;
}

// The ties of one column from q0 on, added to the NV vectors of acc (row r
// of the levels side by side at X + r*LANES). The unroll keeps acc in
// registers: without it g++ leaves loops of more than two vectors rolled,
// with acc in memory.
template <class V, int NV>
inline __attribute__((always_inline)) void column_ties(const double *X,
                                                       const tie_column &c,
                                                       int q0, V *acc) {
  const int LANES = (int) (sizeof(V) / sizeof(double)) * NV;
  const int *r = c.idx;
  const double *w = c.w;
  for (int q = q0, len = c.len; q < len; q++) {
    const double *x = X + (ptrdiff_t) r[q] * LANES;
    V wv;
    broadcast(wv, w[q]);
    _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) {
      V xv;
      memcpy(&xv, x + v * (LANES / NV), sizeof xv);
      V p = xv * wv;
      acc[v] += p;
    }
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
  const int VL = LANES / NV;
  _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) {
    broadcast(A[v], 0.0);
    broadcast(B[v], 0.0);
  }
  const int *ra = a.idx, *rb = b.idx;
  const double *wa = a.w, *wb = b.w;
  const int n = a.len < b.len ? a.len : b.len;
  for (int q = 0; q < n; q++) {
    const double *xa = X + (ptrdiff_t) ra[q] * LANES;
    const double *xb = X + (ptrdiff_t) rb[q] * LANES;
    V va, vb;
    broadcast(va, wa[q]);
    broadcast(vb, wb[q]);
    _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) {
      V xv;
      memcpy(&xv, xa + v * VL, sizeof xv);
      V p = xv * va;
      A[v] += p;
      memcpy(&xv, xb + v * VL, sizeof xv);
      p = xv * vb;
      B[v] += p;
    }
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
    // the row numbers and weights of the next 8 columns, whole: each
    // column's may lie anywhere (vectors of their own in the list form), too
    // short for the hardware to see a stream, and the rows to load wait on
    // them
    for (int p = i0 + 8; fetch && p < i0 + 16 && p < m; p++) {
      const tie_column &col = d.cols[p];
      for (int q = 0; q < col.len; q += 16) __builtin_prefetch(col.idx + q);
      for (int q = 0; q < col.len; q += 8) __builtin_prefetch(col.w + q);
    }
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
      _Pragma("GCC unroll 16") for (int v = 0; v < NV; v++) broadcast(A[v], 0.0);
      column_ties<V, NV>(X, d.cols[i0 + i], 0, A);
      memcpy(tile + i * LANES, A, sizeof A);
    }
    rows_out<LANES, T8>(tile, m, c, i0, ni, Nb);
  }
}

typedef void (*lanes_fct)(const step_data &, int, int, double *);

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
LANES_SET(avx2, __attribute__((target("avx2"))), false, v2d, v4d, v4d, 2, v4d, 4)
LANES_SET(avx512, __attribute__((target("avx512f"))), true, v2d, v4d, v8d, 1, v8d, 2)
#endif

// Indexed by log2 of the lane count (1 ... 4).
lanes_fct LANES_KERNEL[5];

// The widest instruction set of this processor: 0 plain, 1 AVX2, 2 AVX-512.
int widest_level() {
#if defined(STEP_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return 2;
  if (__builtin_cpu_supports("avx2")) return 1;
#endif
  return 0;
}

int LEVEL = -1;  // of the kernels in use; -1 before the first step

void set_kernels(int level) {
  lanes_fct base[5] = {NULL, lanes2_base, lanes4_base, lanes8_base, lanes16_base};
  memcpy(LANES_KERNEL, base, sizeof base);
  UPDATE = update_base;
  UPDATE_BATCH = update_batch_base;
#if defined(STEP_X86)
  if (level >= 2) {
    lanes_fct k[5] = {NULL, lanes2_avx512, lanes4_avx512, lanes8_avx512,
                      lanes16_avx512};
    memcpy(LANES_KERNEL, k, sizeof k);
    UPDATE = update_avx512;
    UPDATE_BATCH = update_batch_avx512;
  } else if (level == 1) {
    lanes_fct k[5] = {NULL, lanes2_avx2, lanes4_avx2, lanes8_avx2, lanes16_avx2};
    memcpy(LANES_KERNEL, k, sizeof k);
    UPDATE = update_avx2;
    UPDATE_BATCH = update_batch_avx2;
  }
#else
  level = 0;
#endif
  LEVEL = level;
}

void pick_kernels() {
  if (LEVEL < 0) set_kernels(widest_level());
}

int log2_lanes(int lanes) {
  int b = 0;
  while ((1 << b) < lanes) b++;
  return b;
}

// Nb of repetitions j0 ... j1-1 (not in the team form); X is the thread's
// scratch (levels side by side, or a copy of dense level columns), or null.
void influence(const ctx &x, int j0, int j1, double *X) {
  const step_data &d = *x.d;
  const int m = d.m;
  switch (d.form) {
  case FORM_NONE:
    for (ptrdiff_t q = (ptrdiff_t) j0 * m; q < (ptrdiff_t) j1 * m; q++)
      d.Nb[q] = 0.0;
    break;
  case FORM_DENSE:
    dense_influence(d.U, d.W, m, 0, m, j0, j1, d.Nb, X);
    break;
  default:
    if (x.p.lanes > 1 && X != NULL) {
      lanes_fct f = LANES_KERNEL[log2_lanes(x.p.lanes)];
      for (int j = j0; j < j1; j += x.p.lanes)
        f(d, j, j1 - j < x.p.lanes ? j1 - j : x.p.lanes, X);
    } else {
      for (int j = j0; j < j1; j++) ties_in_place(d, j);
    }
  }
}

// ---- records -------------------------------------------------------------------

inline void record_before(const step_data &d, int c, int t) {
  d.recU0[t + (ptrdiff_t) c * d.Nt] = d.U[d.rec[c]];
}

inline void record_after(const step_data &d, int c, int t) {
  const int p = d.rec[c];
  const ptrdiff_t cur = t + (ptrdiff_t) c * d.Nt;
  const double a = d.Anc[(t - 1) * d.anc_step + (ptrdiff_t) (p / d.m) * d.anc_rep + p % d.m];
  d.recU[cur] = d.U[p];
  d.recIc[cur] = d.Ic[p];
  d.recNb[cur] = d.Nb[p];
  d.recAnc[cur] = a;
  d.recSum[cur] = a + d.recSum[cur - 1];
}

void record_status(const step_data &d, int t) {
  for (int i = 0; i < d.m; i++) d.recS[t + (ptrdiff_t) i * d.Nt] = d.S[i];
}

// The records of chunk ch (repetitions j0 ... j1-1), before or after step t.
void chunk_records(const ctx &x, int ch, int j0, int j1, int t, bool after) {
  const step_data &d = *x.d;
  if (x.rec_off != NULL) {
    for (int q = x.rec_off[ch]; q < x.rec_off[ch + 1]; q++) {
      if (after) record_after(d, x.rec_items[q], t);
      else record_before(d, x.rec_items[q], t);
    }
  } else {
    for (int c = 0; c < d.L; c++) {
      const int j = d.rec[c] / d.m;
      if (j < j0 || j >= j1) continue;
      if (after) record_after(d, c, t);
      else record_before(d, c, t);
    }
  }
  if (after && j0 == 0 && d.recS != NULL) record_status(d, t);
}

// ---- one chunk, one step -------------------------------------------------------

// Step t of chunk ch; returns the lowest position whose new level is NaN
// (when that ends the run), else -1.
int chunk_step(const ctx &x, int ch, int t, double *X) {
  const step_data &d = *x.d;
  const int j0 = ch * x.p.cw;
  const int j1 = j0 + x.p.cw < d.k ? j0 + x.p.cw : d.k;
  if (x.records) chunk_records(x, ch, j0, j1, t, false);
  if (!x.p.team) influence(x, j0, j1, X);
  int nanpos = -1;
  if (!x.batch) {
    UPDATE(d, j0, j1, t);
  } else {
    const int j = UPDATE_BATCH(d, j0, j1, t);
    if (j >= 0 && x.stop_nan) {
      const double *U = d.U + (ptrdiff_t) j * d.m;
      int i = 0;
      while (U[i] == U[i]) i++;
      nanpos = j * d.m + i;
    }
  }
  if (x.records) chunk_records(x, ch, j0, j1, t, true);
  return nanpos;
}

// ---- the plan ------------------------------------------------------------------

int lanes_for(int c) {
  int l = 1;
  while (l < c) l <<= 1;
  return l;
}

// Nanoseconds of one step of c repetitions in one chunk.
double chunk_ns(const step_data &d, int c) {
  double ns = (double) d.m * c * NS_UPDATE;
  if (d.form == FORM_DENSE)
    ns += (double) d.m * c * NS_DENSE_VALUE + (double) d.m * d.m * c * NS_DENSE;
  else if (d.form != FORM_NONE)
    ns += (double) d.ties * (NS_TIE + NS_TIE_LANE * lanes_for(c));
  return ns;
}

plan make_plan(const step_data &d, int nsteps) {
  plan p;
  p.team = false;
  p.lanes = 1;
  if (d.k <= 0) {
    p.threads = 1; p.cw = 1; p.nchunks = 0;
    return p;
  }
  // as if in the widest chunks the repetitions allow
  const int cmax = d.k < MAX_LANES ? d.k : MAX_LANES;
  const double work =
      chunk_ns(d, cmax) * ((d.k + cmax - 1) / cmax) * (double) nsteps;
  int want = d.threads;
  if (work / GRAIN_NS < want) want = (int) (work / GRAIN_NS);
  int T = kl_threads(want < 1 ? 1 : want);
  if (d.form == FORM_DENSE && T > 1 && (d.k == 1 || dense_use_team(d.m, d.k, T))) {
    p.team = true;
    p.threads = T;
    p.cw = d.k / (4 * T);
    if (p.cw < 1) p.cw = 1;
    if (p.cw > MAX_LANES) p.cw = MAX_LANES;
    p.nchunks = (d.k + p.cw - 1) / p.cw;
    return p;
  }
  // The chunk width with the shortest span over T threads; among equals the
  // widest (fewer passes over the weights). Sparse chunks are as wide as
  // their lanes; a dense chunk goes to dense_influence() whole.
  const bool sparse = d.form == FORM_FIXED || d.form == FORM_LIST;
  int cmax_plan = d.k;
  if (sparse) {
    cmax_plan = MAX_LANES;
    while (cmax_plan > 1 && ((double) d.m * cmax_plan * 8 > SCRATCH_BYTES ||
                             (double) d.m * cmax_plan * 8 * T > SCRATCH_ALL_BYTES))
      cmax_plan >>= 1;
  }
  int best = 1;
  double best_ns = -1;
  for (int c = (d.k < cmax_plan ? d.k : cmax_plan); c >= 1; c--) {
    const int nch = (d.k + c - 1) / c;
    const double ns = (double) ((nch + T - 1) / T) * chunk_ns(d, c);
    if (best_ns < 0 || ns < best_ns * (1 - 1e-9)) {
      best = c;
      best_ns = ns;
    }
  }
  p.cw = best;
  p.nchunks = (d.k + best - 1) / best;
  p.lanes = sparse ? lanes_for(best) : 1;
  p.threads = T < p.nchunks ? T : p.nchunks;
  return p;
}

// ---- the region ------------------------------------------------------------------

// What the threads know of one chunk, in a cache line of its own: the
// holder writes its step count every step, and counts of neighbouring
// chunks in one line would move that line between their holders each time.
struct alignas(64) chunk_ctl {
  int state;  // CHUNK_...
  int want;   // 0, or 1 + the thread that asked for the chunk
  int done;   // steps run
  int nan_t, nan_p;
};

struct sched {
  int nchunks, t0, t1;
  int next;      // fresh chunks handed out
  int finished;  // chunks at their end
  int stop_t;    // earliest step that left a level NaN
  chunk_ctl *ch;
  gate *g;
};

void atomic_min(int *p, int v) {
  int old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (v < old && !__atomic_compare_exchange_n(p, &old, v, false,
                                                 __ATOMIC_ACQ_REL,
                                                 __ATOMIC_RELAXED)) {
  }
}

void finish(sched &s, int ch) {
  st(&s.ch[ch].state, CHUNK_DONE);
  __atomic_add_fetch(&s.finished, 1, __ATOMIC_ACQ_REL);
  wake(*s.g);
}

// The next chunk for thread `me`, or -1 when it may retire.
int take_chunk(sched &s, int me) {
  const int f = __atomic_fetch_add(&s.next, 1, __ATOMIC_ACQ_REL);
  if (f < s.nchunks) return f;
  for (;;) {
    // Ask for the chunk with most steps left, if it has two or more; only
    // one thread may ask for a chunk, and it then waits for it.
    const int stop = ld(&s.stop_t);
    const int last = s.t1 < stop ? s.t1 : stop;
    int best = -1, best_left = 1;
    for (int c = 0; c < s.nchunks; c++) {
      if (ld(&s.ch[c].state) != CHUNK_HELD || ld(&s.ch[c].want)) continue;
      const int left = last - s.t0 + 1 - ld(&s.ch[c].done);
      if (left > best_left) {
        best = c;
        best_left = left;
      }
    }
    if (best < 0) return -1;
    chunk_ctl &b = s.ch[best];
    int none = 0;
    if (!__atomic_compare_exchange_n(&b.want, &none, me + 1, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      continue;  // another thread asked first
    wait_for(*s.g, [&] { return ld(&b.state) != CHUNK_HELD; });
    if (ld(&b.state) == CHUNK_GIVEN) {
      st(&b.state, CHUNK_HELD);
      st(&b.want, 0);
      return best;
    }
    // done before it could be handed over: look again
  }
}

// ---- a thread's own copy of its chunk ------------------------------------------
//
// Repetitions side by side share cache lines where one ends and the next
// begins (m doubles are rarely a whole number of lines), and all totals lie
// in one line. Two threads that write their halves of such lines in every
// step move them back and forth; in steps of a few microseconds that costs
// more than the step. So where steps are short, a thread runs its chunk on
// a copy of the values the step writes (levels, influences, targets,
// statuses, switch steps, totals), taken when it takes the chunk and put
// back when it gives it up. The copies are laid out as the arrays are, so
// that a chunk's positions stay those of the run.

#define OWN_NS 20000.0  // a chunk step shorter than this runs on a copy
#define OWN_ALL_BYTES (16.0 * 1024 * 1024)  // the copies of all threads

size_t round64(size_t b) { return (b + 63) & ~(size_t) 63; }

// Bytes of one thread's copy of a run of n levels in k repetitions.
size_t own_bytes(const step_data &d) {
  return 3 * round64((size_t) d.n * sizeof(double)) +
         2 * round64((size_t) d.n * sizeof(int)) +
         round64((size_t) d.k * sizeof(int));
}

// d with its written arrays in the block at `own` (64-byte aligned).
step_data own_data(const step_data &d, char *own) {
  step_data o = d;
  const size_t nd = round64((size_t) d.n * sizeof(double));
  const size_t ni = round64((size_t) d.n * sizeof(int));
  o.U = (double *) own;
  o.Nb = (double *) (own + nd);
  o.V = (double *) (own + 2 * nd);
  o.S = (int *) (own + 3 * nd);
  o.swstep = (int *) (own + 3 * nd + ni);
  o.Tot = (int *) (own + 3 * nd + 2 * ni);
  return o;
}

// The written values of repetitions j0 ... j1-1 from `from` to `to`.
void copy_chunk(const step_data &to, const step_data &from, int j0, int j1,
                bool batch) {
  const size_t a = (size_t) j0 * to.m, len = (size_t) (j1 - j0) * to.m;
  memcpy(to.U + a, from.U + a, len * sizeof(double));
  memcpy(to.Nb + a, from.Nb + a, len * sizeof(double));
  memcpy(to.V + a, from.V + a, len * sizeof(double));
  memcpy(to.S + a, from.S + a, len * sizeof(int));
  if (batch) memcpy(to.swstep + a, from.swstep + a, len * sizeof(int));
  memcpy(to.Tot + j0, from.Tot + j0, (size_t) (j1 - j0) * sizeof(int));
}

// A thread's share of the chunks, without barriers; with `own`, each chunk
// on the thread's copy.
void chunk_body(const ctx &x, sched &s, double *X, int me, char *own) {
  const step_data &d = *x.d;
  step_data od;
  ctx xo = x;
  if (own != NULL) {
    od = own_data(d, own);
    xo.d = &od;
  }
  for (;;) {
    const int ch = take_chunk(s, me);
    if (ch < 0) break;
    chunk_ctl &c = s.ch[ch];
    const int j0 = ch * x.p.cw;
    const int j1 = j0 + x.p.cw < d.k ? j0 + x.p.cw : d.k;
    if (own != NULL) copy_chunk(od, d, j0, j1, x.batch);
    bool given = false;
    // the step count is this thread's alone while it holds the chunk
    int done = ld(&c.done);
    for (;;) {
      const int t = s.t0 + done;
      if (t > s.t1 || t > ld(&s.stop_t)) {
        if (own != NULL) copy_chunk(d, od, j0, j1, x.batch);
        finish(s, ch);
        break;
      }
      const int pos = chunk_step(xo, ch, t, X);
      st(&c.done, ++done);
      if (pos >= 0) {
        c.nan_t = t;
        c.nan_p = pos;
        if (own != NULL) copy_chunk(d, od, j0, j1, x.batch);
        atomic_min(&s.stop_t, t);
        finish(s, ch);
        break;
      }
      if (ld(&c.want) && t < s.t1) {
        // the asking thread had finished its own work: it is the faster
        if (own != NULL) copy_chunk(d, od, j0, j1, x.batch);
        st(&c.state, CHUNK_GIVEN);
        wake(*s.g);
        given = true;
        break;
      }
    }
    if (given) break;
  }
  // wait here rather than in the runtime's barrier, which spins
  wait_for(*s.g, [&] { return ld(&s.finished) == s.nchunks; });
}

// Levels of repetitions j0 ... j1-1 into the team's copy.
void copy_levels(const ctx &x, int j0, int j1) {
  const step_data &d = *x.d;
  dense_copy_columns(d.U + (ptrdiff_t) j0 * d.m, d.m, j1 - j0, x.Ua + (ptrdiff_t) j0 * x.ldu);
}

// The team form: influence together, updates in chunks, a barrier per step.
void team_body(const ctx &x, sched &s, int *counter, team_barrier *bar,
               int *stop, int nthreads, int tid) {
  const step_data &d = *x.d;
  int sense = 0;
  // With a copy of the levels, the team fills it first; afterwards each
  // chunk's update refreshes the chunk's columns (the influence of a step
  // has ended when the updates begin, the barrier of a step orders them
  // before the next step's influence).
  if (x.Ua != NULL) {
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
    for (int j = 0; j < d.k; j++) copy_levels(x, j, j + 1);
  }
  for (int t = s.t0; t <= s.t1; t++) {
    int *cur = counter + ((t - s.t0) & 1);
    // the other counter was last used in the step before, behind a barrier
    if (tid == 0) __atomic_store_n(counter + ((t - s.t0 + 1) & 1), 0, __ATOMIC_RELAXED);
    if (x.Ua != NULL) dense_influence_team(x.Ua, x.ldu, d.W, d.m, d.k, d.Nb);
    else dense_influence_team(d.U, d.m, d.W, d.m, d.k, d.Nb);
    for (;;) {
      const int ch = __atomic_fetch_add(cur, 1, __ATOMIC_ACQ_REL);
      if (ch >= s.nchunks) break;
      const int pos = chunk_step(x, ch, t, NULL);
      if (x.Ua != NULL && t < s.t1) {
        const int j0 = ch * x.p.cw;
        copy_levels(x, j0, j0 + x.p.cw < d.k ? j0 + x.p.cw : d.k);
      }
      if (pos >= 0) {
        s.ch[ch].nan_t = t;
        s.ch[ch].nan_p = pos;
        st(stop, 1);
      }
    }
    barrier_wait(bar, *s.g, nthreads, &sense);
    if (ld(stop)) break;
  }
}

// All chunks in order on the calling thread.
void serial_body(const ctx &x, sched &s, double *X, int *stop_t, int *stop_p) {
  int last = s.t1;
  for (int ch = 0; ch < s.nchunks; ch++)
    for (int t = s.t0; t <= last; t++) {
      const int pos = chunk_step(x, ch, t, X);
      if (pos >= 0) {
        if (t < *stop_t || (t == *stop_t && pos < *stop_p)) {
          *stop_t = t;
          *stop_p = pos;
        }
        last = t;
        break;
      }
    }
}

// Scratch kept from call to call and grown when a call needs more: a fresh
// block for every step would cost page faults on every thread, and freeing
// it would flush their TLBs, which short steps cannot afford. Only R's
// thread handles the pointer, before a region opens.
char *scratch_block = NULL;
size_t scratch_size = 0;

char *scratch_get(size_t bytes) {
  if (bytes > scratch_size) {
    free(scratch_block);
    scratch_block = (char *) malloc(bytes);
    scratch_size = scratch_block != NULL ? bytes : 0;
  }
  return scratch_block;
}

void run(const ctx &x0, int t0, int t1, int *stop_t, int *stop_p) {
  ctx x = x0;
  const step_data &d = *x.d;
  *stop_t = *stop_p = -1;
  if (d.k <= 0 || t1 < t0) return;
  pick_kernels();
  x.p = make_plan(d, t1 - t0 + 1);
  const int nch = x.p.nchunks, T = x.p.threads;

  // One block, each part 64-byte aligned: the chunks' control lines, the
  // records by chunk, each thread's levels side by side, each thread's copy
  // of its chunk, the team's copy of the levels.
  const bool by_chunk = x.records && d.L > 0;
  const size_t ctl_bytes = (size_t) nch * sizeof(chunk_ctl);
  const size_t rec_bytes = round64(by_chunk ? ((size_t) nch + 1 + d.L) * sizeof(int) : 0);
  // per thread: its levels side by side (sparse), or its copy of a chunk's
  // level columns (dense, not in the team)
  size_t lane_doubles = x.p.lanes > 1 ? (size_t) d.m * x.p.lanes
      : d.form == FORM_DENSE && !x.p.team ? dense_copy_doubles(d.m, x.p.cw) : 0;
  size_t own_each = 0;
  if (T > 1 && !x.p.team && chunk_ns(d, x.p.cw) < OWN_NS &&
      (double) own_bytes(d) * T <= OWN_ALL_BYTES)
    own_each = own_bytes(d);
  size_t lane_bytes = round64(lane_doubles * sizeof(double) * T);
  size_t ua_bytes = T > 1 && x.p.team && dense_copy_levels(d.U, d.m)
      ? round64(dense_copy_doubles(d.m, d.k) * sizeof(double)) : 0;
  char *raw = scratch_get(64 + ctl_bytes + rec_bytes + lane_bytes + own_each * T + ua_bytes);
  if (raw == NULL && (lane_doubles > 0 || own_each > 0 || ua_bytes > 0)) {
    // levels read in place and chunks run on the run's arrays instead: the
    // same values, slower
    x.p.lanes = 1;
    lane_doubles = lane_bytes = own_each = ua_bytes = 0;
    raw = scratch_get(64 + ctl_bytes + rec_bytes);
  }
  char *block = raw == NULL ? NULL
      : (char *) (((uintptr_t) raw + 63) & ~(uintptr_t) 63);
  sched s;
  memset(&s, 0, sizeof s);
  s.nchunks = nch; s.t0 = t0; s.t1 = t1;
  s.stop_t = INT_MAX;
  gate g;
  g.sleepers = 0;
  s.g = &g;
  double *scratch = NULL;
  char *own = NULL;
  x.rec_off = x.rec_items = NULL;
  x.Ua = NULL;
  x.ldu = d.m;
  if (block != NULL) {
    s.ch = (chunk_ctl *) block;
    for (int c = 0; c < nch; c++) {
      s.ch[c].state = CHUNK_HELD;  // until handed out fresh
      s.ch[c].want = s.ch[c].done = 0;
      s.ch[c].nan_t = -1;
      s.ch[c].nan_p = 0;
    }
    if (by_chunk) {
      // the recorded entries sorted by chunk (counting sort)
      int *off = (int *) (block + ctl_bytes), *items = off + nch + 1;
      for (int c = 0; c <= nch; c++) off[c] = 0;
      for (int c = 0; c < d.L; c++) off[d.rec[c] / d.m / x.p.cw + 1]++;
      for (int c = 0; c < nch; c++) off[c + 1] += off[c];
      for (int c = 0; c < d.L; c++) items[off[d.rec[c] / d.m / x.p.cw]++] = c;
      for (int c = nch; c > 0; c--) off[c] = off[c - 1];
      off[0] = 0;
      x.rec_off = off;
      x.rec_items = items;
    }
    char *rest = block + ctl_bytes + rec_bytes;
    if (lane_doubles > 0) scratch = (double *) rest;
    if (own_each > 0) own = rest + lane_bytes;
    if (ua_bytes > 0) {
      x.Ua = (double *) (rest + lane_bytes + own_each * T);
      x.ldu = dense_copy_ld(d.m);
    }
  }

  if (x.p.threads <= 1 || block == NULL) {
    // the calling thread alone (also when nothing could be allocated: then
    // with levels and records read in place)
    if (block == NULL) x.p.lanes = 1;
    x.p.team = false;
    int bt = INT_MAX, bp = INT_MAX;
    serial_body(x, s, scratch, &bt, &bp);
    if (bt != INT_MAX) { *stop_t = bt; *stop_p = bp; }
    return;
  }

  int counter[2] = {0, 0}, stop = 0;
  team_barrier bar = {0, 0};
#ifdef _OPENMP
#pragma omp parallel num_threads(T)
#endif
  {
#ifdef _OPENMP
    const int tid = omp_get_thread_num(), nth = omp_get_num_threads();
#else
    const int tid = 0, nth = 1;
#endif
    if (x.p.team) team_body(x, s, counter, &bar, &stop, nth, tid);
    else chunk_body(x, s, scratch ? scratch + (size_t) tid * lane_doubles : NULL, tid,
                    own ? own + (size_t) tid * own_each : NULL);
  }

  int bt = INT_MAX, bp = INT_MAX;
  for (int c = 0; c < nch; c++)
    if (s.ch[c].nan_t >= 0 &&
        (s.ch[c].nan_t < bt || (s.ch[c].nan_t == bt && s.ch[c].nan_p < bp))) {
      bt = s.ch[c].nan_t;
      bp = s.ch[c].nan_p;
    }
  if (bt != INT_MAX) { *stop_t = bt; *stop_p = bp; }
}

}  // namespace

void step_run(const step_data &d, int t) {
  ctx x;
  memset(&x, 0, sizeof x);
  x.d = &d;
  int st_t, st_p;
  run(x, t, t, &st_t, &st_p);
}

void steps_run(const step_data &d, int t0, int t1, bool stop_nan, int *stop_t,
               int *stop_p) {
  ctx x;
  memset(&x, 0, sizeof x);
  x.d = &d;
  x.records = true;
  x.batch = true;
  x.stop_nan = stop_nan;
  run(x, t0, t1, stop_t, stop_p);
}

int step_simd_level(int level) {
  const int widest = widest_level();
  set_kernels(level < 0 || level > widest ? widest : level);
  return LEVEL;
}

void step_record_before(const step_data &d, int t) {
  for (int c = 0; c < d.L; c++) record_before(d, c, t);
}

void step_record_after(const step_data &d, int t) {
  for (int c = 0; c < d.L; c++) record_after(d, c, t);
  if (d.k >= 1 && d.recS != NULL) record_status(d, t);
}
