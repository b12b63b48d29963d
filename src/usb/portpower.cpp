#include "usb/portpower.h"

#include <array>
#include <atomic>
#include <string>

#include "base/task.h"
#include "usb/gpio.h"
#include "usb/gpio_system.h"

namespace {

std::array<std::atomic<uint64_t>, PORT_POWER_SLOTS> deadlines{};

// A port that went to "fail" (over-current) or "off" while its power was cycled must stay off.
bool powerWanted(int portIndex) { return portPowerState(portIndex + 1) == "on"; }

}  // namespace

void startPortPowerOff(int portIndex, uint32_t ticks) {
  if (portIndex < 0 || portIndex >= PORT_POWER_SLOTS) return;
  gpioDevice().setPin(portIndex, false);
  uint64_t deadline = getTicks() + ticks;
  if (deadline == 0) deadline = 1;
  deadlines[static_cast<size_t>(portIndex)].store(deadline);
}

void tickPortPowerTimers() {
  const uint64_t now = getTicks();
  for (int i = 0; i < PORT_POWER_SLOTS; ++i) {
    auto& slot = deadlines[static_cast<size_t>(i)];
    uint64_t deadline = slot.load();
    if (deadline == 0 || deadline > now) continue;
    // Only the one who clears the deadline switches the port, should two passes overlap.
    if (!slot.compare_exchange_strong(deadline, 0)) continue;
    if (powerWanted(i)) gpioDevice().setPin(i, true);
  }
}

uint64_t portPowerOffDeadline(int portIndex) {
  if (portIndex < 0 || portIndex >= PORT_POWER_SLOTS) return 0;
  return deadlines[static_cast<size_t>(portIndex)].load();
}
