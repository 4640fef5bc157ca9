// The run: the step of one chunk, the region bodies, run() and the entry
// points.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"
#include "model/dense.h"
#include "kleinkram/threads.h"
#include <limits.h>
#include <stdlib.h>

namespace __attribute__((visibility("hidden"))) step {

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
      lanes_fct f = x.kern->lanes[log2_lanes(x.p.lanes)];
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
  d.recIc[cur] = d.Ic[(ptrdiff_t) (p / d.m) * d.ic_rep + p % d.m];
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
    x.kern->update(d, j0, j1, t);
  } else {
    const int j = x.kern->update_batch(d, j0, j1, t);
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
    int done = load_acquire(&c.done);
    for (;;) {
      const int t = s.t0 + done;
      if (t > s.t1 || t > load_acquire(&s.stop_t)) {
        if (own != NULL) copy_chunk(d, od, j0, j1, x.batch);
        finish(s, ch);
        break;
      }
      const int pos = chunk_step(xo, ch, t, X);
      store_release(&c.done, ++done);
      if (pos >= 0) {
        c.nan_t = t;
        c.nan_p = pos;
        if (own != NULL) copy_chunk(d, od, j0, j1, x.batch);
        atomic_min(&s.stop_t, t);
        finish(s, ch);
        break;
      }
      if (d.tune.hold && ch == 0 && done == 1 && t + 2 <= s.t1 && region_threads() > 1)
        // two steps or more left: the others ask for this chunk once theirs
        // are done (unless a NaN ends the run first)
        while (!load_acquire(&c.want) && load_acquire(&s.stop_t) == INT_MAX)
          std::this_thread::yield();
      if (load_acquire(&c.want) && t < s.t1) {
        // the asking thread had finished its own work: it is the faster
        if (own != NULL) copy_chunk(d, od, j0, j1, x.batch);
        store_release(&c.state, CHUNK_GIVEN);
        wake(*s.g);
        __atomic_add_fetch(&s.given, 1, __ATOMIC_RELAXED);
        given = true;
        break;
      }
    }
    if (given) break;
  }
  // the others are waited for in the barrier at the end of the region
}

// Levels of repetitions j0 ... j1-1 into the team's copy.
void copy_levels(const ctx &x, int j0, int j1) {
  const step_data &d = *x.d;
  dense_copy_columns(d.U + (ptrdiff_t) j0 * d.m, d.m, j1 - j0, x.Ua + (ptrdiff_t) j0 * x.ldu);
}

// Step t of chunk ch in the team form: its update, then its columns of the
// team's copy of the levels; a NaN is noted for run() and ends the run
// after the step.
void team_chunk(const ctx &x, sched &s, int ch, int t, int *stop) {
  const step_data &d = *x.d;
  const int pos = chunk_step(x, ch, t, NULL);
  if (x.Ua != NULL && t < s.t1) {
    const int j0 = ch * x.p.cw;
    copy_levels(x, j0, j0 + x.p.cw < d.k ? j0 + x.p.cw : d.k);
  }
  if (pos >= 0) {
    s.ch[ch].nan_t = t;
    s.ch[ch].nan_p = pos;
    store_release(stop, 1);
  }
}

