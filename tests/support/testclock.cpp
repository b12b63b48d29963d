/*
 * Puts a replaceable time source behind the program's wall clock; attempts to set the system or
 * hardware clock through it fail.
 */
#include "support/testclock.h"

#include <atomic>

#include "base/wallclock.h"

namespace {

std::atomic<time_t (*)()> testReading{nullptr};

class TestWallClock : public WallClock {
 public:
  int set(const struct timeval&) override { return -1; }
  time_t now() override {
    time_t (*reading)() = testReading.load();
    return reading ? reading() : time(nullptr);
  }
  bool writeHardwareClock(const struct tm&) override { return false; }
};

TestWallClock testClock;

}  // namespace

void setTestWallClock(time_t (*reading)()) {
  // Stored before the clock is installed, so its first reader already gets the test's time.
  testReading.store(reading);
  installWallClock(reading ? &testClock : nullptr);
}
