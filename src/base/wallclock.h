// The system's wall clock as the program sets and reads it: the kernel's, unless the simulation program installed
// a clock of its own once at start (the simulation may not set the host's clock). Every reading of the time of day
// and every setting of it, the hardware clock's included, goes through here, so that one setting moves the time
// everywhere at once.
#pragma once

#include <sys/time.h>

#include <ctime>

class WallClock {
 public:
  virtual ~WallClock() = default;
  // 0 when the clock now reads when; -1 when the system refused.
  virtual int set(const struct timeval& when) = 0;
  virtual time_t now() = 0;
  // Writes the fields (local time) to the hardware clock "/dev/rtc0"; false when it cannot be written.
  virtual bool writeHardwareClock(const struct tm& fields) = 0;
};

// settimeofday on the clock in use: 0, or -1 when refused.
int setWallClock(const struct timeval& when);
// The seconds of the clock in use.
time_t wallClockNow();
void installWallClock(WallClock* clock);
