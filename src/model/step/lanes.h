// The update of VL individuals of one repetition at once, in SIMD lanes:
// shared by the split over repetitions (update.cc) and the split over
// individuals (individuals/kernels.cc). Each lane computes exactly what the
// scalar level rule (internal.h) computes. Included by files compiled for
// one instruction set per function (target attributes), after internal.h.
#ifndef MODEL_STEP_LANES_H
#define MODEL_STEP_LANES_H

#include "model/step/internal.h"

namespace __attribute__((visibility("hidden"))) step {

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

// The level rule's constants (level_target(), level_move()) for VL lanes.
// A change is a selection as bit masks: both products of a difference are
// formed and the one of the rate its sign selects is kept (the same product,
// and the multiplication need not wait for the comparison), so that each
// lane computes exactly what change() computes. NZ: no rate is 0, so that
// no product needs its mask.
template <int VL, bool NZ> struct lane_rule : lane_consts<VL> {
  typedef typename lanes_of<VL>::d VD;
  typedef decltype(VD{} > VD{}) VM;
  static inline __attribute__((always_inline)) void pick(const VD &diff, const VD &zero,
                                                         const VD &rp, const VD &ro,
                                                         const VM &mp, const VM &mo,
                                                         VD &out) {
    VM pos = diff > zero;
    VD rho = (VD) (((VM) rp & pos) | ((VM) ro & ~pos));
    VM c = (VM) (diff * rho);
    if (!NZ) c &= (mp & pos) | (mo & ~pos);
    out = (VD) c;
  }
  inline __attribute__((always_inline)) void change_a(const VD &x, VD &out) const {
    pick(x, this->zero, this->ra0, this->ra1, this->ma0, this->ma1, out);
  }
  inline __attribute__((always_inline)) void change_b(const VD &x, VD &out) const {
    pick(x, this->zero, this->rb0, this->rb1, this->mb0, this->mb1, out);
  }
  inline __attribute__((always_inline)) void change_c(const VD &x, VD &out) const {
    pick(x, this->zero, this->rc0, this->rc1, this->mc0, this->mc1, out);
  }
  inline __attribute__((always_inline)) const VD &gain() const { return this->g; }
};

// The target z and the new level u2 of VL levels (in SIMD lanes) from their
// influence nu, level u, anchor alpha and own level ic.
template <int VL, bool NZ>
inline __attribute__((always_inline)) void lanes_level(
    const lane_rule<VL, NZ> &c, const typename lanes_of<VL>::d &nu,
    const typename lanes_of<VL>::d &u, const typename lanes_of<VL>::d &alpha,
    const typename lanes_of<VL>::d &ic, typename lanes_of<VL>::d &z,
    typename lanes_of<VL>::d &u2) {
  level_target(c, nu, ic, z);
  level_move(c, z, u, alpha, u2);
}

// The new values of individuals i ... i+VL-1 of one repetition (its arrays
// at U, ...), from their values before the step; nothing is stored.
template <int VL, bool BATCH, bool NZ>
inline __attribute__((always_inline)) void lanes_block(
    const lane_rule<VL, NZ> &c, const double *U, const double *Ic,
    const double *Nb, const double *anc, const int *S, const int *sw, int i,
    typename lanes_of<VL>::d &z, typename lanes_of<VL>::d &u2,
    typename lanes_of<VL>::i &s2, typename lanes_of<VL>::i &w,
    typename lanes_of<VL>::u &inc, decltype(typename lanes_of<VL>::d{} >
                                            typename lanes_of<VL>::d{}) &nan) {
  typedef typename lanes_of<VL>::d VD;
  typedef typename lanes_of<VL>::i VI;
  typedef typename lanes_of<VL>::u VU;
  VD nu, u, alpha, ic;
  memcpy(&nu, Nb + i, sizeof nu);
  memcpy(&u, U + i, sizeof u);
  memcpy(&alpha, anc + i, sizeof alpha);
  memcpy(&ic, Ic + i, sizeof ic);
  lanes_level<VL, NZ>(c, nu, u, alpha, ic, z, u2);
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

// The lanes of a comparison's mask as bits, lane l at bit l (on x86 two
// lanes at a time, whatever the instruction set of the caller).
#if defined(STEP_X86)
typedef decltype(lanes_of<2>::d{} > lanes_of<2>::d{}) lanes_mask2;
#endif
template <class VM>
inline __attribute__((always_inline)) unsigned lane_bits(VM m) {
  unsigned b = 0;
#if defined(STEP_X86)
  for (int h = 0; h < (int) (sizeof(VM) / sizeof(lanes_mask2)); h++) {
    lanes_mask2 p;
    memcpy(&p, (const char *) &m + h * sizeof p, sizeof p);
    b |= (unsigned) __builtin_ia32_movmskpd((lanes_of<2>::d) p) << (2 * h);
  }
#else
  for (int l = 0; l < (int) (sizeof(VM) / sizeof(m[0])); l++) b |= (unsigned) (m[l] != 0) << l;
#endif
  return b;
}

// a > b, lane l at bit l (false where either is NaN). Eight lanes of
// AVX-512 in one comparison into a mask register: its generic form would
// move the mask into a vector first, and then into halves of 128 bits.
template <class VD>
inline __attribute__((always_inline)) unsigned lanes_gt_bits(const VD &a, const VD &b) {
  return lane_bits(a > b);
}
#if defined(STEP_X86)
inline __attribute__((target("avx512f"))) unsigned lanes_gt_bits(
    const lanes_of<8>::d &a, const lanes_of<8>::d &b) {
  // 0x1e: greater than, ordered; 4: the current rounding
  return __builtin_ia32_cmppd512_mask(a, b, 0x1e, (unsigned char) 0xff, 4);
}
#endif

// The constants for step t of the run d.
template <int VL>
inline __attribute__((always_inline)) void lane_consts_init(lane_consts<VL> &c,
                                                            const step_data &d,
                                                            int t) {
  for (int l = 0; l < VL; l++) {
    c.zero[l] = 0.0; c.g[l] = d.g; c.thr[l] = d.thr;
    c.ra0[l] = d.ra[0]; c.ra1[l] = d.ra[1]; c.rb0[l] = d.rb[0];
    c.rb1[l] = d.rb[1]; c.rc0[l] = d.rc[0]; c.rc1[l] = d.rc[1];
    c.ma0[l] = d.ra[0] != 0 ? -1 : 0; c.ma1[l] = d.ra[1] != 0 ? -1 : 0;
    c.mb0[l] = d.rb[0] != 0 ? -1 : 0; c.mb1[l] = d.rb[1] != 0 ? -1 : 0;
    c.mc0[l] = d.rc[0] != 0 ? -1 : 0; c.mc1[l] = d.rc[1] != 0 ? -1 : 0;
    c.swv[l] = d.step0 + t; c.izero[l] = 0;
  }
}

// Lane l of the constants from the parameters p of one repetition (a row
// of step_data::par): the rule of that repetition in that lane.
template <int VL>
inline __attribute__((always_inline)) void lane_consts_set(lane_consts<VL> &c, int l,
                                                           const double *p) {
  c.g[l] = p[0]; c.thr[l] = p[1];
  c.ra0[l] = p[2]; c.ra1[l] = p[3]; c.rb0[l] = p[4];
  c.rb1[l] = p[5]; c.rc0[l] = p[6]; c.rc1[l] = p[7];
  c.ma0[l] = p[2] != 0 ? -1 : 0; c.ma1[l] = p[3] != 0 ? -1 : 0;
  c.mb0[l] = p[4] != 0 ? -1 : 0; c.mb1[l] = p[5] != 0 ? -1 : 0;
  c.mc0[l] = p[6] != 0 ? -1 : 0; c.mc1[l] = p[7] != 0 ? -1 : 0;
}

}  // namespace step

#endif
