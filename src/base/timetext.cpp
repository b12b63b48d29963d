#include <fcntl.h>
#include <linux/rtc.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "base/rootpath.h"
#include "base/utils.h"

namespace {

std::atomic<int64_t> baseSecond{0};

// Before this year the clock has not been set since the last power-up.
constexpr int CLOCK_SET_YEAR = 2016;

}  // namespace

int64_t msClock(bool reset) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (reset) baseSecond.store(now.tv_sec);
  return (now.tv_sec - baseSecond.load()) * 1000 + now.tv_nsec / 1000000;
}

std::string formatUptime(uint64_t ticks, bool withSeconds) {
  const uint64_t seconds = ticks / 100;
  char text[48];
  int length = snprintf(text, sizeof text, "%3d/%02d/%02d", static_cast<int>(seconds / 86400),
                        static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60));
  if (withSeconds) snprintf(text + length, sizeof text - length, ".%02d", static_cast<int>(seconds % 60));
  return text;
}

bool localTime(time_t when, struct tm* out) { return localtime_r(&when, out) != nullptr; }

std::string formatDateTime(time_t when) {
  struct tm t;
  if (!localTime(when, &t)) return {};
  int year = t.tm_year + 1900, month = t.tm_mon + 1, day = t.tm_mday, hour = t.tm_hour;
  if (year < CLOCK_SET_YEAR) {
    year -= 1970;
    month -= 1;
    day -= 1;
    hour = hour == 0 ? 23 : hour - 1;
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, t.tm_min, t.tm_sec);
  return text;
}

bool writeRtc(const struct tm& fields) {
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
