// Thread policy of the library: every parallel region asks here how many
// threads it may take, and splits its items with static_block() or hands
// them out in dynamic chunks where the values do not depend on the split.
#ifndef KLEINKRAM_THREADS_H
#define KLEINKRAM_THREADS_H

#include <stdint.h>
#include <string.h>
#ifdef _OPENMP
#include <omp.h>
#endif

// Threads a region may request when `wanted` are asked for: at least 1,
// never more than OMP_THREAD_LIMIT or OMP_NUM_THREADS allow nor than the
// processors the process may use, and 1 in a forked child (the OpenMP
// runtime's pool does not survive fork()).
int kl_threads(int wanted);

// At most floor(work / grain) threads (at least 1), then kl_threads(): a
// small product does not wake a team it cannot keep busy, and every thread
// it wakes has a grain of work. The one throttle of every region. No work (or NaN)
// gives 1; a grain that is not positive does not throttle.
//
// A team smaller than the one before it ends the runtime's surplus threads
// (libgomp's pool shrinks to the new team), and the next larger team starts
// them again: on a virtual machine about 0.1 ms a thread. Where a small
// region comes right before a large one, again and again (a check before
// each run), give the small one the large one's count, or one thread: a
// single thread opens no team and leaves the pool as it is.
int kl_threads_for(int wanted, double work, double grain);

// Multiply-adds that are worth a thread of their own.
#define KL_GRAIN 65536.0

// The default thread count of a run: half the processors the process may
// use, capped as kl_threads() caps; 1 without OpenMP.
int kl_default_threads(void);

// Installs the fork handler; called once from R_init_morvelan.
void kl_threads_init(void);

// The static block split of N items over the threads of the current region.
inline void static_block(int N, int *lo, int *hi) {
#ifdef _OPENMP
  int T = omp_get_num_threads(), tau = omp_get_thread_num();
#else
  int T = 1, tau = 0;
#endif
  if (N <= 0) { *lo = *hi = 0; return; }
  int q = N / T, r = N % T;
  if (tau < r) { *lo = tau * (q + 1); *hi = *lo + q + 1; }
  else { *lo = tau * q + r; *hi = *lo + q; }
}

// Items per dynamic chunk: about four chunks a thread, so that the threads
// that run fast take over the work of one that shares its core with another
// process.
inline int dyn_chunk(int items, int threads) {
  int c = threads > 0 ? items / (4 * threads) : items;
  return c < 1 ? 1 : c;
}

// Adds v to *acc with a compare-and-swap loop on its 64-bit pattern.
inline void atomic_add(double *acc, double v) {
  uint64_t *bits = reinterpret_cast<uint64_t *>(acc);
  uint64_t old_bits = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    double old_val, new_val;
    memcpy(&old_val, &old_bits, sizeof old_val);
    new_val = old_val + v;
    uint64_t new_bits;
    memcpy(&new_bits, &new_val, sizeof new_bits);
    if (__atomic_compare_exchange_n(bits, &old_bits, new_bits, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
      return;
  }
}

// The sum of term(i) over i < N in one region of `threads`: each thread
// adds the terms of its static block in ascending order to a private sum
// from 0.0 and adds that once to the shared result with atomic_add. The
// private sums arrive in an order that depends on timing, so with more than
// one thread the last bits of the result may vary from run to run; with one
// thread it is 0.0 plus the single private sum. Include nofma.h first.
template <typename Term>
inline double reduce_sum(int threads, int N, Term term) {
  double acc = 0.0;
#ifdef _OPENMP
#pragma omp parallel num_threads(threads)
#else
  (void) threads;
#endif
  {
    int lo, hi;
    static_block(N, &lo, &hi);
    double mine = 0.0;
    for (int i = lo; i < hi; i++) {
      double p = term(i);
      mine += p;
    }
    atomic_add(&acc, mine);
  }
  return acc;
}

#endif
