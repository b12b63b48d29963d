#include "maint/sdcard.h"

// No card task watches the slot yet: it stays empty.
SdCardSlot sdCardSlot;

void setSdCardState(uint32_t state) { sdCardSlot.state.store(state); }
