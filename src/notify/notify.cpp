#include "notify/notify.h"

// No notification task is ever started yet, so there is nobody to wake.
bool signalNotify(uint32_t, int) { return false; }
