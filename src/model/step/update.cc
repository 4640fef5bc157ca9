// The update: level, target and status of every individual after a step,
// from its own values before it and its influence.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"
#include "model/step/lanes.h"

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
  const scalar_rule rule = rule_of(d, j);
  bool nan = false;
  for (int i = i0; i < d.m; i++) {
    double z, u2;
    level_target(rule, Nb[i], Ic[i], z);
    level_move(rule, z, U[i], anc[i], u2);
    V[i] = z;
    U[i] = u2;
    // status 0 stays 0; an active one stays only while below the threshold
    int s = S[i];
    int s2 = (s != 0) & (rule.thr > u2);
    S[i] = s2;
    *count += (unsigned) (s ^ s2);
    if (BATCH) {
      if (s != 0 && s2 == 0) sw[i] = swv;
      nan |= u2 != u2;
    }
  }
  return nan;
}

// The new values of individuals i ... i+VL-1 of a repetition stored, their
// switches added to count and (batches) their NaN test to nan.
template <int VL, bool BATCH>
inline __attribute__((always_inline)) void store_lanes(
    double *V, double *U, int *S, int *sw, int i, const typename lanes_of<VL>::d &z,
    const typename lanes_of<VL>::d &u2, const typename lanes_of<VL>::i &s2,
    const typename lanes_of<VL>::i &w, const typename lanes_of<VL>::u &inc,
    const decltype(typename lanes_of<VL>::d{} > typename lanes_of<VL>::d{}) &isnan,
    typename lanes_of<VL>::u &count,
    decltype(typename lanes_of<VL>::d{} > typename lanes_of<VL>::d{}) &nan) {
  memcpy(V + i, &z, sizeof z);
  memcpy(U + i, &u2, sizeof u2);
  memcpy(S + i, &s2, sizeof s2);
  count += inc;
  if (BATCH) {
    memcpy(sw + i, &w, sizeof w);
    nan |= isnan;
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
  lane_rule<VL, NZ> c;
  typedef decltype(VD{} > VD{}) VM;
  VI izero, keep;
  VU uzero;
  VM mzero;
  const int last = m - VL;               // the last block, if m >= VL
  const bool overlap = m > VL && m % VL != 0;
  const int shared = VL - m % VL;        // its lanes that a block before has
  lane_consts_init(c, d, t);
  for (int l = 0; l < VL; l++) {
    izero[l] = 0; uzero[l] = 0; mzero[l] = 0;
    keep[l] = l >= shared ? -1 : 0;
  }
  int first_nan = -1;
  for (int j = j0; j < j1; j++) {
    // the sets of a sweep: each repetition's own parameters in every lane
    if (d.par != NULL)
      for (int l = 0; l < VL; l++) lane_consts_set(c, l, d.par + (ptrdiff_t) STEP_PARAMS * j);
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
      store_lanes<VL, BATCH>(V, U, S, sw, i, z, u2, s2, w, inc, isnan, count, nan);
    }
    unsigned total = 0;
    bool any = false;
    if (overlap) {
      store_lanes<VL, BATCH>(V, U, S, sw, last, lz, lu2, ls2, lw, linc, lnan, count, nan);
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
