// Timed power-off of the USB ports: a port is switched off now and back on when its deadline has passed. The
// deadlines are served by main's loop and outlive the tasks that set them.
#pragma once

#include <cstdint>

constexpr int PORT_POWER_SLOTS = 20;

// Switches the power of port index 0..19 off now and sets its deadline to now + ticks; higher indexes are ignored.
void startPortPowerOff(int portIndex, uint32_t ticks);
// Switches every port whose deadline has passed back on, while its kmb_ppwr_N still says "on", and clears the
// deadline. Called on every pass of main's loop.
void tickPortPowerTimers();
// The deadline of a port index in ticks, 0 = none.
uint64_t portPowerOffDeadline(int portIndex);
