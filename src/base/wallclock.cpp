/*
 * Passes each setting and reading of the time to one clock, the kernel's or the one installed in
 * the slot. The free functions ask the slot anew on every call and hand it kernelClock as the
 * fallback. Setting the system time and writing the hardware clock are separate steps, and neither
 * does the other.
 */
#include "base/wallclock.h"

#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/rootpath.h"
#include "base/seam.h"
#include "base/utils.h"

namespace {

class KernelWallClock : public WallClock {
 public:
  int set(const struct timeval& when) override { return settimeofday(&when, nullptr) == 0 ? 0 : -1; }
  time_t now() override { return time(nullptr); }
  bool writeHardwareClock(const struct tm& fields) override {
    // RTC_SET_TIME is an ioctl and not a write, so a descriptor opened read-only is enough.
    const int fd = open(rootPath("/dev/rtc0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct rtc_time rtc = {};
    rtc.tm_sec = fields.tm_sec;
    rtc.tm_min = fields.tm_min;
    rtc.tm_hour = fields.tm_hour;
    rtc.tm_mday = fields.tm_mday;
    rtc.tm_mon = fields.tm_mon;
    rtc.tm_year = fields.tm_year;
    rtc.tm_wday = fields.tm_wday;
    rtc.tm_yday = fields.tm_yday;
    rtc.tm_isdst = fields.tm_isdst;
    const bool set = ioctl(fd, RTC_SET_TIME, &rtc) == 0;
    close(fd);
    return set;
  }
};

KernelWallClock kernelClock;
SeamSlot<WallClock> slot;

}  // namespace

int setWallClock(const struct timeval& when) { return slot.select(kernelClock).set(when); }
time_t wallClockNow() { return slot.select(kernelClock).now(); }
void installWallClock(WallClock* clock) { slot.install(clock); }
bool writeRtc(const struct tm& fields) { return slot.select(kernelClock).writeHardwareClock(fields); }
