#include "usb/portpower.h"

// No USB server runs yet, so no port has a power-off time.
void tickPortPowerTimers() {}
