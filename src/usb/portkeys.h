// Validity of the port keys of imported USB ports.
#pragma once

// Warns the owners of imported ports whose key runs out within 300 s and disconnects those whose key ran out.
// Called every 6 s by the housekeeping task.
void checkPortKeyExpiry();

// Seconds a time-limited key has left (alive the key's kmb_pkalive text, week for a weekly key); 0 when run out.
int keyValidSeconds(const char* alive, bool week);
