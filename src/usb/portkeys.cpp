#include "usb/portkeys.h"

// No USB server runs in this program yet, so no port is imported and no key can run out.
void checkPortKeyExpiry() {}

// No key validity dates are kept yet: every time-limited key counts as run out.
int keyValidSeconds(const char*, bool) { return 0; }
