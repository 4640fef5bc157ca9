// The split over individuals: the run's own order of the individuals.
#include "kleinkram/nofma.h"
#include "model/step/individuals/split.h"
#include <stdlib.h>

namespace __attribute__((visibility("hidden"))) step {

// Individuals whose ties lead anywhere in the population read their
// neighbours' levels from anywhere in memory, nearly every tie a cache miss.
// Numbered in the order of a breadth-first search over the ties (from an
// individual at one end of the population: a search from wherever the
// first one ended), neighbours get nearby numbers (for batches of two steps
// or more on several threads where the order is at hand and its ties stay
// from batch to batch, six or more otherwise: below that the moves cost
// more than they save).
// The run then works in that order: the levels laid out in it, the ties'
// row numbers renumbered (a copy of 4 bytes a tie; each column keeps its
// order and its weights), the status bits kept in it, the own levels and
// anchors gathered; every value is the one of the caller's order. Weights
// from the package's builders and conversions carry this order with them
// (their "order", see tieOrder()), and a run takes it from there, checked to
// be a permutation (any permutation gives the same values; only its
// locality matters). Otherwise the order is searched at a run's first batch
// that takes it. Either way it is kept with the run's table of the weights
// (its step_state) for its later batches.

namespace {

// How far ahead in the queue a search fetches a column's entry, its row
// numbers and their marks.
enum { AHEAD_COL = 24, AHEAD_IDX = 12, AHEAD_SEEN = 4 };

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
    // the queue ahead is known: its columns' entries, then their row
    // numbers, are fetched while this one is searched (a search over
    // scattered ties waits on memory, one miss after the other, otherwise)
    if (head + AHEAD_COL < tail) __builtin_prefetch(&cols[order[head + AHEAD_COL]]);
    if (head + AHEAD_IDX < tail) {
      const tie_column &n = cols[order[head + AHEAD_IDX]];
      __builtin_prefetch(n.idx);
      __builtin_prefetch(n.idx + 15);
    }
    if (head + AHEAD_SEEN < tail) {
      const tie_column &n = cols[order[head + AHEAD_SEEN]];
      for (int q = 0; q < n.len; q++) __builtin_prefetch(seen + n.idx[q], 1);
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

void drop_order(order_kept &o) {
  free(o.perm);
  free(o.inv);
  o.perm = o.inv = NULL;
  o.m = 0;
}

// o's arrays for m individuals, anew; false where they could not be had.
bool new_order(order_kept &o, int m) {
  drop_order(o);
  o.perm = (int *) malloc((size_t) m * sizeof(int));
  o.inv = (int *) malloc((size_t) m * sizeof(int));
  if (o.perm != NULL && o.inv != NULL) return true;
  drop_order(o);
  return false;
}

// o now the order of the weights of d.
void kept_for(order_kept &o, const step_data &d) {
  o.m = d.m;
  o.ties = d.ties;
  o.cols = d.cols;
  o.from = d.order;
  o.gen++;
}

// The weights' own order d.order (1-based) into o, where it is a
// permutation of 1 ... m (NA and every other value out of range, a repeated
// one: not taken).
bool take_order(order_kept &o, const step_data &d) {
  if (!new_order(o, d.m)) return false;
  const int m = d.m;
  for (int i = 0; i < m; i++) o.inv[i] = -1;
  for (int i = 0; i < m; i++) {
    // the range first: NA (INT_MIN) less one would overflow
    if (d.order[i] < 1 || d.order[i] > m || o.inv[d.order[i] - 1] >= 0) {
      drop_order(o);
      return false;
    }
    const int p = d.order[i] - 1;
    o.inv[p] = i;
    o.perm[i] = p;
  }
  kept_for(o, d);
  if (d.counts != NULL) d.counts->taken++;
  return true;
}

}  // namespace

// Sets r.perm and the rest where the run takes its own order; false where
// its scratch could not be had.
bool order_for(rows_run_data &r, const ctx &x, int nsteps) {
  const step_data &d = *x.d;
  r.perm = r.inv = NULL;
  // the gathered own levels and anchors need them shared by the repetitions
  const bool can = x.batch && d.anc_rep == 0 && (d.ic_rep == 0 || d.k == 1) && d.m > 1;
  const int mode = d.tune.rows_order;  // 0 where it pays, 1 never, 2 wherever it can
  if (!can || mode == 1) return true;
  // laying out and putting back in that order costs about two steps in the
  // caller's order, and each step in it saves about half of one; an order
  // not yet made costs its search too, on one thread
  if (mode == 0 && !ties_scattered(d)) return true;
  order_kept &o = x.state->order;
  bool made = o.perm != NULL && o.m == d.m && o.ties == d.ties && o.cols == d.cols &&
              o.from == d.order;
  // the order kept with the weights, where they bring one
  if (!made && d.order != NULL) made = take_order(o, d);
  // An order at hand pays from batches of two steps on where the ties in it
  // stay in V's array from batch to batch (at 4 x 10^5 individuals with 8
  // ties and 16 repetitions on 4 threads, runs of 8 and 40 steps in batches
  // of 2 took 0.7 and 0.55 of their time in the caller's order); where they
  // are copied at every batch, from six on (10^7 with 10 ties and 8
  // repetitions: no gain in batches of 2). On one thread, where the copies
  // have no other threads to share them, from six on too (10^6 with 10 ties
  // and 16 repetitions, points at random: 33 against 63 ms a step, each
  // run about 45 ms more). One to be searched must also save its search in
  // the steps of this batch.
  const bool ties_stay = r.scratch && (double) (d.ties > 0 ? d.ties : 1) * 12 <= (double) d.n * 8;
  if (mode == 0 && (nsteps < (made && ties_stay && r.T > 1 ? 2 : 6) ||
                    (!made && (nsteps - 6) * 0.5 * rows_step_ns(d, r.T) < order_search_ns(d))))
    return true;
  // the order of these weights, made at the run's first batch that takes
  // it and kept with its table of the weights for its later batches
  if (!made) {
    if (!new_order(o, d.m)) return true;  // the caller's order, then
    char *seen = (char *) malloc((size_t) d.m);
    if (seen == NULL) {
      drop_order(o);
      return true;
    }
    step_tie_order(d.cols, d.m, o.perm, o.inv, seen);
    free(seen);
    for (int i = 0; i < d.m; i++) o.inv[o.perm[i]] = i;
    kept_for(o, d);
    if (d.counts != NULL) d.counts->searched++;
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
    r.ties_ready = r.kept_valid && rk->gen == o.gen && rk->V == d.V && rk->Ic == d.Ic &&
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
  r.perm = o.perm;
  r.inv = o.inv;
  r.tie_off = off;
  r.cols_idx = idx;
  r.cols_w = w;
  r.icp = icp;
  r.ic_shared = true;
  return true;
}

// The ties of internal individuals lo ... hi-1 in the run's order (their
// table entries point to the copy), and their own levels. Each thread
// first counts the ties of its individuals; a barrier later it knows where
// its part of the copy begins.
void order_ties(rows_run_data &r, int lo, int hi, int tid, int *sense) {
  const step_data &d = *r.d;
  double *icp = (double *) r.icp;
  const int *perm = r.perm;
  int64_t mine = 0;
  for (int i = lo; i < hi; i++) {
    if (i + 4 * ORDER_AHEAD < hi) __builtin_prefetch(&d.cols[perm[i + 4 * ORDER_AHEAD]]);
    mine += d.cols[perm[i]].len;
  }
  r.tie_parts[tid] = mine;
  barrier_wait(&r.bar, r.gt, r.T, sense);
  int64_t at = 0;
  for (int h = 0; h < tid; h++) at += r.tie_parts[h];
  // ahead of individual i: the table entry of a column, then its row
  // numbers, weights and own level, then the internal numbers of its rows
  // (each anywhere in memory in the caller's order)
  for (int i = lo; i < hi; i++) {
    if (i + 3 * ORDER_AHEAD < hi) __builtin_prefetch(&d.cols[perm[i + 3 * ORDER_AHEAD]]);
    if (i + 2 * ORDER_AHEAD < hi) {
      const int u = perm[i + 2 * ORDER_AHEAD];
      fetch_column(d.cols[u]);
      __builtin_prefetch(d.Ic + u);
    }
    if (i + ORDER_AHEAD < hi) {
      const tie_column &n = d.cols[perm[i + ORDER_AHEAD]];
      for (int q = 0; q < n.len; q++) __builtin_prefetch(r.inv + n.idx[q]);
    }
    const tie_column &c = d.cols[perm[i]];
    r.tie_off[i] = at;
    int *idx = r.cols_idx + at;
    for (int q = 0; q < c.len; q++) idx[q] = r.inv[c.idx[q]];
    memcpy(r.cols_w + at, c.w, (size_t) c.len * sizeof(double));
    at += c.len;
    icp[i] = d.Ic[r.perm[i]];
  }
  if (hi == d.m) r.tie_off[d.m] = at;
}


}  // namespace step

void step_tie_order(const tie_column *cols, int m, int *perm, int *inv, char *seen) {
  if (m < 1) return;
  step::search(cols, m, 0, inv, seen);
  step::search(cols, m, inv[m - 1], perm, seen);
}