// The team form: influence together, updates in chunks, a barrier per step.
// The influence ends in the barrier of the runtime's loop, the updates are
// the runtime's dynamic loop, and our barrier ends the step: it wins over
// the runtime's in short steps on a busy machine (bench/case-busy.R, which
// selects one or the other through the tuning's runtime_waits).
void team_body(const ctx &x, sched &s, team_barrier *bar, int *stop, int nthreads) {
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
    if (x.Ua != NULL) dense_influence_team(x.Ua, x.ldu, d.W, d.m, d.k, d.Nb);
    else dense_influence_team(d.U, d.m, d.W, d.m, d.k, d.Nb);
#ifdef _OPENMP
#pragma omp for schedule(dynamic, 1) nowait
#endif
    for (int ch = 0; ch < s.nchunks; ch++) {
      if (d.tune.hold && ch == 0 && t == s.t0 && t < s.t1)
        // the others meanwhile reach the end of the step, where they wait
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      team_chunk(x, s, ch, t, stop);
    }
    if (!d.tune.runtime_waits) {
      barrier_wait(bar, *s.g, nthreads, &sense);
    } else {
#ifdef _OPENMP
#pragma omp barrier
#endif
    }
    if (load_acquire(stop)) break;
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

// The run's workspace, grown when a batch needs more: a fresh block for
// every batch would cost page faults on every thread, and freeing it would
// flush their TLBs, which short steps cannot afford. Only R's thread handles
// it, before a region opens.
char *scratch_get(step_state *st, size_t bytes) {
  if (bytes > st->size) {
    free(st->block);
    st->block = (char *) malloc(bytes);
    st->size = st->block != NULL ? bytes : 0;
  }
  return st->block;
}

void state_release(step_state *st) {
  free(st->block);
  free(st->order.perm);
  free(st->order.inv);
  free(st->rows.tie_off);
  free(st->rows.icp);
  free(st->rows.start);
  free(st->rows.sb);
  memset(st, 0, sizeof *st);
}

void run(const ctx &x0, int t0, int t1, int *stop_t, int *stop_p) {
  ctx x = x0;
  const step_data &d = *x.d;
  *stop_t = *stop_p = -1;
  if (d.k <= 0 || t1 < t0) return;
  if (d.counts != NULL) d.counts->runs++;
  x.kern = &kernels_for(d);
  if (rows_wanted(d) && rows_run(x, t0, t1, stop_t, stop_p)) return;
  // what the split over individuals kept in V's array is gone
  x.state->rows.valid = false;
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
  char *raw = scratch_get(x.state, 64 + ctl_bytes + rec_bytes + lane_bytes + own_each * T + ua_bytes);
  if (raw == NULL && (lane_doubles > 0 || own_each > 0 || ua_bytes > 0)) {
    // levels read in place and chunks run on the run's arrays instead: the
    // same values, slower
    x.p.lanes = 1;
    lane_doubles = lane_bytes = own_each = ua_bytes = 0;
    raw = scratch_get(x.state, 64 + ctl_bytes + rec_bytes);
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

  int stop = 0, team = 1;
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
    if (tid == 0) team = nth;
    if (x.p.team) team_body(x, s, &bar, &stop, nth);
    else chunk_body(x, s, scratch ? scratch + (size_t) tid * lane_doubles : NULL, tid,
                    own ? own + (size_t) tid * own_each : NULL);
  }

  if (d.counts != NULL) {
    if (team > 1) d.counts->parallel++;
    d.counts->given += s.given;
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

}  // namespace step

using namespace step;

void step_run(const step_data &d, int t) {
  step_state st;
  memset(&st, 0, sizeof st);
  ctx x;
  memset(&x, 0, sizeof x);
  x.d = &d;
  x.state = &st;
  int st_t, st_p;
  run(x, t, t, &st_t, &st_p);
  state_release(&st);
}

void steps_run(const step_data &d, int t0, int t1, bool stop_nan, int *stop_t,
               int *stop_p) {
  step_state st;
  memset(&st, 0, sizeof st);
  void *kept = &st;
  steps_run_kept(d, t0, t1, stop_nan, stop_t, stop_p, &kept);
  state_release(&st);
}

void steps_run_kept(const step_data &d, int t0, int t1, bool stop_nan,
                    int *stop_t, int *stop_p, void **kept) {
  step_state local;
  memset(&local, 0, sizeof local);
  if (*kept == NULL) *kept = calloc(1, sizeof(step_state));
  ctx x;
  memset(&x, 0, sizeof x);
  x.d = &d;
  x.records = true;
  x.batch = true;
  x.stop_nan = stop_nan;
  // without a state of its own (no memory for it), the batch keeps nothing
  x.state = *kept != NULL ? (step_state *) *kept : &local;
  run(x, t0, t1, stop_t, stop_p);
  state_release(&local);
}

void steps_kept_free(void *kept) {
  if (kept == NULL) return;
  state_release((step_state *) kept);
  free(kept);
}

void step_record_before(const step_data &d, int t) {
  for (int c = 0; c < d.L; c++) record_before(d, c, t);
}

void step_record_after(const step_data &d, int t) {
  for (int c = 0; c < d.L; c++) record_after(d, c, t);
  if (d.k >= 1 && d.recS != NULL) record_status(d, t);
}
