// Power-off timers of the USB ports.
#pragma once

// Switches every port whose power-off time has run out back on. Called on every pass of main's loop.
void tickPortPowerTimers();
