// The simulated wall clock: the program may not set the host's clock, so the simulation keeps an offset that every
// reading of the program's wall clock adds and every setting moves. PVZ_SIM_CLOCK ("YYYY-MM-DD HH:MM:SS") sets it before the program starts.
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/rootpath.h"
#include "base/wallclock.h"
#include "platform/simcontrol.h"

namespace {

std::atomic<long> clockOffset{0};

time_t simulatedTime() { return time(nullptr) + clockOffset.load(); }

std::string localText(time_t when) {
  struct tm t;
  char text[32] = {};
  if (localtime_r(&when, &t)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

// The offset that makes the clock read text from now on; false when text is no local time.
bool setClockTo(const std::string& text, std::string* error) {
  struct tm t = {};
  if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec) != 6) {
    *error = "expected: clock YYYY-MM-DD HH:MM:SS";
    return false;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  const time_t wanted = mktime(&t);
  if (wanted == static_cast<time_t>(-1)) {
    *error = "not a time";
    return false;
  }
  clockOffset.store(static_cast<long>(wanted - time(nullptr)));
  return true;
}

// The program sets its clock through this one: the offset moves, the host's clock stays.
class SimWallClock : public WallClock {
 public:
  int set(const struct timeval& when) override {
    clockOffset.store(static_cast<long>(when.tv_sec - time(nullptr)));
    return 0;
  }
  time_t now() override { return simulatedTime(); }
  // The root's "/dev/rtc0" is a plain file: it gets the local time as text, which the tests read back.
  bool writeHardwareClock(const struct tm& fields) override {
    char text[32];
    if (!strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S\n", &fields)) return false;
    FILE* file = fopen(rootPath("/dev/rtc0").c_str(), "we");
    if (!file) return false;
    const bool written = fputs(text, file) >= 0;
    return fclose(file) == 0 && written;
  }
};

SimWallClock simWallClock;

}  // namespace

void addClockCommands(SimControl& control) {
  installWallClock(&simWallClock);
  if (const char* start = getenv("PVZ_SIM_CLOCK")) {
    std::string error;
    if (!setClockTo(start, &error)) fprintf(stderr, "pvz-sim: PVZ_SIM_CLOCK: %s\n", error.c_str());
  }
  control.addCommand("clock", "clock [YYYY-MM-DD HH:MM:SS]  the program's local time, from now on running on",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() == 3) {
                         if (!setClockTo(w[1] + " " + w[2], error)) return {};
                       } else if (w.size() != 1) {
                         *error = "expected: clock, or clock YYYY-MM-DD HH:MM:SS";
                         return {};
                       }
                       return localText(simulatedTime()) + "\n";
                     });
}
