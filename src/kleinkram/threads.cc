// The thread policy, in one place: every region asks kl_threads() (or
// kl_threads_for(), which throttles by the work) how many threads it may
// take, and R asks defaultThreads and grantedThreads here instead of keeping
// rules of its own.
#include "kleinkram/threads.h"
#include "kleinkram/messages.h"
#include <limits.h>
#include <math.h>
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

// Half the logical CPUs, as data.table chooses: a machine is rarely idle (a
// browser, a build, other users' jobs), and a region whose items are split
// among its threads ends with its slowest thread, so a thread beyond the
// free cores, sharing one with another process, delays the whole region.
int kl_default_threads(void) {
#ifdef _OPENMP
  int half = omp_get_num_procs() / 2;
  return kl_threads(half < 1 ? 1 : half);
#else
  return 1;
#endif
}

int kl_threads_for(int wanted, double work, double grain) {
  if (!(work > 0)) return kl_threads(1);  // no work, or NaN
  if (grain > 0) {
    // one thread for each whole grain: a thread is woken only for work worth
    // it (compared as a double: work / grain may exceed the int range)
    double enough = floor(work / grain);
    if (enough < 1) enough = 1;
    if (enough < (double) wanted) wanted = (int) enough;
  }
  return kl_threads(wanted);
}

extern "C" {

SEXP defaultThreads(void) { return Rf_ScalarInteger(kl_default_threads()); }

SEXP grantedThreads(SEXP wanted) {
  int type = TYPEOF(wanted);
  if ((type != INTSXP && type != REALSXP && type != LGLSXP) || XLENGTH(wanted) != 1)
    located_error("'wanted' must be one number.");
  // NA and counts below 1 are granted one thread, as a region is
  double w = Rf_asReal(wanted);
  int n = ISNAN(w) || w < 1 ? 1 : w >= (double) INT_MAX ? INT_MAX : (int) w;
  return Rf_ScalarInteger(kl_threads(n));
}

}  // extern "C"
