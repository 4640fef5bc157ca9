// The split over individuals: what its files share. The threads split the
// individuals of a large sparse population, not its repetitions.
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
// The files: layout.cc (the groups of repetitions, levels and statuses laid
// out and put back), kernels.cc (a block of individuals through one step,
// by instruction set; the kernels table of isa.cc holds them), order.cc (the
// run's own order of the individuals), region.cc (the run: its scratch, the
// region and the steps in it). The plan (plan.cc) decides when a run takes
// this split and on how many threads.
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
// Values: each Nb value sums its ties in their order from 0.0 (ties.h) and
// the update is the level rule of internal.h, element by element, so every
// value is that of the other split, at any thread count. The counts of a
// step are per-thread integer sums, exact in any order.
#ifndef MODEL_STEP_INDIVIDUALS_SPLIT_H
#define MODEL_STEP_INDIVIDUALS_SPLIT_H

#include "model/step/internal.h"
#include "model/step/ties.h"

#define ROWS_TILE 32           // individuals whose influence waits for the update
#define ROWS_BLOCK 1024        // individuals a thread takes at once
// Levels of more than this (all repetitions) do not stay in the caches from
// one step to the next: the rows that an individual's ties read are fetched
// ROWS_AHEAD individuals before it (else most ties of a large population
// wait on memory, one after the other)
#define ROWS_FETCH_BYTES (16.0 * 1024 * 1024)
// The layout of a set's start is kept for the run's later sets up to this
// size (set_start() in region.cc)
#define ROWS_START_BYTES (512.0 * 1024 * 1024)
// A step's new levels of more than this are not read again before they
// have left the caches: their rows are written past them (streaming
// stores, which skip the read of each line that an ordinary store makes
// first)
#define ROWS_STREAM_BYTES (64.0 * 1024 * 1024)
#define ROWS_AHEAD 8
// The same in the copies between the caller's order and the run's own:
// the ties (a few ties' reads at a time, each a step further) and the rows
// (a copy of a row takes a few nanoseconds)
#define ORDER_AHEAD 8
#define COPY_AHEAD 32
#define ROWS_GROUPS (ROWS_MAX_K / 16 + 4)

