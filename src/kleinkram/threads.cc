#include "threads.h"
#include <pthread.h>

static volatile int in_forked_child = 0;

static void mark_child(void) { in_forked_child = 1; }

void kl_threads_init(void) {
  static int done = 0;
  if (!done) {
    pthread_atfork(NULL, NULL, mark_child);
    done = 1;
  }
}

int kl_threads(int wanted) {
  if (wanted < 1 || in_forked_child) return 1;
#ifdef _OPENMP
  int limit = omp_get_thread_limit();   // OMP_THREAD_LIMIT
  int maxth = omp_get_max_threads();    // OMP_NUM_THREADS, else the cores
  if (wanted > limit) wanted = limit;
  if (wanted > maxth) wanted = maxth;
  return wanted < 1 ? 1 : wanted;
#else
  return 1;
#endif
}
