#include "usb/portkeys.h"

// No USB server runs in this program yet, so no port is imported and no key can run out.
void checkPortKeyExpiry() {}
