// A run's written vectors filled anew in one team of threads, for the next
// set of a sweep or a fit that steps on the run (morvelanSet() in
// simulation.cc); in driver_buffers.cc, beside the fills of freshVector()
// and refillVector(), whose values these are.
#ifndef MODEL_REFILL_H
#define MODEL_REFILL_H

#include <R.h>
#include <Rinternals.h>

// One vector to fill: n doubles or ints at dst, from the ns values at src
// (R's data of type src_type: REALSXP, INTSXP or LGLSXP), recycled.
struct refill_job {
  void *dst;
  bool dst_int;
  R_xlen_t n;
  int src_type;
  const void *src;
  R_xlen_t ns;
};

// The job that fills v (a double or integer vector) from x; false where x
// is no numbers or logicals, or is empty while v is not. On R's thread.
bool refill_job_of(SEXP v, SEXP x, refill_job *job);

// The jobs, each element given the value freshVector() would give it, by
// up to `threads` threads in one region (the calling thread alone for
// small ones). No R in here: every pointer was taken before.
void refill_jobs(const refill_job *jobs, int njobs, int threads);

#endif
