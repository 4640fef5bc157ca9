// The update: level, target and status of every individual after a step,
// from its own values before it and its influence.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"

namespace __attribute__((visibility("hidden"))) step {

// Level, target and status of individuals i0 ... m-1 of repetition j at
// step t, one at a time; adds to *count. In batches also the switch steps;
// returns whether a new level is NaN.
template <bool BATCH>
inline __attribute__((always_inline)) bool update_tail(const step_data &d,
                                                       int j, int t, int i0,
                                                       unsigned *count) {
  const ptrdiff_t off = (ptrdiff_t) j * d.m;
  double *U = d.U + off, *V = d.V + off;
  const double *Ic = d.Ic + (ptrdiff_t) j * d.ic_rep, *Nb = d.Nb + off;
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
    const double *Ic = d.Ic + (ptrdiff_t) j * d.ic_rep, *Nb = d.Nb + off;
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
UPDATE_SET(avx2, STEP_AVX2, 4)
UPDATE_SET(avx512, STEP_AVX512, 8)
#endif

}  // namespace step
