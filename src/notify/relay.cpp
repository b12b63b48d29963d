/*
 * Turns one system event into a relay action. switchRelayOnEvent reads the mode from relay_ctrl,
 * looks the code up in the rule table of that mode, and compares the rule's keys with the saved
 * parameters. A match drives the relay output, records the code as a bit in relay_eves and stamps
 * its row in relayEventTable. That bit makes later calls with the same code do nothing, and
 * relayOrder keeps the reading and storing of it in one piece across threads.
 */
#include "notify/relay.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>

#include "base/task.h"
#include "base/utils.h"
#include "base/wallclock.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/gpio.h"

// The 18 codes and the closing row fill RELAY_EVENT_ROWS exactly, so a new code needs that
// constant raised as well as a row placed before the closing one. A time of 0 means the code has
// not acted since the program started.
RelayEventRow relayEventTable[RELAY_EVENT_ROWS] = {
    {RELAY_START, 0, "Restart"},
    {RELAY_NETWORK_OFF, 0, "Network connection interrupted"},
    {RELAY_NETWORK_ON, 0, "Network connection established"},
    {RELAY_SUPPLY1_PRESENT, 0, "Power supply 1 established"},
    {RELAY_SUPPLY2_PRESENT, 0, "Power supply 2 established"},
    {RELAY_SUPPLY1_MISSING, 0, "Power supply 1 interrupted"},
    {RELAY_SUPPLY2_MISSING, 0, "Power supply 2 interrupted"},
    {RELAY_SD_IN, 0, "SD card connected"},
    {RELAY_SD_OUT, 0, "SD card disconnected"},
    {RELAY_SD_ERROR, 0, "SD card cannot be used"},
    {RELAY_USB1_CONNECTED, 0, "USB device connected (port 1)"},
    {RELAY_USB1_DISCONNECTED, 0, "USB device disconnected (port 1)"},
    {RELAY_USB1_ACTIVATED, 0, "USB device activated (port 1)"},
    {RELAY_USB1_DEACTIVATED, 0, "USB device deactivated (port 1)"},
    {RELAY_USB2_CONNECTED, 0, "USB device connected (port 2)"},
    {RELAY_USB2_DISCONNECTED, 0, "USB device disconnected (port 2)"},
    {RELAY_USB2_ACTIVATED, 0, "USB device activated (port 2)"},
    {RELAY_USB2_DEACTIVATED, 0, "USB device deactivated (port 2)"},
    {0, 0, nullptr},
};

