// The simulated wall clock: the program may not set the host's clock, so the simulation keeps an offset and
// applies it to the program's clock readings that can be handed one (the port-key validity and the relay times).
#include <atomic>
#include <cstdio>
#include <ctime>
#include <string>

#include "notify/notify.h"
#include "notify/relay.h"
#include "platform/simcontrol.h"
#include "usb/portkeys.h"

namespace {

std::atomic<long> clockOffset{0};

time_t simulatedTime() { return time(nullptr) + clockOffset.load(); }
long simulatedSeconds() { return static_cast<long>(simulatedTime()); }

std::string localText(time_t when) {
  struct tm t;
  char text[32] = {};
  if (localtime_r(&when, &t)) strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &t);
  return text;
}

}  // namespace

void addClockCommands(SimControl& control) {
  setKeyClock(simulatedTime);
  setRelayClock(simulatedSeconds);
  setNotifyClock(simulatedTime);
  control.addCommand("clock", "clock [YYYY-MM-DD HH:MM:SS]  the program's local time, from now on running on",
                     [](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() == 3) {
                         struct tm t = {};
                         if (sscanf((w[1] + " " + w[2]).c_str(), "%d-%d-%d %d:%d:%d", &t.tm_year, &t.tm_mon,
                                    &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
                           *error = "expected: clock YYYY-MM-DD HH:MM:SS";
                           return {};
                         }
                         t.tm_year -= 1900;
                         t.tm_mon -= 1;
                         t.tm_isdst = -1;
                         const time_t wanted = mktime(&t);
                         if (wanted == static_cast<time_t>(-1)) {
                           *error = "not a time";
                           return {};
                         }
                         clockOffset.store(static_cast<long>(wanted - time(nullptr)));
                       } else if (w.size() != 1) {
                         *error = "expected: clock, or clock YYYY-MM-DD HH:MM:SS";
                         return {};
                       }
                       return localText(simulatedTime()) + "\n";
                     });
}
