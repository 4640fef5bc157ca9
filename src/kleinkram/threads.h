// Thread policy of the library: every parallel region asks here how many
// threads it may take, and splits its items with static_block().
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

#endif
