// The simulation step on plain arrays: no R in here. simulation.cc checks
// R's values, takes their data pointers on R's thread and hands them on in a
// step_data; everything below runs on plain pointers and sizes, and the
// threads it starts never leave this unit.
#ifndef MODEL_STEP_H
#define MODEL_STEP_H

#include <stddef.h>
#include <stdint.h>

// The step's routines are the library's own: hidden from the shared
// object's symbols, so that no other library's names can meet them.
#define STEP_API __attribute__((visibility("hidden")))

enum { FORM_NONE = 0, FORM_DENSE = 1, FORM_FIXED = 2, FORM_LIST = 3 };

// The parameters of one repetition in a table of them (step_data::par).
enum { STEP_PARAMS = 8 };

// Column i of a sparse weight form: the row numbers r of its ties and their
// weights w[r, i], in the order they are summed.
struct tie_column {
  const int *idx;
  const double *w;
  int len;
};

// How a run is tuned, for tests and benchmarks; never a value. All 0 (as
// a step_data is cleared): as in use. Copied into each run on R's thread
// (step_tuning_fill(), model/tuning.cc), so that the step itself keeps no
// setting of its own.
struct step_tuning {
  int simd;        // 0: the widest instruction set of the processor; 1 + a
                   // level (0 plain, 1 AVX2, 2 AVX-512), as far as it has it
  bool lift;       // the plan takes the threads asked for (as far as
                   // kl_threads() grants them), however little the work
  bool hold;       // the holder of the first chunk waits after its first
                   // step until another thread asks for it, so that a run of
                   // three steps or more hands it over (where the team
                   // shares dense weights, the update of the first chunk in
                   // the first step waits 2 ms)
  bool runtime_waits;  // the team form waits between steps in the
                       // runtime's barrier rather than its own
  int rows_from;   // 0: the plan's rule; otherwise large populations split
                   // their individuals over the threads from rows_from - 1
                   // individuals on (INT_MAX: never)
  int rows_order;  // the split over individuals in an order of its own:
                   // 0 where it pays, 1 never, 2 wherever it can
  bool scratch;    // every run takes Nb and V as work arrays
  int rows_stream; // the split over individuals writes the rows of its
                   // levels past the caches (streaming stores): 0 where
                   // they are far larger than the caches, 1 never, 2 always
};

// What runs did, for tests: runs of the step with work, those whose region
// ran on more than one thread, chunks handed over between threads.
struct step_counts {
  double runs, parallel, given;
  // the split over individuals' own orders: searched over the ties, taken
  // from the weights (their "order"); its runs that wrote their rows past
  // the caches
  double searched, taken, streamed;
  // the sets of a run whose first batch took the layout and status bits
  // kept from an earlier set's start; the batches that left their last
  // step's levels in rows, nobody reading them (step_data::unread_after)
  double starts, unput;
};

// The names of the step, for individual i of repetition j at step t:
//   m, k   individuals, repetitions; n = m*k
//   U      level; the step moves it towards the target, then towards the
//          anchor
//   Nb     influence: the weighted sum of the levels that bear on i
//          (column i of the weights), before any level of the step changes
//   V      target: the influence moved towards the own level, times g
//   Ic     own level (read only)
//   Anc    anchor: the level that the third stage draws U towards, one per
//          step (read only)
//   S      status: not 0 while active, 0 for good once U is no longer below
//          thr
//   Cnt    switches of repetition j in step t (Nt x k); Tot their total
//   g      the gain of the target; thr the threshold
//   ra, rb, rc  rate pairs of the three stages (own level against
//          influence, level towards target, towards the anchor): the first
//          for a positive difference, the second otherwise
//   rec, L the positions of the L recorded entries
//
// Arrays of n = m*k values are column-major, repetition j at j*m; the time
// indexed ones (Cnt, the records) have Nt rows.
struct step_data {
  int m, k, n, Nt;
  double *U, *Nb, *V;
  // the own level of individual i in repetition j: Ic[j*ic_rep + i]
  const double *Ic;
  ptrdiff_t ic_rep;   // m, or 0: one own level per individual, the same in
                      // every repetition
  // the anchor of individual i in repetition j at step t:
  // Anc[(t - 1)*anc_step + j*anc_rep + i]
  const double *Anc;
  ptrdiff_t anc_step; // n, m (shared by the repetitions), or 0: one slice
  ptrdiff_t anc_rep;  // m, or 0: the repetitions share their anchors (also
                      // the m copies of a single value)
  int *S, *Cnt, *Tot;
  double g, thr, ra[2], rb[2], rc[2];
  // the parameters of each repetition, where they differ (the sets of a
  // sweep side by side in one run), or null: those above for all.
  // Repetition j's at par + STEP_PARAMS*j: g, thr, ra[0], ra[1], rb[0],
  // rb[1], rc[0], rc[1]. par_nz: no rate of any repetition is 0.
  const double *par;
  bool par_nz;

