// What the parts of the step share: the plan of a run, the context its
// region bodies read, the chunks' control, the waiting, and the kernels of
// each instruction set. Nothing in here leaves the step: the namespace is
// hidden from the shared object's symbols.
//
// Values. Every Nb value is summed in one fixed order (dense: one "scalarX"
// product; sparse: its ties in ascending order from 0.0) and the update of
// an individual reads only its own values, so no result depends on which
// thread computes it, on how repetitions are grouped, or on the SIMD width.
//
// Work. Repetitions are grouped in chunks. A thread takes a fresh chunk,
// runs it through the steps and takes the next; once none is fresh, a thread
// with nothing to do asks the holder of the chunk with most steps left to
// hand it over after its current step, and the holder, being the slower of
// the two, retires. So a thread that shares its core with another process
// holds up no one for long, and there is no barrier between steps. Dense
// weights too large for the caches to be shared run the other way: the team
// computes each step's influence together (W read once per step, in the
// runtime's loops), and a barrier of our own separates the steps. A thread
// that waits for a chunk it asked for, or at that barrier, spins briefly,
// then yields its core, then sleeps; at the end of a run the threads wait in
// the runtime's barrier.
//
// The thread count follows the work: about one thread per GRAIN_NS (plan.cc).
#ifndef MODEL_STEP_INTERNAL_H
#define MODEL_STEP_INTERNAL_H

#include "model/step/step.h"
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define STEP_X86 1
#endif

#define SPIN_NS 1e5            // a wait longer than this yields the core
#define YIELD_NS 2e6           // a wait longer than this sleeps

