// The run object of morvelanOpen()/morvelanBatch() (simulation.cc): what a
// run's first call has checked and laid out, kept for its later batches.
//
// A run steps on the same vectors from its first batch to its last; only
// the anchors, the first and last time index and the step number of row 0
// change from batch to batch. So the arguments are checked once, at the
// open, exactly as morvelanSteps() checks them, and each batch checks only
// what it brings. The object lives behind an external pointer whose
// protected value is the list of the argument vectors: their data pointers
// in `d` stay valid as long as the pointer lives (R's collector does not
// move vectors). Only R's thread touches it.
#ifndef MODEL_RUN_H
#define MODEL_RUN_H

#include "model/step/step.h"
#include <stddef.h>

#define RUN_MAGIC 0x6d6f7276u  // "morv": an object of this kind

struct run_object {
  unsigned magic;
  // sizes, scalars, the written vectors, the weights and the records as
  // checked at the open; each batch sets the anchors (Anc, anc_step,
  // anc_rep) and step0 anew
  step_data d;
  // the run's own table of weight columns (d.cols points into it): not the
  // block morvelanSteps() keeps from call to call, which a run started
  // between two batches of this one (inside its anchor function) would
  // overwrite; cols_bytes its block's size (a spare block kept from an
  // earlier run may be larger)
  tie_column *cols;
  size_t cols_bytes;
  // the run's own influences and targets (Nb, then V: 2 n doubles) where
  // it was opened with both empty, else NULL; work_bytes their block's size
  // (at least 16 n bytes: a block kept from an earlier run may be larger)
  double *work;
  size_t work_bytes;
  // m copies of a single anchor value, grown as needed
  double *anc_copies;
  size_t anc_size;
  bool scan;  // checkNA: a level gone NaN or NA ends the run
  // the run's step after which nobody reads its levels, statuses and
  // switch steps (morvelanSet), or 0
  int unread_step;
  // The step's own state across the run's batches (its workspace, its own
  // order of the individuals and that order's ties; NULL until the first
  // batch): given back by steps_kept_free() where the object is freed
  // (run_free() in simulation.cc), on R's thread, at a close or when the
  // collector finalizes the pointer.
  void *step_state;
};

#endif
