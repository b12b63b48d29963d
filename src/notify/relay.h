// Relay outputs switched by system events: each event source calls switchRelayOnEvent in its own thread with one
// code; relay_ctrl chooses between the latched event mode and the state mode, and relay_eves remembers which
// codes have acted since it was last cleared.
#pragma once

#include <cstdint>

enum RelayEventCode : uint32_t {
  RELAY_START = 0x1,
  RELAY_NETWORK_OFF = 0x2,
  RELAY_NETWORK_ON = 0x4,
  RELAY_SUPPLY1_PRESENT = 0x10,
  RELAY_SUPPLY2_PRESENT = 0x20,
  RELAY_SUPPLY1_MISSING = 0x40,
  RELAY_SUPPLY2_MISSING = 0x80,
  RELAY_SD_IN = 0x100,
  RELAY_SD_OUT = 0x200,
  RELAY_SD_ERROR = 0x400,
  RELAY_USB1_CONNECTED = 0x1000,
  RELAY_USB1_DISCONNECTED = 0x2000,
  RELAY_USB1_ACTIVATED = 0x4000,
  RELAY_USB1_DEACTIVATED = 0x8000,
  // The port-2 codes stand for every physical port but 1.
  RELAY_USB2_CONNECTED = 0x10000,
  RELAY_USB2_DISCONNECTED = 0x20000,
  RELAY_USB2_ACTIVATED = 0x40000,
  RELAY_USB2_DEACTIVATED = 0x80000,
};

struct RelayEventRow {
  uint32_t code;  // 0 ends the table
  uint32_t time;  // when the code last acted: calendar seconds, or seconds since start before 2016
  const char* text;
};

// Every code and the closing row with code 0.
constexpr int RELAY_EVENT_ROWS = 19;
// Shown by the relay page; the time column is written by switchRelayOnEvent.
extern RelayEventRow relayEventTable[RELAY_EVENT_ROWS];

// The relay action for one event code; nothing without the relay feature, with relay_ctrl "fix", or for a code
// that has already acted (until relay_eves is cleared).
void switchRelayOnEvent(uint32_t code);

