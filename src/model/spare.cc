// The spare blocks of spare.h.
#include "model/spare.h"
#include "model/pages.h"
#include <Rinternals.h>
#include <stdint.h>
#include <stdlib.h>

// Below this a block is not kept: malloc() serves small blocks from pages
// it holds anyway.
#define SPARE_FROM ((size_t) 256 << 10)
// The largest block kept: 512 MB (a run's work arrays of 2^25 levels, 10^6
// x 32). Beyond that the call that uses it costs far more than its pages'
// first touch, and a block of gigabytes held on would add to what the next
// large job needs at once.
#define SPARE_MAX ((size_t) 1 << 29)

namespace {

struct spare {
  void *block;
  size_t bytes;
  uintptr_t gen;  // which keeping of a block an expiring pointer stands for
};

spare kept[N_SPARE];

SEXP spare_tag() {
  static SEXP tag = NULL;
  if (tag == NULL) tag = Rf_install("morvelan_spare");
  return tag;
}

void drop(int which) {
  free(kept[which].block);
  kept[which].block = NULL;
  kept[which].bytes = 0;
  kept[which].gen++;
}

// The expiring pointer's address is the keeping it stands for: its
// generation times N_SPARE plus the kind.
void spare_expire(SEXP p) {
  const uintptr_t a = (uintptr_t) R_ExternalPtrAddr(p);
  const int which = (int) (a % N_SPARE);
  if (a != 0 && kept[which].block != NULL && kept[which].gen == a / N_SPARE) drop(which);
  R_ClearExternalPtr(p);
}

}  // namespace

void *spare_take(int which, size_t bytes) {
  spare *s = &kept[which];
  void *b = s->block;
  if (b != NULL && s->bytes >= bytes && s->bytes / 2 <= bytes) {
    s->block = NULL;
    s->bytes = 0;
    s->gen++;
    return b;
  }
  drop(which);
  // on whole cache lines (the step lays rows of levels out in a run's work
  // arrays); aligned_alloc() takes a multiple of the alignment
  const size_t lined = bytes > 0 ? (bytes + 63) & ~(size_t) 63 : 64;
  b = aligned_alloc(64, lined);
  if (b != NULL) advise_huge_pages(b, lined);
  return b;
}

void spare_keep(int which, void *block, size_t bytes) {
  if (block == NULL) return;
  if (bytes < SPARE_FROM || bytes > SPARE_MAX) {
    free(block);
    return;
  }
  drop(which);
  spare *s = &kept[which];
  s->block = block;
  s->bytes = bytes;
  // the block is kept before the pointer is made: should R fail to make
  // it, the block is given back at the next take instead
  SEXP p = R_MakeExternalPtr((void *) (s->gen * N_SPARE + (uintptr_t) which), spare_tag(),
                             R_NilValue);
  R_RegisterCFinalizerEx(p, spare_expire, FALSE);
}