namespace {

// Values of a relay parameter that match: up to two keys.
struct Match {
  const char* param;
  const char* first;
  // Null when a single value matches; matches tests for that before comparing, since a std::string
  // cannot be compared with a null pointer.
  const char* second;
};

struct EventRule {
  uint32_t code;
  Match match;
};

// Event mode: the code switches the relay on when its parameter has one of the values.
const EventRule eventRules[] = {
    {RELAY_START, {"relay_eve_start", "warm", nullptr}},
    {RELAY_NETWORK_OFF, {"relay_eve_net", "netoff", nullptr}},
    {RELAY_NETWORK_ON, {"relay_eve_net", "neton", nullptr}},
    {RELAY_SUPPLY1_PRESENT, {"relay_eve_1pwr", "pwron", nullptr}},
    {RELAY_SUPPLY1_MISSING, {"relay_eve_1pwr", "pwroff", nullptr}},
    {RELAY_SUPPLY2_PRESENT, {"relay_eve_2pwr", "pwron", nullptr}},
    {RELAY_SUPPLY2_MISSING, {"relay_eve_2pwr", "pwroff", nullptr}},
    {RELAY_SD_IN, {"relay_eve_sd", "sdin", nullptr}},
    {RELAY_SD_OUT, {"relay_eve_sd", "sdout", nullptr}},
    {RELAY_SD_ERROR, {"relay_eve_sd", "sderr", nullptr}},
    {RELAY_USB1_CONNECTED, {"relay_eve_ucon", "any", "1"}},
    {RELAY_USB2_CONNECTED, {"relay_eve_ucon", "any", "2"}},
    {RELAY_USB1_DISCONNECTED, {"relay_eve_udis", "any", "1"}},
    {RELAY_USB2_DISCONNECTED, {"relay_eve_udis", "any", "2"}},
    {RELAY_USB1_ACTIVATED, {"relay_eve_uact", "any", "1"}},
    {RELAY_USB2_ACTIVATED, {"relay_eve_uact", "any", "2"}},
    {RELAY_USB1_DEACTIVATED, {"relay_eve_udea", "any", "1"}},
    {RELAY_USB2_DEACTIVATED, {"relay_eve_udea", "any", "2"}},
};

// For the network codes both matches read the same parameter, so at most one holds; for the USB
// codes they read two parameters and both can hold.
struct StateRule {
  uint32_t code;
  Match on;
  Match off;
  uint32_t opposite;
};

// State mode: the code switches the relay on or off and clears its opposite from relay_eves.
const StateRule stateRules[] = {
    {RELAY_NETWORK_ON, {"relay_stat_net", "neton", nullptr}, {"relay_stat_net", "netoff", nullptr},
     RELAY_NETWORK_OFF},
    {RELAY_NETWORK_OFF, {"relay_stat_net", "netoff", nullptr}, {"relay_stat_net", "neton", nullptr},
     RELAY_NETWORK_ON},
    {RELAY_USB1_CONNECTED, {"relay_stat_ucon", "any", "1"}, {"relay_stat_udis", "any", "1"},
     RELAY_USB1_DISCONNECTED},
    {RELAY_USB1_DISCONNECTED, {"relay_stat_udis", "any", "1"}, {"relay_stat_ucon", "any", "1"},
     RELAY_USB1_CONNECTED},
    {RELAY_USB2_CONNECTED, {"relay_stat_ucon", "any", "2"}, {"relay_stat_udis", "any", "2"},
     RELAY_USB2_DISCONNECTED},
    {RELAY_USB2_DISCONNECTED, {"relay_stat_udis", "any", "2"}, {"relay_stat_ucon", "any", "2"},
     RELAY_USB2_CONNECTED},
    {RELAY_USB1_ACTIVATED, {"relay_stat_uact", "any", "1"}, {"relay_stat_udea", "any", "1"},
     RELAY_USB1_DEACTIVATED},
    {RELAY_USB1_DEACTIVATED, {"relay_stat_udea", "any", "1"}, {"relay_stat_uact", "any", "1"},
     RELAY_USB1_ACTIVATED},
    {RELAY_USB2_ACTIVATED, {"relay_stat_uact", "any", "2"}, {"relay_stat_udea", "any", "2"},
     RELAY_USB2_DEACTIVATED},
    {RELAY_USB2_DEACTIVATED, {"relay_stat_udea", "any", "2"}, {"relay_stat_uact", "any", "2"},
     RELAY_USB2_ACTIVATED},
};

// The whole check-act-store of one code, so two sources never lose each other's relay_eves bit.
std::mutex relayOrder;

// An unknown or unavailable parameter reads as empty text, which callers treat as no setting at
// all.
std::string keyOf(const char* name) {
  Param* param = paramTable().find(name);
  return param && param->isAvailable() ? param->savedText() : std::string();
}

bool matches(const Match& match) {
  const std::string value = keyOf(match.param);
  if (value.empty()) return false;
  return value == match.first || (match.second && value == match.second);
}

// Without a plausible calendar date the time falls back to ticks, 100 to the second: 12345 ticks
// give 123.
uint32_t eventTime() {
  const time_t now = wallClockNow();
  struct tm local;
  if (localTime(now, &local) && local.tm_year + 1900 >= 2016) return static_cast<uint32_t>(now);
  return static_cast<uint32_t>(getTicks() / 100);
}

}  // namespace

void switchRelayOnEvent(uint32_t code) {
  if (!(modelFeatures() & featureBitRelay)) return;
  const std::string mode = keyOf("relay_ctrl");
  if (mode != "eve" && mode != "stat") return;
  IntParam* evesParam = dynamic_cast<IntParam*>(paramTable().find("relay_eves"));

  std::lock_guard<std::mutex> hold(relayOrder);
  // Must be read under the lock, or a bit stored by another thread in between would be overwritten
  // below. Without the parameter nothing is remembered, and every matching call acts.
  uint32_t eves = evesParam ? static_cast<uint32_t>(evesParam->value()) : 0;
  bool on = false;
  // Stays 0 in event mode, so no remembered bit is cleared there.
  uint32_t opposite = 0;
  bool acts = false;
  if (mode == "eve") {
    for (const EventRule& rule : eventRules) {
      if (rule.code != code) continue;
      acts = matches(rule.match);
      on = true;
      break;
    }
  } else {
    // Codes without a rule here, such as the start, supply and SD card ones, leave acts false and
    // change nothing.
    for (const StateRule& rule : stateRules) {
      if (rule.code != code) continue;
      const bool onMatch = matches(rule.on), offMatch = matches(rule.off);
      acts = onMatch || offMatch;
      // When both match, switching on wins.
      on = onMatch;
      opposite = rule.opposite;
      break;
    }
  }
  if (!acts || (eves & code)) return;
  gpioDevice().setRelay(on);
  // In state mode, with 0x2 (network off) remembered, network on gives (0x2 & ~0x2) | 0x4 = 0x4,
  // so the next network off can act again. In event mode the same pair adds up to 0x6, and both
  // stay latched.
  eves = (eves & ~opposite) | code;
  if (evesParam) evesParam->setChecked(static_cast<int32_t>(eves));
  // Still under the lock, so two events cannot write the time column at once.
  for (RelayEventRow* row = relayEventTable; row->code != 0; ++row) {
    if (row->code == code) {
      row->time = eventTime();
      break;
    }
  }
}
