#include "base/heap.h"

#include <malloc.h>

bool setUpHeap() {
  // Each setting fixes the value: glibc's own sliding thresholds no longer move once one is set.
  const bool trim = mallopt(M_TRIM_THRESHOLD, static_cast<int>(HEAP_TRIM_THRESHOLD)) == 1;
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(HEAP_MMAP_THRESHOLD)) == 1;
  const bool arenas = mallopt(M_ARENA_MAX, HEAP_ARENAS) == 1;
  return trim && mapped && arenas;
}

void giveFreeHeapBack() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  malloc_trim(0);
#endif
}
