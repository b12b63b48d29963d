// Validity of the time-limited port keys at a local time given by the test's clock.
#include "support/testclock.h"
#include "usb/portkeys.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Checks how many seconds a port key stays valid, given its validity text and a local moment. Each
// table row stores its moment in fixedNow, which the clock installed by the fixture returns, so
// keyValidSeconds sees that moment instead of the real time. The weekly form and the end-date form
// share one checking loop and differ in the flag passed to it.
time_t fixedNow = 0;
time_t testClock() { return fixedNow; }

// Local time: year, month 1..12, day, hour, minute, second.
time_t at(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // With -1, mktime works out whether daylight saving applies; the 0 left by the initializer would
  // move summer moments by an hour in zones that have it.
  t.tm_isdst = -1;
  return mktime(&t);
}

struct Case {
  const char* alive;
  time_t now;
  int seconds;
};

class KeyValidity : public ::testing::Test {
 protected:
  void SetUp() override { setTestWallClock(testClock); }
  void TearDown() override { setTestWallClock(nullptr); }
  void check(const Case* cases, size_t n, bool week) {
    for (size_t i = 0; i < n; ++i) {
      fixedNow = cases[i].now;
      char when[32];
      struct tm t;
      localtime_r(&fixedNow, &t);
      strftime(when, sizeof when, "%a %Y-%m-%d %H:%M:%S", &t);
      EXPECT_EQ(keyValidSeconds(cases[i].alive, week), cases[i].seconds) << cases[i].alive << " at " << when;
    }
  }
};

// 2026-12-13 is a Sunday, 2026-12-14 a Monday.
TEST_F(KeyValidity, WeekFormByDayAndHourWindow) {
  // Seven day places starting at Sunday, then the first and the last hour. The last hour counts in
  // full: 17 closes at 18:00, so 17:58:00 leaves 120 seconds, while any earlier hour inside the
  // window yields a flat 86400. The date at the end lies in the past for the 2026 rows, which
  // shows that the weekly form does not look at it.
  const char* everyDay = "sMtWTFS:08:17:19:12:31:23";
  const Case cases[] = {
      {everyDay, at(2026, 12, 14, 7, 59, 59), 0},
      {everyDay, at(2026, 12, 14, 8, 0, 0), 86400},
      {everyDay, at(2026, 12, 14, 16, 59, 59), 86400},
      {everyDay, at(2026, 12, 14, 17, 58, 0), 120},
      {everyDay, at(2026, 12, 14, 17, 59, 59), 1},
      {everyDay, at(2026, 12, 14, 18, 0, 0), 0},
      {everyDay, at(2026, 12, 13, 12, 0, 0), 86400},
      {"s-tWTFS:08:17:19:12:31:23", at(2026, 12, 14, 12, 0, 0), 0},  // Monday off
      {"-MtWTFS:08:17:19:12:31:23", at(2026, 12, 13, 12, 0, 0), 0},  // Sunday off
      {"SMtWTFS:08:17:19:12:31:23", at(2026, 12, 13, 12, 0, 0), 0},  // wrong case is off
      {"-MtWTFS:00:23:19:12:31:23", at(2026, 12, 14, 23, 30, 0), 1800},
      {everyDay, at(2017, 12, 31, 12, 0, 0), 0},  // before 2018 nothing is valid
      {"sMt", at(2026, 12, 16, 12, 0, 0), 0},     // too short for Wednesday
  };
  check(cases, sizeof cases / sizeof cases[0], true);
}

TEST_F(KeyValidity, DateFormUntilTheEndDateAndHour) {
  // The 2025-12-31 and 2026-11-30 rows have a larger day number than the end date but are still
  // valid, so year and month must weigh before the day.
  const char* until = "sMtWTFS:00:23:26:12:14:17";  // 2026-12-14, hour 17
  const Case cases[] = {
      {until, at(2025, 12, 31, 23, 0, 0), 86400},
      {until, at(2026, 11, 30, 23, 0, 0), 86400},
      {until, at(2026, 12, 13, 23, 0, 0), 86400},
      {until, at(2026, 12, 14, 16, 59, 59), 86400},
      {until, at(2026, 12, 14, 17, 58, 0), 120},
      {until, at(2026, 12, 14, 18, 0, 0), 0},
      {until, at(2026, 12, 15, 0, 0, 0), 0},
      {until, at(2027, 1, 1, 0, 0, 0), 0},
      {"sMtWTFS:00:23:26:12:13:23", at(2026, 12, 14, 0, 0, 0), 0},  // ended yesterday
      {"sMtWTFS:00:23:26:12:14", at(2026, 12, 14, 0, 0, 0), 0},     // no end hour
      {until, at(2017, 6, 1, 0, 0, 0), 0},
  };
  check(cases, sizeof cases / sizeof cases[0], false);
}

}  // namespace
