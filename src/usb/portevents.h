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

// How often each announcement was made in this run.
struct PortEventCounts {
  int added = 0;
  int removed = 0;
  int gone = 0;
};
PortEventCounts portEventCounts();
