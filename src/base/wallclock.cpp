#include "base/wallclock.h"

#include "base/seam.h"

namespace {

class KernelWallClock : public WallClock {
 public:
  int set(const struct timeval& when) override { return settimeofday(&when, nullptr) == 0 ? 0 : -1; }
  time_t now() override { return time(nullptr); }
};

KernelWallClock kernelClock;
SeamSlot<WallClock> slot;

}  // namespace

int setWallClock(const struct timeval& when) { return slot.select(kernelClock).set(when); }
time_t wallClockNow() { return slot.select(kernelClock).now(); }
void installWallClock(WallClock* clock) { slot.install(clock); }
