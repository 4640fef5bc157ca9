// Large pages for large fresh memory, where the system gives them on
// request (Linux's transparent huge pages in "madvise" mode): the first
// touch of a vector of many megabytes then takes one fault per 2 MB instead
// of one per 4 kB, most of the cost of a large run's fresh vectors. Only the
// whole 2 MB stretches inside the range are advised; no value is touched,
// and where the advice is refused or unknown nothing changes.
#ifndef MODEL_PAGES_H
#define MODEL_PAGES_H

#include <stddef.h>
#include <stdint.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#define HUGE_PAGES_FROM ((size_t) 8 << 20)

inline void advise_huge_pages(void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (data == NULL || bytes < HUGE_PAGES_FROM) return;
  const uintptr_t huge = (uintptr_t) 2 << 20;
  const uintptr_t lo = ((uintptr_t) data + huge - 1) & ~(huge - 1);
  const uintptr_t hi = ((uintptr_t) data + bytes) & ~(huge - 1);
  if (hi > lo) (void) madvise((void *) lo, hi - lo, MADV_HUGEPAGE);
#else
  (void) data;
  (void) bytes;
#endif
}

#endif