  int form;
  const double *W;          // dense: m*m values
  const tie_column *cols;   // sparse forms: m columns
  int64_t ties;             // sparse forms: ties in all columns
  // sparse forms: the order kept with the weights (their "order": m caller's
  // individuals, 1-based, in an order of locality), or null. Only taken
  // where it is a permutation of 1 ... m; it steers the memory layout of a
  // run, never a value.
  const int *order;

  // records: L positions in U, Nt x L matrices, RecS Nt x m
  int L;
  const int *rec;
  double *recU0, *recU, *recIc, *recNb, *recAnc, *recSum;
  int *recS;  // null: no status records (a batch)

  int *swstep;  // batches only: n switch steps, written at a switch
  int step0;    // batches only: step number of row 0

  // The first batch of one of the sets of a sweep or a fit that step one
  // after the other on one run: its levels and statuses were filled from
  // the values at start_u (n doubles) and at start_s (start_ns values of
  // R's type start_stype), the very vectors of every set of the run that
  // names them so; null in any other batch. The split over individuals
  // keeps the layout and the status bits such a start gives it for the
  // next set that starts from the same (steps_run_kept()): never a value.
  const double *start_u;
  const void *start_s;
  ptrdiff_t start_ns;
  int start_stype;
  // The last batch of such a set reduced to its counts: its levels,
  // statuses and switch steps are read by nobody after its last step (the
  // next set fills them anew). Where it runs to its end, the split over
  // individuals leaves that step's levels in its rows instead of putting
  // them back into U's columns; U then holds no values of the run. Counts,
  // totals, records, S and SwStep are written as ever.
  bool unread_after;

  int threads;  // requested; the step may take fewer

  // Nb and V are work arrays of the caller, whose values it does not read
  // after the call (a driver that keeps its own records): the step may
  // leave anything in them
  bool scratch;

  step_tuning tune;
  step_counts *counts;  // added to after each run, or null
};

// The locality order of the ties of m columns (a breadth-first search over
// them, as the split over individuals makes its own) into perm (m caller's
// individuals, 0-based); inv: m ints and seen: m bytes of scratch.
STEP_API void step_tie_order(const tie_column *cols, int m, int *perm, int *inv, char *seen);

// One step at time index t of every repetition: U, Nb, V, S, Cnt row t and
// Tot. Records are the caller's (step_record_before/after).
STEP_API void step_run(const step_data &d, int t);

// RecU0 row t (the levels before the step).
STEP_API void step_record_before(const step_data &d, int t);
// RecU, RecIc, RecNb, RecAnc, RecAncSum rows t and, for k >= 1, RecS row t.
STEP_API void step_record_after(const step_data &d, int t);

// Steps t0 ... t1, each as step_run() with its records before and after and
// the switch steps. With `stop_nan`, a step that leaves a level NaN (NA
// included) ends the run: *stop_t and *stop_p receive the earliest such step
// and the lowest position in it; otherwise both are -1. After such a stop
// every repetition has run at least through step *stop_t; some may have run
// further (their rows of Cnt and of the records, Tot, SwStep, U, Nb, V and S
// then hold the later steps). Nb and V are the run's outputs only: it reads
// no value they hold before the call (a driver may hand them in unfilled).
STEP_API void steps_run(const step_data &d, int t0, int t1, bool stop_nan,
                        int *stop_t, int *stop_p);

// steps_run() for one batch of a run whose batches all step on the same
// vectors (d.scratch set: Nb and V its work arrays): *kept, NULL before the
// first batch, holds what the step keeps from one batch to the next in
// them and beside them (an own order's ties); the run gives it back with
// steps_kept_free() when it ends. Only on R's thread.
STEP_API void steps_run_kept(const step_data &d, int t0, int t1, bool stop_nan,
                             int *stop_t, int *stop_p, void **kept);
STEP_API void steps_kept_free(void *kept);

// The tuning and the counts of tests and benchmarks (model/tuning.cc):
// d->tune from the settings in use, d->counts to their counts. Only on R's
// thread.
STEP_API void step_tuning_fill(step_data *d);
// The widest instruction set of this processor: 0 plain, 1 AVX2, 2 AVX-512.
STEP_API int step_widest_simd(void);

#endif
