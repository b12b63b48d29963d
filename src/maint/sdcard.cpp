#include "maint/sdcard.h"

// No card task watches the slot yet: it stays empty.
SdCardSlot sdCardSlot;
