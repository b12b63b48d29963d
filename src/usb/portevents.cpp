#include "usb/portevents.h"

#include <atomic>

#include "usb/usbfs.h"
#include "usb/usbport.h"

namespace {

std::atomic<int> addedCount{0};
std::atomic<int> removedCount{0};
std::atomic<int> goneCount{0};

}  // namespace

// No notification task, LEDs or slot parameters are driven yet: the announcements are only counted.
void portDeviceAdded(UsbPort*) { addedCount.fetch_add(1); }

void portDeviceRemoved(UsbPort*) { removedCount.fetch_add(1); }

// No client can import a port yet; an imported record would lose its device file and go back to present.
int deviceGone(UsbPort* record) {
  goneCount.fetch_add(1);
  if (!record || record->state.load() != PORT_IMPORTED) return 0;
  if (!muxIn(record)) return 0;
  record->closeDevice();
  record->owner = nullptr;
  record->unlock();
  record->state.store(PORT_PRESENT);
  return 1;
}

// No client can import a port yet, so there is nothing to take away or give back.
int disconnectPort(int, int) { return 1; }

void processPortReleases() {}

void releaseClientPorts(EventSource*) {}

PortEventCounts portEventCounts() { return {addedCount.load(), removedCount.load(), goneCount.load()}; }
