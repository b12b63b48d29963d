/*
 * Ticks come straight from the GPIO device's counter, with nothing cached.
 */
#include "base/task.h"
#include "usb/gpio.h"

uint64_t getTicks() { return gpioDevice().tickCount(); }
