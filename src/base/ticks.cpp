#include <time.h>

#include <atomic>

#include "base/task.h"

namespace {

// The kernel's monotonic clock in 10 ms ticks: 64 bits wide, so it never wraps, and readable from a signal
// handler without a lock.
uint64_t kernelTicks() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 100 + static_cast<uint64_t>(now.tv_nsec) / 10000000;
}

std::atomic<uint64_t> tickBase{0};

}  // namespace

uint64_t getTicks() {
  uint64_t reading = kernelTicks();
  uint64_t base = tickBase.load(std::memory_order_relaxed);
  if (base == 0) {
    uint64_t expected = 0;
    if (tickBase.compare_exchange_strong(expected, reading)) return 0;
    base = expected;
  }
  return reading - base;
}
