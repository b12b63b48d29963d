// Relay outputs switched by system events.
#pragma once

#include <cstdint>

enum RelayEventCode : uint32_t {
  RELAY_START = 1,
  RELAY_NETWORK_OFF = 2,
  RELAY_NETWORK_ON = 4,
  RELAY_SUPPLY1_PRESENT = 0x10,
  RELAY_SUPPLY2_PRESENT = 0x20,
  RELAY_SUPPLY1_MISSING = 0x40,
  RELAY_SUPPLY2_MISSING = 0x80,
};

// The relay action for one event code; nothing without the relay feature or with relay_ctrl "fix".
void switchRelayOnEvent(uint32_t code);
