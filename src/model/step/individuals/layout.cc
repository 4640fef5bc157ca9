// The split over individuals: the groups of repetitions, the levels laid
// out in rows of a group and put back into the caller's columns, and the
// statuses as bits.
#include "kleinkram/nofma.h"
#include "model/step/individuals/split.h"
#if defined(STEP_X86)
#include <emmintrin.h>
#endif

namespace __attribute__((visibility("hidden"))) step {

void make_groups(rows_run_data &r, const step_data &d) {
  int j = 0;
  ptrdiff_t off = 0;
  r.ng = 0;
  while (j < d.k) {
    int w = 16;
    while (w > d.k - j) w >>= 1;
    group &gr = r.g[r.ng++];
    gr.j0 = j;
    gr.w = w;
    gr.off = off;
    off += (ptrdiff_t) w * d.m;
    j += w;
  }
}

void split(int T, int tid, ptrdiff_t *lo, ptrdiff_t *hi, ptrdiff_t N) {
  const ptrdiff_t q = N / T, rem = N % T;
  *lo = tid * q + (tid < rem ? tid : rem);
  *hi = *lo + q + (tid < rem ? 1 : 0);
}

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

// The row of w levels at x into the caches, to be read (write 0) or written.
inline void fetch_row(const double *x, int w, int write) {
  if (write) {
    __builtin_prefetch(x, 1);
    if (w > 1) __builtin_prefetch(x + w - 1, 1);
  } else {
    __builtin_prefetch(x, 0);
    if (w > 1) __builtin_prefetch(x + w - 1, 0);
  }
  if (w > 8) __builtin_prefetch(x + 8, write);
}

// Whether the rows (or pieces of columns) of `w` doubles from x on go past
// the caches: in a run that streams its rows, each whole cache lines.
inline bool lines_streamed(const rows_run_data &r, const double *x, int w) {
  return r.stream && w % 8 == 0 && ((uintptr_t) x & 63) == 0;
}

// The 2*h doubles v[0], v[s], ... v[(2h-1)*s] to x, past the caches (x on a
// 16-byte boundary).
inline void stream_pairs(double *x, const double *v, ptrdiff_t s, int h) {
#if defined(STEP_X86)
  for (int l = 0; l < h; l++) _mm_stream_pd(x + 2 * l, _mm_set_pd(v[(2 * l + 1) * s], v[2 * l * s]));
#else
  for (int l = 0; l < 2 * h; l++) x[l] = v[l * s];
#endif
}

// The streaming stores of this thread, to memory before its next barrier.
inline void stream_fence(const rows_run_data &r) {
#if defined(STEP_X86)
  if (r.stream) _mm_sfence();
#else
  (void) r;
#endif
}

// The rows of the run's order lie anywhere for individuals in the caller's
// order: each is fetched COPY_AHEAD individuals before it is read or
// written, so that the copies do not wait on memory one row after the
// other. A run that streams its rows writes rows of whole cache lines past
// the caches instead (none of them is read before the first step).
void lay_out_ordered(const rows_run_data &r, double *X, ptrdiff_t lo, ptrdiff_t hi) {
  const step_data &d = *r.d;
  for (int q = 0; q < r.ng; q++) {
    const group &gr = r.g[q];
    double *x = X + gr.off;
    const double *u = d.U + (ptrdiff_t) gr.j0 * d.m;
    if (lines_streamed(r, x, gr.w)) {
      for (ptrdiff_t i = lo; i < hi; i++)
        stream_pairs(x + (ptrdiff_t) r.inv[i] * gr.w, u + i, d.m, gr.w / 2);
      continue;
    }
    for (ptrdiff_t i = lo; i < hi; i++) {
      if (i + COPY_AHEAD < hi) fetch_row(x + (ptrdiff_t) r.inv[i + COPY_AHEAD] * gr.w, gr.w, 1);
      double *row = x + (ptrdiff_t) r.inv[i] * gr.w;
      for (int l = 0; l < gr.w; l++) row[l] = u[(ptrdiff_t) l * d.m + i];
    }
  }
  stream_fence(r);
}

void order_rows(const rows_run_data &r, const double *R, double *X, int lo, int hi) {
  for (int i = lo; i < hi; i++)
    for (int q = 0; q < r.ng; q++) {
      const group &gr = r.g[q];
      if (i + COPY_AHEAD < hi) fetch_row(R + gr.off + (ptrdiff_t) r.perm[i + COPY_AHEAD] * gr.w, gr.w, 0);
      memcpy(X + gr.off + (ptrdiff_t) i * gr.w, R + gr.off + (ptrdiff_t) r.perm[i] * gr.w,
             (size_t) gr.w * sizeof(double));
    }
}

void rows_to_columns(const rows_run_data &r, const double *R, double *C, int lo, int hi) {
  const int m = r.d->m;
  // eight individuals at a time, so that each column takes eight values
  // one after the other (a cache line), not one at a time from 16 rows
  enum { B = 8 };
  for (int i0 = lo; i0 < hi; i0 += B) {
    const int nb = hi - i0 < B ? hi - i0 : B;
    for (int b = 0; b < nb; b++)
      if (i0 + b + COPY_AHEAD < hi)
        for (int q = 0; q < r.ng; q++)
          fetch_row(R + r.g[q].off + (ptrdiff_t) r.inv[i0 + b + COPY_AHEAD] * r.g[q].w, r.g[q].w, 0);
    for (int q = 0; q < r.ng; q++) {
      const group &gr = r.g[q];
      const double *x[B];
      for (int b = 0; b < nb; b++) x[b] = R + gr.off + (ptrdiff_t) r.inv[i0 + b] * gr.w;
      for (int l = 0; l < gr.w; l++) {
        double *c = C + (ptrdiff_t) (gr.j0 + l) * m + i0;
        // a whole cache line of the column past the caches, where it is one
        if (nb == B && lines_streamed(r, c, B)) {
          double v[B];
          for (int b = 0; b < B; b++) v[b] = x[b][l];
          stream_pairs(c, v, 1, B / 2);
        } else {
          for (int b = 0; b < nb; b++) c[b] = x[b][l];
        }
      }
    }
  }
  stream_fence(r);
}

void targets(const step_data &d, ptrdiff_t lo, ptrdiff_t hi) {
  if (d.par != NULL) {  // each repetition's own rule
    for (ptrdiff_t p = lo; p < hi; p++)
      level_target(rule_of(d, (int) (p / d.m)), d.Nb[p],
                   d.Ic[(p / d.m) * d.ic_rep + p % d.m], d.V[p]);
    return;
  }
  const scalar_rule rule = rule_of(d, 0);
  for (ptrdiff_t p = lo; p < hi; p++)
    level_target(rule, d.Nb[p], d.Ic[(p / d.m) * d.ic_rep + p % d.m], d.V[p]);
}

void status_bits(rows_run_data &r, uint16_t *out, ptrdiff_t lo, ptrdiff_t hi) {
  const step_data &d = *r.d;
  unsigned odd = 0;
  for (int q = 0; q < r.ng; q++) {
    const group &gr = r.g[q];
    uint16_t *sb = out + (ptrdiff_t) q * d.m;
    const int *S = d.S + (ptrdiff_t) gr.j0 * d.m;
    for (ptrdiff_t i = lo; i < hi; i++) {
      unsigned b = 0;
      for (int l = 0; l < gr.w; l++) {
        const int s = S[(ptrdiff_t) l * d.m + i];
        odd |= (unsigned) s > 1u;
        b |= (unsigned) (s != 0) << l;
      }
      sb[i] = (uint16_t) b;
    }
  }
  if (odd) __atomic_store_n(&r.odd, 1, __ATOMIC_RELAXED);
}

void order_bits(rows_run_data &r, const uint16_t *bits, int lo, int hi) {
  const int m = r.d->m;
  for (int q = 0; q < r.ng; q++) {
    const uint16_t *b = bits + (ptrdiff_t) q * m;
    uint16_t *sb = r.sbits + (ptrdiff_t) q * m;
    for (int i = lo; i < hi; i++) {
      if (i + 2 * COPY_AHEAD < hi) __builtin_prefetch(b + r.perm[i + 2 * COPY_AHEAD]);
      sb[i] = b[r.perm[i]];
    }
  }
}

}  // namespace step
