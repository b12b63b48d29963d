#include "usb/usbproto.h"

// No command is known yet: every request ends the connection, as an unknown command does.
int dispatchCommand(EventSource*, uint32_t) { return -1; }
