// The commands of the USB server protocol that manage the device behind an imported port rather than its
// transfers: free the port (6), claim and release an interface (4, 5), clear an endpoint halt (12), reset the
// device (13) and set its configuration (21). Each reads its payload, acts through usbfs on the record's
// descriptor and answers with a reply header only: 0, or -1 when the connection is to end.
#pragma once

#include "usb/usbwire.h"

struct EventSource;

int cmdFreePort(EventSource* client, const UsbRequest& request);
int cmdClaimInterface(EventSource* client, const UsbRequest& request);
int cmdReleaseInterface(EventSource* client, const UsbRequest& request);
int cmdClearHalt(EventSource* client, const UsbRequest& request);
int cmdResetDevice(EventSource* client, const UsbRequest& request);
int cmdSetConfiguration(EventSource* client, const UsbRequest& request);

// The board's port reset request, issued on a usbfs descriptor without an argument; a kernel that does not know
// it answers ENOTTY.
constexpr unsigned long BOARD_RESET_REQUEST = 0x5520;
