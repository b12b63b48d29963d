// Validity of the time-limited port keys, and the periodic check that warns a client whose key runs out soon and
// then takes its ports.
#pragma once

#include <ctime>

// Warns the owners of imported ports whose key runs out within 300 s (message 19, reason 132) and disconnects
// those whose key ran out (reason 4). Called every 6 s by the housekeeping task; not re-entered.
void checkPortKeyExpiry();

// Seconds for which a key stays valid from now, from its kmb_pkalive text (week: the weekday form, else the date
// form): 0 not valid, 86400 at least the rest of the day or hour window, otherwise the seconds left in the last
// hour.
int keyValidSeconds(const char* alive, bool week);

