// The thread policy, in one place: every region asks kl_threads() how many
// threads it may take. The driver's default_threads() (R/simulate.R) follows
// the same rules from R; the two must agree.
#include "kleinkram/threads.h"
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
  // After fork() only the forking thread exists; the OpenMP runtime's pool
  // of the parent is gone and a region of more than one thread could hang
  // (parallel::mclapply, FORK clusters).
  if (wanted < 1 || in_forked_child) return 1;
#ifdef _OPENMP
  int limit = omp_get_thread_limit();  // OMP_THREAD_LIMIT
  int maxth = omp_get_max_threads();   // OMP_NUM_THREADS, else the processors
  // The processors this process may run on: a wish beyond them (a huge
  // OMP_NUM_THREADS, a huge request) would only start threads that wait,
  // and so many that their creation fails and the runtime aborts R.
  int procs = omp_get_num_procs();
  if (wanted > limit) wanted = limit;
  if (wanted > maxth) wanted = maxth;
  if (wanted > procs) wanted = procs;
  return wanted < 1 ? 1 : wanted;
#else
  return 1;
#endif
}
