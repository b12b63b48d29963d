// What happens to a USB port beyond the raw protocol: a device plugged in or unplugged, a port imported by a
// client or released again. Each announcement writes a monitor log line, raises a Notify event, drives the port
// LEDs and the relay, and keeps the volatile per-slot parameters usb_*_N up to date. Also every way a port is taken
// from its client: disconnect orders, the end of a client, a vanished device.
#pragma once

#include <atomic>
#include <cstdint>

struct EventSource;
struct UsbPort;

// Reasons of message 19.
enum PortEventReason : int {
  PORT_EVENT_WEB_DISCONNECT = 1,
  PORT_EVENT_POWER_LIMIT = 2,
  PORT_EVENT_KEY_EXPIRED = 4,
  PORT_EVENT_KEY_EXPIRES = 132,  // the value is the seconds left
};

// Imported ports on the models with one shared LED.
extern std::atomic<int> globalImportCount;

// Called by "Listen2Udev" once a record was filled.
void portDeviceAdded(UsbPort* record);
// Called when the kernel removes the device, and when its device file can no longer be opened.
void portDeviceRemoved(UsbPort* record);
// Called by the import commands once the record is imported (not for a re-import), still under the record lock,
// so that a take-over cannot announce the release before the import; name is the owner name the client sent, or
// null.
void portImported(int index, const char* name);
// The announcement of a release; every release path calls it once per import.
void portReleased(int index);

// The one rule for every path that takes an imported device from its client, under the record lock: the transfer
// list is emptied (the live count adjusted), the descriptor closed, the release announced (unless a disconnect
// order announced it already), the completion watch destroyed, the owner and key slot cleared, state 2.
void closeImportedPort(UsbPort* record);

// Takes the imported ports of a physical port from their clients (reason 1 web page, 2 power limit, 4 key
// expired): each owner gets message 19, the release is announced now and served by the next
// processPortReleases. Returns 1.
int disconnectPort(int physicalPort, int reason);
// Serves the release requests of the records; called about once a second by every client task.
void processPortReleases();
// Gives back every port that the ending client held.
void releaseClientPorts(EventSource* client);
// The device of the record vanished: 1 when the record was imported (its owner gets message 17 and loses it; the
// transfer list is freed, so a caller holding one of its transfers must drop it), else 0.
int deviceGone(UsbPort* record);
