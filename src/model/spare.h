// Spare blocks: a large block of the C heap that a call is done with, kept
// for the next call that needs one of its kind (a run's work arrays, the
// check's table of the weights' columns, a run's own table of them and its
// copies of a single anchor value) instead of being given back to the
// system. A large block taken anew is handed out in fresh pages, whose
// first touch (a page fault each, the system clearing the page) costs a
// population of 10^6 milliseconds at every call; a kept block's pages are
// already there.
//
// One block at most of each kind, and only until R's next garbage
// collection (or the next take of that kind that cannot use it): a pointer
// held by nobody, made when the block is kept, gives it back when the
// collector finalizes it, so gc() returns that memory as it returns R's
// own. Only R's thread calls these (the checks, the run's open and close,
// and the finalizers all run on it). A kept block's contents are whatever
// its last user left.
#ifndef MODEL_SPARE_H
#define MODEL_SPARE_H

#include <stddef.h>

enum { SPARE_WORK, SPARE_TIES, SPARE_COLS, SPARE_ANC, N_SPARE };

// A block of `bytes` of kind `which`: the kept one where it is large enough
// and not more than twice as large, else a new one on whole cache lines
// (64 bytes; the kept one given back first, so that both are never held at
// once); NULL where the system has none. A new block of many megabytes is
// advised onto huge pages (pages.h). Given back with free().
void *spare_take(int which, size_t bytes);

// Keeps `block` (`bytes` long, from spare_take()) as the spare
// of kind `which` until R's next collection, giving back the one kept
// before; a block too small to be worth keeping, or too large to be held on
// to, is freed at once. NULL keeps nothing. Makes an R object (the pointer
// that expires it): not for a thread other than R's, and a failure to make
// it raises R's error with the block already kept.
void spare_keep(int which, void *block, size_t bytes);

#endif
