// The allocator's settings for the whole process, made once at the start before any task runs.
#pragma once

#include <cstddef>

// Freed memory is given back to the kernel only when more than this lies free at the top of a heap. Bulk transfers
// keep up to a few megabytes of segment buffers per client in flight; a lower bound gives those pages back after
// every transfer and faults them in again for the next, which costs more than the transfer's own work.
constexpr size_t HEAP_TRIM_THRESHOLD = 8u << 20;
// Blocks from this size on are mapped on their own and unmapped when freed; the buffers of the transfer path
// (segments of 64 KiB, the completions of one wake-up) stay below it and are reused.
constexpr size_t HEAP_MMAP_THRESHOLD = 1u << 20;

// One heap for all threads. glibc otherwise gives each new thread a heap of its own, up to eight per core, and
// gives back the free top of such a heap only when a free there finds more than the trim threshold on it: every
// client task that ever moved megabytes would leave its heap's top with the process. The one heap's top goes back
// whenever a client ends (malloc_trim); the threads that share it meet at its lock only for blocks too large for
// their own per-thread caches.
constexpr int HEAP_ARENAS = 1;

// Applies the settings above; false when the allocator refused one.
bool setUpHeap();

// Gives the free top of the heap back to the kernel (malloc_trim). Nothing under a sanitizer: its allocator is not
// glibc's heap, whose trim would then set up and walk a heap that nobody uses, unsynchronised with another trim.
void giveFreeHeapBack();
