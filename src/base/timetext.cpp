/*
 * Turns clock readings and tick counts into numbers and texts. The only state kept between calls
 * is the atomic base second, which msClock subtracts and a reset moves.
 */
#include <atomic>
#include <cstdio>
#include <ctime>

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
  // Right after a reset only the milliseconds within the current second remain, 0 to 999; before
  // any reset the count runs from 1970.
  return (now.tv_sec - baseSecond.load()) * 1000 + now.tv_nsec / 1000000;
}

std::string formatUptime(uint64_t ticks, bool withSeconds) {
  // A second has 100 ticks: 9000000 ticks are 90000 seconds, printed as "  1/01/00".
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
    // Year, month and day become counts from zero, so 1 January 1970 starts with "0000-00-00".
    year -= 1970;
    month -= 1;
    day -= 1;
    hour = hour == 0 ? 23 : hour - 1;
  }
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, t.tm_min, t.tm_sec);
  return text;
}
