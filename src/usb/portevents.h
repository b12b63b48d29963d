// The announcements of a USB port's events: a device plugged in or unplugged, and a device that vanished while a
// client held it.
#pragma once

struct UsbPort;

// Called by "Listen2Udev" once a record was filled.
void portDeviceAdded(UsbPort* record);
// Called when the kernel removes the device, and when its device file can no longer be opened.
void portDeviceRemoved(UsbPort* record);
// Called when the kernel removes a device: 1 when the record was imported (the port is taken from its client),
// else 0.
int deviceGone(UsbPort* record);
// Called by every path that takes an imported port back from its client, with the record's index.
void portReleased(int index);

class EventSource;

// Takes the ports of a physical port from their client (reason 1 web page, 2 power limit, 4 key expired): 1.
int disconnectPort(int physicalPort, int reason);
// Serves the release requests of the records; called about once a second by every client task.
void processPortReleases();
// Gives back every port that the ending client held.
void releaseClientPorts(EventSource* client);

// How often each announcement was made in this run.
struct PortEventCounts {
  int added = 0;
  int removed = 0;
  int gone = 0;
};
PortEventCounts portEventCounts();
