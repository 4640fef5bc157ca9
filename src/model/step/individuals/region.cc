// The split over individuals: a run of steps, its scratch and its region.
#include "kleinkram/nofma.h"
#include "model/step/individuals/split.h"
#include <limits.h>
#include <stdlib.h>
#include <new>

namespace __attribute__((visibility("hidden"))) step {

namespace {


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

void rows_body(rows_run_data &r, int tid) {
  const step_data &d = *r.d;
  int sense = 0;
  const int T = r.T;
  ptrdiff_t lo, hi;
  unsigned *part = r.part + (ptrdiff_t) tid * 2 * d.k;
  double *tile = r.tiles + (ptrdiff_t) tid * (3 * d.k + 1) * ROWS_TILE;
  split(T, tid, &lo, &hi, d.m);
  // the bits of all groups, as one array
  const ptrdiff_t nsb = (ptrdiff_t) r.ng * d.m;
  ptrdiff_t a, b;
  // the statuses as bits first: one other than 0 and 1 leaves the run to
  // the split over repetitions, before anything is written (a set's start
  // taken as kept had none). In the run's own order they are made in the
  // caller's order in Nb's array (whose values the run does not read, and
  // which nothing else holds before the levels are laid out), then
  // gathered: each thread writes the bits of its own individuals, not
  // those of anywhere in the population (two bytes each, lines that all
  // threads would write)
  if (r.start_sb != NULL) {
    split(T, tid, &a, &b, nsb);
    memcpy(r.sbits + a, r.start_sb + a, (size_t) (b - a) * sizeof(uint16_t));
  } else if (r.perm == NULL) {
    status_bits(r, r.sbits, lo, hi);
  } else {
    uint16_t *bits = (uint16_t *) r.buf[1];
    status_bits(r, bits, lo, hi);
    barrier_wait(&r.bar, r.gt, T, &sense);
    order_bits(r, bits, (int) lo, (int) hi);
  }
  barrier_wait(&r.bar, r.gt, T, &sense);
  if (__atomic_load_n(&r.odd, __ATOMIC_RELAXED)) return;
  // kept before any step clears a bit (two barriers below)
  if (r.keep_sb != NULL) {
    split(T, tid, &a, &b, nsb);
    memcpy(r.keep_sb + a, r.sbits + a, (size_t) (b - a) * sizeof(uint16_t));
  }
  if (r.start != NULL) {
    // L_0 as an earlier set's start laid it out; the ties in the run's
    // order as below
    if (r.perm != NULL && (!r.own_pair || !r.ties_ready)) order_ties(r, (int) lo, (int) hi, tid, &sense);
  } else if (r.perm == NULL) {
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
  // L_0 laid out by all threads, kept for the sets after this one (each
  // thread's part copied before its first step: L_0's array is written
  // again only after the first step's barrier)
  if (r.keep_start != NULL) {
    split(T, tid, &a, &b, d.n);
    memcpy(r.keep_start + a, layout_of(r, 0) + a, (size_t) (b - a) * sizeof(double));
  }
  // a set's last step whose levels nobody reads (step_data::unread_after)
  // in the caller's order goes to rows of U's array, as the steps before it
  const bool unread = d.unread_after && r.scratch, cols_unread = unread && r.perm == NULL;
  int t = r.t0;
  bool last = false;
  for (;; t++) {
    const int q = t - r.t0;
    last = t == r.t1;
    const double *Xo = layout_of(r, q);
    // in the run's own order the last step too writes rows: the levels to
    // Nb's array, the influences to U's; they go to the caller's columns
    // after it
    const bool rows_last = last && (r.perm != NULL || cols_unread);
    double *Xn = last && cols_unread            ? layout_of(r, q + 1)
                 : rows_last && !r.own_pair ? r.buf[1]
                 : last && !rows_last       ? NULL
                                            : layout_of(r, q + 1);
    double *nbrows = rows_last && !r.own_pair && r.perm != NULL ? r.buf[0] : NULL;
    if (tid == 0) {
      // the other counter was last used in the step before, behind a barrier
      __atomic_store_n(&r.counter[(q + 1) & 1], 0, __ATOMIC_RELAXED);
      if (r.records) records_before(r, t, Xo);
    }
    unsigned *cnt = part + (q & 1) * d.k;
    for (int j = 0; j < d.k; j++) cnt[j] = 0;
    const rows_block_fct f = r.blocks[rows_kind(r.batch, last && !rows_last, true)];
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
  // stopped at a last step left in rows: its levels to U's columns after all
  const bool stopped_last = last && cols_unread && r.stop_nan && load_acquire(&r.stop_t) <= t;
  if ((!last || stopped_last) && !r.own_pair) {
    // stopped after step t: U and Nb of step t again from L_q, in V's array
    const int q = t - r.t0;
    const double *P = layout_of(r, q);
    if (P != r.buf[2]) {
      split(T, tid, &lo, &hi, d.n);
      memcpy(r.buf[2] + lo, P + lo, (size_t) (hi - lo) * sizeof(double));
      barrier_wait(&r.bar, r.gt, T, &sense);
    }
    const rows_block_fct f = r.blocks[rows_kind(true, r.perm == NULL, false)];
    unsigned *cnt = part + ((q + 1) & 1) * d.k;
    split(T, tid, &lo, &hi, d.m);
    if (r.perm == NULL) f(r, r.buf[2], NULL, (int) lo, (int) hi, t, cnt, tile, NULL);
    else f(r, r.buf[2], r.buf[1], (int) lo, (int) hi, t, cnt, tile, r.buf[0]);
  }
  barrier_wait(&r.bar, r.gt, T, &sense);
  // a set's last step whose levels nobody reads stays in rows (where no
  // NaN stopped it: the driver reads the level that became NaN)
  const bool unput = unread && last && !(r.stop_nan && load_acquire(&r.stop_t) <= t);
  if (unput) {
    if (tid == 0 && d.counts != NULL) d.counts->unput++;
  } else if (r.own_pair) {
    // the rows of the last step run to U's array in the caller's columns
    // (through Nb's array where they lie in U's)
    const double *R = layout_of(r, t - r.t0 + 1);
    split(T, tid, &lo, &hi, d.m);
    if (R == r.buf[1]) {
      rows_to_columns(r, r.buf[1], r.buf[0], (int) lo, (int) hi);
    } else {
      rows_to_columns(r, r.buf[0], r.buf[1], (int) lo, (int) hi);
      barrier_wait(&r.bar, r.gt, T, &sense);
      split(T, tid, &lo, &hi, d.n);
      memcpy(r.buf[0] + lo, r.buf[1] + lo, (size_t) (hi - lo) * sizeof(double));
    }
  } else if (r.perm != NULL) {
    // the levels (rows in Nb's array) to V's array in the caller's columns,
    // the influences (rows in U's) to Nb's, the levels on to U's
    split(T, tid, &lo, &hi, d.m);
    rows_to_columns(r, r.buf[1], r.buf[2], (int) lo, (int) hi);
    barrier_wait(&r.bar, r.gt, T, &sense);
    rows_to_columns(r, r.buf[0], r.buf[1], (int) lo, (int) hi);
    barrier_wait(&r.bar, r.gt, T, &sense);
    split(T, tid, &lo, &hi, d.n);
    memcpy(r.buf[0] + lo, r.buf[2] + lo, (size_t) (hi - lo) * sizeof(double));
  }
  if (r.scratch) return;
  split(T, tid, &lo, &hi, d.n);
  targets(d, lo, hi);
}


// The start of a set of a run's sets (d.start_u, start_s): the layout and
// status bits kept from an earlier set that started from the very same
// levels and statuses, in the same order, or else this batch keeps its own
// (a run of at most ROWS_START_BYTES of levels: beyond that its steps cost
// far more than a layout, and the copy would add its size to the run's).
void set_start(rows_run_data &r, const ctx &x) {
  const step_data &d = *x.d;
  rows_kept &rk = x.state->rows;
  if (!x.batch || d.start_u == NULL || (double) d.n * sizeof(double) > ROWS_START_BYTES) return;
  const bool ordered = r.perm != NULL;
  const bool same = rk.ordered == ordered && (!ordered || rk.start_gen == x.state->order.gen) &&
                    rk.start_m == d.m && rk.start_k == d.k;
  if (!same) rk.start_valid = rk.sb_valid = false;
  rk.ordered = ordered;
  rk.start_gen = x.state->order.gen;
  rk.start_m = d.m;
  rk.start_k = d.k;
  if (rk.start_valid && rk.start_u == d.start_u) {
    r.start = rk.start;
    if (d.counts != NULL) d.counts->starts++;
  } else {
    rk.start_valid = false;
    if (rk.start_cap < (size_t) d.n) {
      free(rk.start);
      // on whole cache lines, as the run's work arrays
      rk.start = (double *) aligned_alloc(64, (((size_t) d.n + 7) & ~(size_t) 7) * sizeof(double));
      rk.start_cap = rk.start != NULL ? (size_t) d.n : 0;
    }
    r.keep_start = rk.start;
    rk.start_u = d.start_u;
  }
  const size_t nsb = (size_t) r.ng * d.m;
  if (rk.sb_valid && rk.start_s == d.start_s && rk.start_ns == d.start_ns &&
      rk.start_stype == d.start_stype) {
    r.start_sb = rk.sb;
  } else {
    rk.sb_valid = false;
    if (rk.sb_cap < nsb) {
      free(rk.sb);
      rk.sb = (uint16_t *) malloc(nsb * sizeof(uint16_t));
      rk.sb_cap = rk.sb != NULL ? nsb : 0;
    }
    r.keep_sb = rk.sb;
    rk.start_s = d.start_s;
    rk.start_ns = d.start_ns;
    rk.start_stype = d.start_stype;
  }
}

}  // namespace

bool rows_run(const ctx &x, int t0, int t1, int *stop_t, int *stop_p) {
  const step_data &d = *x.d;
  *stop_t = *stop_p = -1;
  const int nsteps = t1 - t0 + 1;
  const int T = rows_threads(d, nsteps);

  // value-initialised: every plain member 0
  rows_run_data *r = new (std::nothrow) rows_run_data();
  if (r == NULL) return false;
  r->d = &d;
  r->batch = x.batch;
  r->records = x.records && d.L > 0;
  r->rec_status = x.records && d.recS != NULL;
  r->stop_nan = x.stop_nan;
  r->scratch = d.scratch || d.tune.scratch;
  r->t0 = t0;
  r->t1 = t1;
  r->T = T;
  make_groups(*r, d);
  r->fetch_rows = (double) d.n * sizeof(double) > ROWS_FETCH_BYTES;
#if defined(STEP_X86)
  r->stream = d.tune.rows_stream == 2 ||
              (d.tune.rows_stream == 0 && (double) d.n * sizeof(double) > ROWS_STREAM_BYTES);
#endif
  r->cols = d.cols;
  // V's array is written by this batch whichever way it goes: what the run
  // kept there holds only if the batch keeps it anew
  r->kept = &x.state->rows;
  r->kept_valid = r->kept->valid;
  r->kept->valid = false;
  if (!order_for(*r, x, nsteps)) {
    delete r;
    return false;
  }
  // a single step in the caller's order writes no rows
  if (nsteps == 1 && r->perm == NULL) r->stream = false;
  r->buf[0] = d.U;
  r->buf[1] = d.Nb;
  r->buf[2] = d.V;
  r->nblocks = (d.m + ROWS_BLOCK - 1) / ROWS_BLOCK;
  r->stop_t = r->stop_p = INT_MAX;
  r->part = (unsigned *) malloc((size_t) T * 2 * d.k * sizeof(unsigned));
  // per thread: a tile's influences, levels before and after, by repetition
  // (on whole cache lines: the rows streamed from a tile are read from it
  // in lines)
  r->tiles = (double *) aligned_alloc(64, (size_t) T * (3 * d.k + 1) * ROWS_TILE * sizeof(double));
  r->recnb = (double *) malloc(((size_t) d.L + 1) * sizeof(double));
  r->sbits = (uint16_t *) malloc((size_t) r->ng * d.m * sizeof(uint16_t));
  r->blocks = x.kern->rows[(rates_nonzero(d) ? 1 : 0) + (d.par != NULL ? 2 : 0)];
  const bool ok = r->part != NULL && r->tiles != NULL && r->recnb != NULL && r->sbits != NULL;
  if (ok) set_start(*r, x);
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
      if (r->T > 1 && d.counts != NULL) d.counts->parallel++;
    }
    if (r->stream && !r->odd && d.counts != NULL) d.counts->streamed++;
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
  if (ok && !odd) {
    // the start kept as laid out, for the sets that start from the same
    rows_kept *rk = r->kept;
    if (r->keep_start != NULL) rk->start_valid = true;
    if (r->keep_sb != NULL) rk->sb_valid = true;
  }
  if (ok && !odd && r->ties_kept) {
    rows_kept *rk = r->kept;
    rk->valid = true;
    rk->gen = x.state->order.gen;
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

}  // namespace step
