#include "notify/relay.h"

// The relay event table comes with the notification task; until then no event switches the relay.
void switchRelayOnEvent(uint32_t) {}
