// The plan of a run: which split it takes, and from a rough cost model its
// thread count and (split over repetitions) its chunk width and lanes.
#include "kleinkram/nofma.h"
#include "model/step/internal.h"
#include "model/dense.h"
#include "kleinkram/threads.h"

// Rough nanoseconds on one core; they only steer thread counts and chunk
// widths, never a value.
#define GRAIN_NS 50000.0       // work worth waking one more thread for
#define NS_UPDATE 1.0          // per individual and repetition
#define NS_DENSE 0.05          // per weight and repetition
#define NS_DENSE_VALUE 10.0    // per Nb value (one "scalarX" call)
#define NS_TIE 1.2             // per tie and chunk, whatever its width
#define NS_TIE_LANE 0.06       // per tie and lane of a chunk
#define NS_TIE_ROWS 1.5        // split over individuals: per tie, all repetitions
#define NS_SEARCH 6.0          // the own order's search: per tie or individual
// Levels side by side: at most this per thread and for all threads (wider
// rows pay off only while a tie's row stays near in the caches).
#define SCRATCH_BYTES (4.0 * 1024 * 1024)
#define SCRATCH_ALL_BYTES (64.0 * 1024 * 1024)
#define MAX_LANES 16

namespace __attribute__((visibility("hidden"))) step {

// The threads for `work` nanoseconds: one per GRAIN_NS, rounded up, as every
// region of the library throttles (kl_threads_for()); all asked for under
// a tuning that lifts the throttle.
int threads_for_work(const step_data &d, double work) {
  return d.tune.lift ? kl_threads(d.threads) : kl_threads_for(d.threads, work, GRAIN_NS);
}

bool rows_wanted(const step_data &d) {
  if (d.form != FORM_FIXED && d.form != FORM_LIST) return false;
  if (d.k < 1 || d.k > ROWS_MAX_K || d.m < 1) return false;
  if (d.tune.rows_from > 0) return d.m >= d.tune.rows_from - 1;
  // where the repetition split could lay its levels side by side in a
  // thread's caches, it reads each tie once per chunk of up to 16 anyway
  const int c = d.k < MAX_LANES ? d.k : MAX_LANES;
  return (double) d.m * c * 8 > SCRATCH_BYTES;
}

int rows_threads(const step_data &d, int nsteps) {
  return threads_for_work(d, rows_step_ns(d, 1) * nsteps);
}

double rows_step_ns(const step_data &d, int T) {
  return ((double) d.ties * NS_TIE_ROWS + (double) d.n * NS_UPDATE) / (T < 1 ? 1 : T);
}

double order_search_ns(const step_data &d) {
  return 2 * ((double) d.ties + d.m) * NS_SEARCH;  // two searches
}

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
  int T = threads_for_work(d, work);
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
}  // namespace step
