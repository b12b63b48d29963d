/*
 * Computes how long a port key still holds and applies the result to the imported ports.
 * checkPortKeyExpiry walks the port table, reads the key's parameters by the record's key slot and
 * asks keyValidSeconds, which chooses the weekday or the date form. The outcome is kept in the
 * record's expiryWarning, so an owner is warned once and then disconnected through disconnectPort.
 */
#include "usb/portkeys.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/utils.h"
#include "base/wallclock.h"
#include "usb/gpio_system.h"
#include "usb/portevents.h"
#include "usb/usbport.h"
#include "usb/usbproto.h"

namespace {

// A key slot with this number is exempt from the check, as is slot 0.
constexpr int KEY_EVER = 1000;
constexpr int WARN_SECONDS = 300;
// A clock showing an earlier year is taken as not set, and keyValidSeconds then gives 0.
constexpr int FIRST_VALID_YEAR = 2018;
// The position is tm_wday, starting with Sunday; a day is allowed when the key's text has the same
// letter at that position.
const char weekDays[] = "sMtWTFS";

int secondsLeftInHour(const struct tm& now) { return 3600 - 60 * now.tm_min - now.tm_sec; }

// -1, 0, 1 as today's value is before, equal to or after the limit.
int compare(int today, int limit) { return today < limit ? -1 : today > limit ? 1 : 0; }

// With "sMtWTFS:8:17" a key gives 86400 at 16:30, 1800 at 17:30:00 and 0 from 18:00, so the end
// hour itself still counts. A missing second colon makes the end hour 0.
int weekValidity(const char* alive, const struct tm& now) {
  const int day = now.tm_wday;
  if (day < 0 || day > 6 || strnlen(alive, 7) <= static_cast<size_t>(day) || alive[day] != weekDays[day]) return 0;
  const char* first = strchr(alive, ':');
  if (!first) return 0;
  const char* second = strchr(first + 1, ':');
  const int start = atoi(first + 1);
  const int end = second ? atoi(second + 1) : 0;
  if (now.tm_hour < start || now.tm_hour > end) return 0;
  return now.tm_hour < end ? 86400 : secondsLeftInHour(now);
}

// The date starts after the third colon as year, month, day and hour, the year without its 2000.
// On the last day with hour 14, 13:59 gives 86400, 14:50:00 gives 600 and 15:00 gives 0.
// Incomplete text gives 0.
int dateValidity(const char* alive, const struct tm& now) {
  const char* at = alive;
  for (int i = 0; i < 3 && at; ++i) {
    at = strchr(at, ':');
    if (at) ++at;
  }
  int year = 0, month = 0, day = 0, hour = 0;
  if (!at || sscanf(at, "%d:%d:%d:%d", &year, &month, &day, &hour) != 4) return 0;
  // Compared from year down to day: the first pair that differs decides, and the hour matters only
  // when all three are equal.
  const int order[3][2] = {{now.tm_year + 1900, year + 2000}, {now.tm_mon + 1, month}, {now.tm_mday, day}};
  for (const auto& pair : order) {
    const int c = compare(pair[0], pair[1]);
    if (c > 0) return 0;
    if (c < 0) return 86400;
  }
  const int c = compare(now.tm_hour, hour);
  if (c > 0) return 0;
  if (c < 0) return 86400;
  return secondsLeftInHour(now);
}

std::string slotParam(const char* prefix, int slot) { return paramText((prefix + std::to_string(slot)).c_str()); }

std::atomic<bool> checking{false};

}  // namespace

int keyValidSeconds(const char* alive, bool week) {
  if (!alive) return 0;
  struct tm now;
  if (!localTime(wallClockNow(), &now) || now.tm_year + 1900 < FIRST_VALID_YEAR) return 0;
  return week ? weekValidity(alive, now) : dateValidity(alive, now);
}

void checkPortKeyExpiry() {
  // exchange returns the previous value, so a call that overlaps a running check leaves at once.
  if (checking.exchange(true)) return;
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    if (record.state.load() != PORT_IMPORTED || !muxIn(&record)) continue;
    const int slot = record.keySlot;
    bool due = false;
    int seconds = 0;
    const int port = record.physicalPort;
    if (record.state.load() == PORT_IMPORTED && slot > 0 && slot != KEY_EVER) {
      const std::string validity = slotParam("kmb_pkvalid_", slot);
      if (validity != "ever") {
        seconds = keyValidSeconds(slotParam("kmb_pkalive_", slot).c_str(), validity == "week");
        // expiryWarning is -1 before any warning, then the seconds announced, then 0 once expired.
        // At 290 s left, -1 makes it due and 290 is stored; at 284 s nothing happens; at 0 s it is
        // due once more.
        due = seconds <= WARN_SECONDS &&
              ((seconds == 0 && record.expiryWarning != 0) || (seconds > 0 && record.expiryWarning < 1));
      }
    }
    EventSource* owner = nullptr;
    uint8_t message[PORT_EVENT_MESSAGE_SIZE];
    if (due) {
      record.expiryWarning = seconds;
      encodePortEvent(message, i, port, PORT_EVENT_KEY_EXPIRES, static_cast<uint32_t>(seconds));
      // No warning goes out at 0 seconds, since disconnectPort sends its own message.
      if (seconds > 0) owner = pinOwner(&record);
    }
    record.unlock();
    sendPinned(owner, message, sizeof message);
    if (!due) continue;
    // The other devices on this port take over the mark, so the port is not reported again for
    // each of them.
    for (int j = i + 1; j < table.count(); ++j) {
      UsbPort& later = table[j];
      // A record that is not present may be being filled: its port is read only once it is published.
      if (!later.isPresent() || later.physicalPort != port || !muxIn(&later)) continue;
      later.expiryWarning = seconds;
      later.unlock();
    }
    // Called after the unlock because disconnectPort locks the records itself.
    if (seconds == 0) disconnectPort(port, PORT_EVENT_KEY_EXPIRED);
  }
  checking.store(false);
}