namespace __attribute__((visibility("hidden"))) step {

struct group {
  int j0, w;
  ptrdiff_t off;  // doubles from the start of a layout
};

struct rows_run_data {
  const step_data *d;
  bool batch, records, rec_status, stop_nan;
  int t0, t1, T;
  bool ic_shared;  // every repetition has the same Ic: column 0 serves all
  // the levels of a step do not stay in the caches: each individual's
  // neighbours' rows are fetched a few individuals ahead
  bool fetch_rows;
  // the new levels of a step (but the last) go to their rows past the
  // caches: a tile's rows of a group gathered in its tile, then streamed
  bool stream;
  // the steps of a block, by rows_kind(), for the instruction set in use and
  // whether no rate is 0
  const rows_block_fct *blocks;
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
  // The batch starts a set from the levels and statuses of an earlier
  // set's start, whose layout (start) and status bits (start_sb) it takes
  // as they were kept, or null; keep_start, keep_sb: the batch keeps its
  // own into the run's blocks (rows_kept start, sb) as it lays them out.
  const double *start;
  const uint16_t *start_sb;
  double *keep_start;
  uint16_t *keep_sb;
  int64_t *tie_parts;  // ties of each thread's individuals
  team_barrier bar;
  gate gt;
};

// The layout of levels L_q (after q steps of the run): its array (L_0 the
// layout kept from an earlier set's start where the batch takes it; only
// read then).
inline double *layout_of(const rows_run_data &r, int q) {
  if (q == 0 && r.start != NULL) return (double *) r.start;
  if (r.own_pair) return q % 2 == 0 ? r.buf[1] : r.buf[0];
  const int s = r.t1 - r.t0 + 1;  // the last step reads L_{s-1} from V's
  if ((s - 1 - q) % 2 == 0) return r.buf[2];
  return q == 0 ? r.buf[1] : r.buf[0];
}

// The caller's number of internal individual i, and the reverse.
inline int user_of(const rows_run_data &r, int i) { return r.perm != NULL ? r.perm[i] : i; }
inline int internal_of(const rows_run_data &r, int i) { return r.inv != NULL ? r.inv[i] : i; }

// The ties of internal individual i.
inline __attribute__((always_inline)) tie_column column_at(const rows_run_data &r, int i) {
  if (r.tie_off == NULL) return r.cols[i];
  tie_column c;
  const int64_t o = r.tie_off[i];
  c.idx = r.cols_idx + o;
  c.w = r.cols_w + o;
  c.len = (int) (r.tie_off[i + 1] - o);
  return c;
}

// The group that holds repetition j.
inline const group &group_of(const rows_run_data &r, int j) {
  int q = 0;
  while (q + 1 < r.ng && j >= r.g[q].j0 + r.g[q].w) q++;
  return r.g[q];
}

inline double level_at(const rows_run_data &r, const double *X, int i, int j) {
  const group &g = group_of(r, j);
  return X[g.off + (ptrdiff_t) i * g.w + (j - g.j0)];
}

// Nb of (internal) individual i in repetition j from the layout X, as the
// step sums it.
inline double influence_at(const rows_run_data &r, const double *X, int i, int j) {
  const group &g = group_of(r, j);
  double s;
  column_sum<double, 1>(X + g.off + (j - g.j0), column_at(r, i), &s, g.w);
  return s;
}

// ---- layout.cc ---------------------------------------------------------------------

// The groups of d.k repetitions into r.g and r.ng.
void make_groups(rows_run_data &r, const step_data &d);
// Items lo ... hi-1 of thread tid of T: the static block split of N items.
void split(int T, int tid, ptrdiff_t *lo, ptrdiff_t *hi, ptrdiff_t N);
// L_0: the levels of U (column j at U + j*m) side by side, individuals
// lo ... hi-1.
void lay_out(const rows_run_data &r, double *X, ptrdiff_t lo, ptrdiff_t hi);
// L_0 in the run's order: the levels of the caller's individuals lo ...
// hi-1 (columns of U) into their rows of X.
void lay_out_ordered(const rows_run_data &r, double *X, ptrdiff_t lo, ptrdiff_t hi);
// In the run's own order: rows lo ... hi-1 of X from the rows of the
// caller's order in R (one row of each group per individual).
void order_rows(const rows_run_data &r, const double *R, double *X, int lo, int hi);
// The caller's individuals lo ... hi-1 of the rows R (in the run's order)
// into columns (repetition j at C + j*m); in a run that streams its rows,
// the whole cache lines of the columns past the caches.
void rows_to_columns(const rows_run_data &r, const double *R, double *C, int lo, int hi);
// V from Nb (the target of the last step), positions lo ... hi-1.
void targets(const step_data &d, ptrdiff_t lo, ptrdiff_t hi);
// The status bits of the caller's individuals lo ... hi-1 (see sbits),
// group q's at out + q*m in the caller's order.
void status_bits(rows_run_data &r, uint16_t *out, ptrdiff_t lo, ptrdiff_t hi);
// In the run's own order: the status bits of internal individuals lo ...
// hi-1 into r.sbits from those in the caller's order at `bits`.
void order_bits(rows_run_data &r, const uint16_t *bits, int lo, int hi);

// ---- order.cc ----------------------------------------------------------------------

// Sets r.perm and the rest where the run takes its own order; false where
// its scratch could not be had.
bool order_for(rows_run_data &r, const ctx &x, int nsteps);
// The ties of internal individuals lo ... hi-1 in the run's order, and
// their own levels (in the region, thread tid).
void order_ties(rows_run_data &r, int lo, int hi, int tid, int *sense);

}  // namespace step

#endif
