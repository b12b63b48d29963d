#include "usb/portevents.h"

#include <atomic>

#include "usb/usbfs.h"
#include "usb/usbport.h"
#include "usb/usbproto.h"

namespace {

std::atomic<int> addedCount{0};
std::atomic<int> removedCount{0};
std::atomic<int> goneCount{0};

}  // namespace

// No notification task, LEDs or slot parameters are driven yet: the announcements are only counted.
void portDeviceAdded(UsbPort*) { addedCount.fetch_add(1); }

void portDeviceRemoved(UsbPort*) { removedCount.fetch_add(1); }

// The previous owner is told with message 17 and loses the port; no announcement of the release is made yet.
int deviceGone(UsbPort* record) {
  goneCount.fetch_add(1);
  if (!record || record->state.load() != PORT_IMPORTED) return 0;
  if (!muxIn(record)) return 0;
  if (record->state.load() != PORT_IMPORTED) {
    record->unlock();
    return 0;
  }
  const int index = static_cast<int>(record - &usbPortTable()[0]);
  if (record->owner) sendDeviceGone(record->owner, index, record->physicalPort);
  record->closeDevice();
  record->owner = nullptr;
  record->unlock();
  record->state.store(PORT_PRESENT);
  return 1;
}

// No release announcement is made yet.
void portReleased(int) {}

// No disconnect orders are served yet.
int disconnectPort(int, int) { return 1; }

void processPortReleases() {}

void releaseClientPorts(EventSource* client) {
  if (!client) return;
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    if (record.owner != client || !muxIn(&record)) continue;
    if (record.owner == client) {
      record.closeDevice();
      record.owner = nullptr;
      record.state.store(PORT_PRESENT);
    }
    record.unlock();
  }
}

PortEventCounts portEventCounts() { return {addedCount.load(), removedCount.load(), goneCount.load()}; }