namespace __attribute__((visibility("hidden"))) step {

// A chunk is held by one thread, given by its holder to the one thread that
// asked for it (and waits for it), or done.
enum { CHUNK_HELD = 0, CHUNK_GIVEN = 1, CHUNK_DONE = 2 };

struct kernels;

// What a run's batches keep from one to the next (steps_run_kept()): the
// ties in the run's own order, in V's array, with their offsets and the own
// levels in that order; valid while no batch has gone another way.
struct rows_kept {
  bool valid;
  uint64_t gen;  // of the order (order_kept.gen)
  const double *V, *Ic;
  int m, k;
  int64_t ties;
  int64_t *tie_off;
  double *icp;
  int cap;  // individuals tie_off and icp hold
  // The layout of the levels and the status bits a set of the run started
  // from (step_data::start_u, start_s), in the run's order of that start
  // (`ordered`: its own, of order generation start_gen; else the
  // caller's), for the first batches of the later sets that start from the
  // same; start_cap doubles and sb_cap bits' groups of 16 at most.
  double *start;
  size_t start_cap;
  uint16_t *sb;
  size_t sb_cap;
  bool start_valid, sb_valid, ordered;
  uint64_t start_gen;
  int start_m, start_k;
  const double *start_u;
  const void *start_s;
  ptrdiff_t start_ns;
  int start_stype;
};

// The split over individuals' own order of a run's individuals (internal
// individual i is the caller's perm[i], the caller's i internal inv[i]),
// for the weights of `cols`; gen grows whenever it is made anew.
struct order_kept {
  int *perm, *inv;
  int m;
  int64_t ties;
  const tie_column *cols;
  const int *from;  // the weights' order it was taken from (or not), or null
  uint64_t gen;
};

// What the step keeps for a run from one batch to the next: the workspace
// of run() (grown as needed), the own order and its ties. A call that is no
// batch of a run has one of its own, given back at its end. Only R's
// thread handles it, before and after a region.
struct step_state {
  char *block;
  size_t size;
  order_kept order;
  rows_kept rows;
};

struct plan {
  int threads;  // of the region
  int cw;       // repetitions per chunk
  int lanes;    // sparse: levels laid side by side (1: read in place)
  int nchunks;
  bool team;    // dense: the team computes each step's influence
};

struct ctx {
  const step_data *d;
  plan p;
  const kernels *kern;  // the instruction set's kernels
  bool records;   // write the records of each step (batches)
  bool batch;     // switch steps
  bool stop_nan;  // a NaN level ends the run
  const int *rec_off, *rec_items;  // records by chunk, or null: scan all
  double *Ua;     // team form: the levels copied line by line, or null
  int ldu;        // doubles between the columns of Ua
  step_state *state;  // what the step keeps for the run
};


// The threads of the current region (1 outside one, and without OpenMP).
inline int region_threads() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

// ---- waiting (sched.cc) ------------------------------------------------------

inline void cpu_relax() {
#if defined(STEP_X86)
  __builtin_ia32_pause();
#endif
}

// The flags and counts that threads hand each other: a store with release
// makes the writes before it visible to a load with acquire that sees it.
inline int load_acquire(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void store_release(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Where the threads of a region sleep when there is nothing to do for a
// while. Every change that a thread may wait for is followed by wake().
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  int sleepers;
};

// Spin for up to SPIN_NS, then yield the core for up to YIELD_NS, then
// sleep until woken. A spinning thread answers at once but holds a core; a
// yielding one gives its core to any other process that wants it, but may
// then wait a time slice for it; waking a sleeping one takes longest (most
// of all in a virtual machine). Short waits (the end of a step) spin, long
// ones (the end of a batch) sleep.
template <class F> void wait_for(gate &g, F ready) {
  typedef std::chrono::steady_clock clock;
  const clock::time_point start = clock::now();
  for (int i = 1;; i++) {
    if (ready()) return;
    cpu_relax();
    if (i % 64 == 0 && clock::now() - start > std::chrono::nanoseconds((long long) SPIN_NS))
      break;
  }
  for (int i = 1;; i++) {
    if (ready()) return;
    std::this_thread::yield();
    if (i % 16 == 0 && clock::now() - start > std::chrono::nanoseconds((long long) YIELD_NS))
      break;
  }
  std::unique_lock<std::mutex> lock(g.mu);
  __atomic_add_fetch(&g.sleepers, 1, __ATOMIC_SEQ_CST);
  // pairs with the fence in wake(): either this sees the change, or wake()
  // sees the sleeper
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  while (!ready()) g.cv.wait(lock);
  __atomic_sub_fetch(&g.sleepers, 1, __ATOMIC_SEQ_CST);
}

void wake(gate &g);

// Sense-reversing barrier of the team.
struct team_barrier {
  int count, sense;
};

void barrier_wait(team_barrier *b, gate &g, int nthreads, int *my_sense);

// ---- the chunks' control (sched.cc) -------------------------------------------

// What the threads know of one chunk, in a cache line of its own: the
// holder writes its step count every step, and counts of neighbouring
// chunks in one line would move that line between their holders each time.
//
// Who writes each field, and when (run() sets them all before the region):
//   state  HELD at the start: a chunk is held until handed out fresh;
//          GIVEN by its holder, after putting back its copy, when asked for;
//          HELD again by the asking thread once it takes it over;
//          DONE by its holder at the last step or at a NaN stop (finish()).
//   want   0 at the start; 1 + me by the one thread whose compare-and-swap
//          from 0 wins (it then waits for the chunk); 0 again by that thread
//          once it holds the chunk.
//   done   steps run: by the holder alone after each step (release); read
//          by askers, to pick the chunk with most steps left, and by a new
//          holder, to go on from there.
//   nan_t, nan_p  -1 and 0 at the start; the step and position of a level
//          gone NaN, by the thread that ran that step; read by run() after
//          the region.
struct alignas(64) chunk_ctl {
  int state;  // CHUNK_...
  int want;   // 0, or 1 + the thread that asked for the chunk
  int done;   // steps run
  int nan_t, nan_p;
};

// The region's shared counters: `next` and `finished` grow by atomic adds
// (a fresh chunk taken, a chunk at its end); `stop_t` only falls, by
// atomic_min() at a NaN stop.
struct sched {
  int nchunks, t0, t1;
  int next;      // fresh chunks handed out
  int finished;  // chunks at their end
  int stop_t;    // earliest step that left a level NaN
  int given;     // chunks handed over (atomic adds)
  chunk_ctl *ch;
  gate *g;
};

void atomic_min(int *p, int v);
void finish(sched &s, int ch);
// The next chunk for thread `me`, or -1 when it may retire.
int take_chunk(sched &s, int me);

// ---- the plan (plan.cc) --------------------------------------------------------

// Nanoseconds of one step of c repetitions in one chunk.
double chunk_ns(const step_data &d, int c);
plan make_plan(const step_data &d, int nsteps);

// The repetitions of the split over individuals: at most ROWS_MAX_K, in
// groups of 16, 8, 4, 2 and 1 (individuals/split.h).
#define ROWS_MAX_K 256
// Whether a run of these weights splits its individuals over the threads
// rather than its repetitions (large sparse populations).
bool rows_wanted(const step_data &d);
// The threads of a run of nsteps steps split over individuals.
int rows_threads(const step_data &d, int nsteps);
// Nanoseconds of one step split over individuals on T threads, and of the
// search for its own order (on one thread).
double rows_step_ns(const step_data &d, int T);
double order_search_ns(const step_data &d);

// ---- the kernels (update.cc, ties.cc, individuals/kernels.cc) and their choice (isa.cc)

// The change of one stage: the first rate for a positive difference, the
// second otherwise (NaN included); a rate of exactly 0 changes nothing.
// Written as selections, so that the loops of the update run in SIMD lanes:
// every lane computes exactly what the scalar code would.
inline double change(double diff, double r_pos, double r_other) {
  double rho = diff > 0 ? r_pos : r_other;
  double c = diff * rho;
  return rho == 0 ? 0.0 : c;
}

// The level rule of one individual in one step, for both splits and every
// lane width: its target z from its influence nu and own level ic, then its
// new level from its level u, drawn towards the target and then towards its
// anchor alpha; each operation rounded before the next, in this order. R is
// the rule's constants: scalar_rule below, or lane_rule (lanes.h) for T a
// vector of lanes, each lane computing exactly what the scalar rule does.
// (Vectors go by reference: a vector returned by value from a function
// compiled without its instruction set changes the ABI.)
template <class R, class T>
inline __attribute__((always_inline)) void level_target(const R &rule, const T &nu,
                                                        const T &ic, T &z) {
  T c1;
  rule.change_a(ic - nu, c1);
  z = nu + c1;
  z = z * rule.gain();
}
template <class R, class T>
inline __attribute__((always_inline)) void level_move(const R &rule, const T &z,
                                                      const T &u, const T &alpha,
                                                      T &u2) {
  T c2, c3;
  rule.change_b(z - u, c2);
  const T u1 = u + c2;
  rule.change_c(u1 - alpha, c3);
  u2 = alpha + c3;
}

// No rate 0 (a NaN rate is not 0): the changes need no zero-rate mask.
inline bool rates_nonzero(const step_data &d) {
  if (d.par != NULL) return d.par_nz;
  return d.ra[0] != 0 && d.ra[1] != 0 && d.rb[0] != 0 && d.rb[1] != 0 &&
         d.rc[0] != 0 && d.rc[1] != 0;
}

// The rule's constants in plain doubles: the rates, the gain and the
// threshold of one repetition (rule_of()).
struct scalar_rule {
  double g, thr, ra0, ra1, rb0, rb1, rc0, rc1;
#define STEP_INLINE inline __attribute__((always_inline))
  STEP_INLINE void change_a(double x, double &c) const { c = change(x, ra0, ra1); }
  STEP_INLINE void change_b(double x, double &c) const { c = change(x, rb0, rb1); }
  STEP_INLINE void change_c(double x, double &c) const { c = change(x, rc0, rc1); }
  STEP_INLINE double gain() const { return g; }
#undef STEP_INLINE
};

// The rule of repetition j of the run d.
inline __attribute__((always_inline)) scalar_rule rule_of(const step_data &d, int j) {
  if (d.par != NULL) {
    const double *p = d.par + (ptrdiff_t) STEP_PARAMS * j;
    const scalar_rule r = {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
    return r;
  }
  const scalar_rule r = {d.g, d.thr, d.ra[0], d.ra[1], d.rb[0], d.rb[1], d.rc[0], d.rc[1]};
  return r;
}

#if defined(STEP_X86)
#define STEP_AVX2 __attribute__((target("avx2")))
#define STEP_AVX512 __attribute__((target("avx512f")))
#endif

typedef int (*update_fct)(const step_data &, int, int, int);
typedef void (*lanes_fct)(const step_data &, int, int, double *);

// The split over individuals (individuals/): the step of a block of
// individuals, by kind (rows_kind()) and whether no rate is 0.
struct rows_run_data;
typedef int (*rows_block_fct)(const rows_run_data &, const double *, double *,
                              int, int, int, unsigned *, double *, double *);
enum { ROWS_KINDS = 6 };
// batch: switch steps and a NaN check; last: the last step, written to the
// caller's columns; status: the statuses too (not in a step made again,
// which is always a batch's)
inline int rows_kind(bool batch, bool last, bool status) {
  return (status ? (batch ? 2 : 0) : 4) + (last ? 1 : 0);
}

#define UPDATE_DECL(suffix, attr)                                    \
  attr int update_##suffix(const step_data &d, int j0, int j1, int t); \
  attr int update_batch_##suffix(const step_data &d, int j0, int j1, int t);
#define LANES_DECL(suffix, attr)                                         \
  attr void lanes2_##suffix(const step_data &d, int j0, int c, double *X);  \
  attr void lanes4_##suffix(const step_data &d, int j0, int c, double *X);  \
  attr void lanes8_##suffix(const step_data &d, int j0, int c, double *X);  \
  attr void lanes16_##suffix(const step_data &d, int j0, int c, double *X);
UPDATE_DECL(base, )
LANES_DECL(base, )
#if defined(STEP_X86)
UPDATE_DECL(avx2, STEP_AVX2)
UPDATE_DECL(avx512, STEP_AVX512)
LANES_DECL(avx2, STEP_AVX2)
LANES_DECL(avx512, STEP_AVX512)
#endif
#define ROWS_DECL(suffix) extern const rows_block_fct rows_blocks_##suffix[4][ROWS_KINDS];
ROWS_DECL(base)
#if defined(STEP_X86)
ROWS_DECL(avx2)
ROWS_DECL(avx512)
#endif
#undef UPDATE_DECL
#undef LANES_DECL
#undef ROWS_DECL

// Repetition j, its ties read in place.
void ties_in_place(const step_data &d, int j);

// The kernels of one instruction set.
struct kernels {
  int level;                // 0 plain, 1 AVX2, 2 AVX-512
  update_fct update;        // the update of a step
  update_fct update_batch;  // the same with switch steps and a NaN check
  lanes_fct lanes[5];       // sparse influence, by log2 of the lanes (1 ... 4)
  // the split over individuals: a block's step, by [no rate 0 + 2 * the
  // parameters per repetition][rows_kind()]
  const rows_block_fct (*rows)[ROWS_KINDS];
};

// The kernels of the widest instruction set this processor has, or of the
// one d.tune asks for (as far as the processor has it).
const kernels &kernels_for(const step_data &d);

// ---- threads over individuals (individuals/region.cc) ----------------------------

// Steps t0 ... t1 so, as run() would make them; false when its scratch
// could not be had (nothing has been done then).
bool rows_run(const ctx &x, int t0, int t1, int *stop_t, int *stop_p);

}  // namespace step

#endif
