// Raising events for the notification task.
#pragma once

#include <cstdint>

// Wakes the notification task with event bits and a value; false, without posting, when no such task runs.
bool signalNotify(uint32_t eventBits, int value);
