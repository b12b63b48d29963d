/*
 * Turns the arrival, import, release and removal of a device into counter changes, LED and relay
 * switching, events and slot parameters, and carries out the ways an import ends. A device
 * normally passes portDeviceAdded, portImported, portReleased and portDeviceRemoved in that order.
 * disconnectPort announces the release at once but leaves only a request in the record;
 * processPortReleases finds it later, resets the device and calls closeImportedPort, which sees
 * the request and does not announce a second time. countLock covers the counters, while the record
 * lock covers the owner and the closing of an import.
 */
#include "usb/portevents.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/controltext.h"
#include "base/evsource.h"
#include "base/monitor.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/features.h"
#include "params/param.h"
#include "params/ptable.h"
#include "usb/clienturb.h"
#include "usb/gpio.h"
#include "usb/gpio_requests.h"
#include "usb/gpio_system.h"
#include "usb/portpower.h"
#include "usb/usb_srvosd.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"
#include "usb/usbproto.h"

std::atomic<int> globalImportCount{0};

namespace {

constexpr const char* AVAILABLE = "Available";
constexpr const char* MISSING_OWNER = "- ? -";
// Ticks are hundredths of a second, so this is 3 s and the next value is 1 s.
constexpr uint32_t POWER_CYCLE_TICKS = 300;  // the device that needs a power cycle after each release
constexpr uint32_t RESET_FAILED_POWER_OFF_TICKS = 100;

// The models with a two-LED indicator per port; the others have one shared LED for imports.
const Model perPortLedModels[] = {Model::Cedar, Model::Ilex,     Model::Dogwood, Model::Gorse,
                                  Model::Hazel, Model::Juniper,  Model::Teak,    Model::Walnut};

// The relay codes of each announcement: port 1, every other port.
struct RelayCodes {
  uint32_t port1;
  uint32_t other;
};
constexpr RelayCodes relayConnected = {RELAY_USB1_CONNECTED, RELAY_USB2_CONNECTED};
constexpr RelayCodes relayDisconnected = {RELAY_USB1_DISCONNECTED, RELAY_USB2_DISCONNECTED};
constexpr RelayCodes relayActivated = {RELAY_USB1_ACTIVATED, RELAY_USB2_ACTIVATED};
constexpr RelayCodes relayDeactivated = {RELAY_USB1_DEACTIVATED, RELAY_USB2_DEACTIVATED};

// The counters and the LED decisions that follow them change together.
std::mutex countLock;

bool perPortLeds() {
  const Model model = currentModel();
  for (Model m : perPortLedModels)
    if (m == model) return true;
  return false;
}

// Capped at the number of port slots, because a port that passes validPort is used as index port -
// 1 into the per-port arrays.
int physicalPorts() {
  const int ports = physicalPortCount();
  return ports > PHYSICAL_PORT_SLOTS ? PHYSICAL_PORT_SLOTS : ports;
}

// The index is the distance from the first record. Null, a pointer outside the table and an index
// that isValidPortIndex refuses all give -1, so callers need one test only.
int indexOf(const UsbPort* record) {
  if (!record) return -1;
  UsbPortTable& table = usbPortTable();
  const UsbPort* first = &table[0];
  if (record < first || record >= first + UsbPortTable::CAPACITY) return -1;
  const int index = static_cast<int>(record - first);
  return isValidPortIndex(index) ? index : -1;
}

// Has to hold before portCount(port) is used: port 0 or a negative number would index in front of
// the array.
bool validPort(int port) { return port >= 1 && port <= physicalPorts(); }

std::string numbered(const char* prefix, int n) { return prefix + std::to_string(n); }

// A parameter that does not exist is passed over, so the rest of an announcement still goes out.
void setSlotParam(const char* prefix, int slot, const std::string& text) {
  if (Param* param = paramTable().find(numbered(prefix, slot).c_str())) param->set(text.c_str());
}

std::string portParam(const char* prefix, int port) { return paramText(numbered(prefix, port).c_str()); }

std::string orQuestionMark(const std::string& text) { return text.empty() ? "?" : text; }

// Masked to 16 bits, so the text has exactly four digits: 0x88e gives "088e".
std::string hex4(int value) {
  char text[8];
  snprintf(text, sizeof text, "%04x", value & 0xffff);
  return text;
}

// usb_owner_N of a slot, read under the parameter's lock; "- ? -" when the parameter is missing.
std::string ownerText(int slot) {
  Param* param = paramTable().find(numbered("usb_owner_", slot).c_str());
  return param && param->isAvailable() ? param->savedText() : std::string(MISSING_OWNER);
}

void relay(const RelayCodes& codes, int port) { switchRelayOnEvent(port == 1 ? codes.port1 : codes.other); }

bool logWanted() { return monitorWanted(MONI_UPO); }

// Text a device or a client chose, as the log, the mails and the slot parameters take it: one line, no longer than
// the text itself may be.
std::string outsideText(const std::string& text, size_t limit) { return escapeControls(text).substr(0, limit); }

struct DeviceTexts {
  std::string manufacturer, product, serial;
};

DeviceTexts deviceTexts(const UsbPort& record) {
  return {outsideText(record.manufacturer, USB_TEXT_MAX), outsideText(record.product, USB_TEXT_MAX),
          outsideText(record.serial, USB_TEXT_MAX)};
}

// The count holds two numbers: 201 means two devices attached to the port and one import. The port
// is 1-based and must have passed validPort.
std::atomic<int>& portCount(int port) { return usbServerState().portDeviceCount[port - 1]; }

bool powerOn(int port) { return portPowerState(port) == "on"; }

// The answer is whether the driver accepts the request; the word it fills in is not looked at.
bool boardHasPort1Input() {
  uint32_t word = 0;
  return gpioDevice().ioctl(GPIO_PORT1_INPUT, &word) == 0;
}

}  // namespace

void portDeviceAdded(UsbPort* record) {
  const int index = indexOf(record);
  if (index < 0 || !validPort(record->physicalPort)) return;
  const int port = record->physicalPort;
  const DeviceTexts device = deviceTexts(*record);
  if (logWanted())
    mprintf(MONI_UPO, "usb_srvosd", __LINE__, "USB port: USB device (%s / %s / %s) has been connected to USB port %d.",
            device.manufacturer.c_str(), device.product.c_str(), device.serial.c_str(), port);
  raiseNotifyEvent(NOTIFY_USB_PLUGGED, port, device.manufacturer.c_str(), device.product.c_str(),
                   device.serial.c_str(), nullptr);
  // On such a board port 1 gets the log line and the event, but no count, slot parameters or
  // relay. portDeviceRemoved has no such exit; its floor of 0 keeps the counter from going
  // negative.
  if (port == 1 && boardHasPort1Input()) return;

  {
    std::lock_guard<std::mutex> hold(countLock);
    // Tested before the addition: 0 means the port was empty. A further device leaves the LED
    // alone, which may be showing an import at that moment.
    if (perPortLeds() && portCount(port).load() == 0) gpioDevice().setPortLed(port, 1, 0);
    portCount(port).fetch_add(100);
  }
  if (perPortLeds() && (boardFeatures() & featureBitBeeper)) gpioDevice().beep(0);

  // Slot parameters count from 1, table records from 0: record 0 fills usb_manu_1 and its
  // companions.
  const int slot = index + 1;
  setSlotParam("usb_manu_", slot, orQuestionMark(device.manufacturer));
  setSlotParam("usb_prod_", slot, orQuestionMark(device.product));
  setSlotParam("usb_sern_", slot, orQuestionMark(device.serial));
  setSlotParam("usb_slot_", slot, std::to_string(port));
  setSlotParam("usb_vendid_", slot, hex4(record->vendorId));
  setSlotParam("usb_prodid_", slot, hex4(record->productId));
  setSlotParam("usb_owner_", slot, AVAILABLE);
  relay(relayConnected, port);
}

void portDeviceRemoved(UsbPort* record) {
  const int index = indexOf(record);
  if (index < 0 || !validPort(record->physicalPort)) return;
  const int port = record->physicalPort;
  const DeviceTexts device = deviceTexts(*record);
  if (logWanted())
    mprintf(MONI_UPO, "usb_srvosd", __LINE__,
            "USB port: USB device (%s / %s / %s) has been disconnected from USB port %d.",
            device.manufacturer.c_str(), device.product.c_str(), device.serial.c_str(), port);
  raiseNotifyEvent(NOTIFY_USB_UNPLUGGED, port, device.manufacturer.c_str(), device.product.c_str(),
                   device.serial.c_str(), nullptr);
  {
    std::lock_guard<std::mutex> hold(countLock);
    std::atomic<int>& count = portCount(port);
    // Takes off one attached device but stops at 0: 201 becomes 101, 100 becomes 0, and a count
    // below 100 also becomes 0.
    count.store(count.load() >= 100 ? count.load() - 100 : 0);
    // The LED is left alone unless the port's power state is "on", so the indication that
    // switchOffForPower gives a port in state "fail" survives the unplugging.
    if (perPortLeds() && count.load() == 0 && powerOn(port)) gpioDevice().setPortLed(port, 0, 0);
  }
  const int slot = index + 1;
  for (const char* prefix : {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"}) setSlotParam(prefix, slot, "-");
  setSlotParam("usb_vendid_", slot, "");
  setSlotParam("usb_prodid_", slot, "");
  setSlotParam("usb_slot_", slot, "0");
  relay(relayDisconnected, port);
}

void portImported(int index, const char* name) {
  if (!isValidPortIndex(index)) return;
  UsbPort& record = usbPortTable()[index];
  const int port = record.physicalPort;
  if (!validPort(port)) return;
  {
    std::lock_guard<std::mutex> hold(countLock);
    if (perPortLeds()) {
      // The last two digits are the imports, so 200 % 100 == 0 marks the first one and the LED
      // changes before the count becomes 201. Later imports on the port find it set already.
      if (portCount(port).load() % 100 == 0) gpioDevice().setPortLed(port, 2, 0);
      portCount(port).fetch_add(1);
    } else {
      // The shared LED is addressed as port 0. globalImportCount tells portReleased when to give
      // that LED back; the per-port count is kept as well, because writeUsbPortSummary shows it on
      // all models.
      gpioDevice().setPortLed(0, 1, 0);
      globalImportCount.fetch_add(1);
      portCount(port).fetch_add(1);
    }
  }

  const int slot = index + 1;
  // portClientAddress delivers a five-byte head and then the four IPv4 bytes, hence the indexes 5
  // to 8 below.
  uint8_t address[9];
  if (record.state.load() == PORT_IMPORTED && portClientAddress(&record, address, sizeof address) == 9) {
    char text[20];
    snprintf(text, sizeof text, "%03d.%03d.%03d.%03d", address[5], address[6], address[7], address[8]);
    std::string owner = text;
    // The client's name is escaped and shortened before the address is appended, so a long name
    // cannot push the address out of the text.
    if (name && name[0]) owner = outsideText(name, OWNER_NAME_SIZE - 1) + " (" + text + ")";
    setSlotParam("usb_owner_", slot, owner);
  }
  // Read back from the parameter, so the log and the event name the same owner that the slot
  // parameter shows.
  const std::string owner = ownerText(slot);
  // Copied under the record's lock: the device may be unplugged meanwhile and its record emptied.
  DeviceTexts device;
  if (muxIn(&record)) {
    device = deviceTexts(record);
    record.unlock();
  }
  if (logWanted())
    mprintf(MONI_UPO, "usb_srvosd", __LINE__,
            "USB port: USB device (%s / %s / %s) at USB port %d has been connected to user %s.",
            device.manufacturer.c_str(), device.product.c_str(), device.serial.c_str(), port, owner.c_str());
  raiseNotifyEvent(NOTIFY_USB_IMPORTED, port, device.manufacturer.c_str(), device.product.c_str(),
                   device.serial.c_str(), owner.c_str());
  relay(relayActivated, port);
}

void portReleased(int index) {
  if (!isValidPortIndex(index)) return;
  UsbPort& record = usbPortTable()[index];
  const int port = record.physicalPort;
  if (!validPort(port)) return;
  {
    std::lock_guard<std::mutex> hold(countLock);
    std::atomic<int>& count = portCount(port);
    // Without the test a stray release would borrow from the device part: 200 would become 199 and
    // read as one device with 99 imports.
    if (count.load() % 100 != 0) count.fetch_sub(1);
    if (perPortLeds()) {
      // Acts only when the last import on the port has gone and the port is still powered. The LED
      // then falls back to 1 while devices are attached, otherwise to 0.
      if (count.load() % 100 == 0 && powerOn(port)) {
        gpioDevice().setPortLed(port, count.load() > 0 ? 1 : 0, 0);
        // The setting counts tenths of a second: 25 becomes 250 ticks, or 2.5 s without power.
        // Text that is no number gives 0 and means no power-off, except for the one device below
        // that gets its 3 s regardless. startPortPowerOff takes a 0-based index.
        const int offTime = atoi(portParam("kmb_poffdura_", port).c_str());
        if (offTime != 0)
          startPortPowerOff(port - 1, static_cast<uint32_t>(offTime) * 10);
        else if (record.isDevice(0x088e, 0x5036))
          startPortPowerOff(port - 1, POWER_CYCLE_TICKS);
      }
    } else if (globalImportCount.load() > 0 && globalImportCount.fetch_sub(1) == 1) {
      // fetch_sub returns the old value, so 1 means that the last import of the whole appliance
      // has ended and the shared LED goes back to showing the state of the network address.
      if (addressMissingOrLinkLocal())
        gpioDevice().statusLedNoAddress();
      else
        gpioDevice().statusLedAddressOk();
    }
  }

  const int slot = index + 1;
  // Has to be read before usb_owner_N is set back to "Available" below, or the log and the event
  // would lose the client's name.
  const std::string owner = ownerText(slot);
  const DeviceTexts device = deviceTexts(record);
  if (logWanted())
    mprintf(MONI_UPO, "usb_srvosd", __LINE__,
            "USB port: USB device (%s / %s / %s) at USB port %d has been disconnected for user %s.",
            device.manufacturer.c_str(), device.product.c_str(), device.serial.c_str(), port, owner.c_str());
  raiseNotifyEvent(NOTIFY_USB_RELEASED, port, device.manufacturer.c_str(), device.product.c_str(),
                   device.serial.c_str(), owner.c_str());
  setSlotParam("usb_owner_", slot, AVAILABLE);
  relay(relayDeactivated, port);
}

void closeImportedPort(UsbPort* record) {
  const int index = indexOf(record);
  // Makes a repeated call harmless: the first one leaves the record in PORT_PRESENT, so the second
  // announces nothing and closes nothing.
  if (index < 0 || record->state.load() != PORT_IMPORTED) return;
  dropPortTransfers(record);
  // The watch leaves its task's epoll set while the device's descriptor is still open: once it is closed, its
  // number may belong to another file.
  EventSource::destroy(&record->completionWatch);
  record->closeDevice();
  // A disconnect order announced the release already when it set the request.
  if (!record->releaseRequest.exchange(0)) portReleased(index);
  record->owner = nullptr;
  record->keySlot = 0;
  // The next import starts a new key period: an earlier expiry must not keep that one from being enforced.
  record->expiryWarning = -1;
  // Comes last, because other paths test the state without the lock: they see PORT_PRESENT only
  // after owner and key slot are cleared.
  record->state.store(PORT_PRESENT);
}

// Goes through the whole table instead of stopping at the first hit, since a hub can put several
// imported devices on one physical port. This loop closes no descriptor and resets no device.
int disconnectPort(int physicalPort, int reason) {
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    if (record.state.load() != PORT_IMPORTED || record.physicalPort != physicalPort) continue;
    if (!muxIn(&record)) continue;
    EventSource* owner = nullptr;
    uint8_t message[PORT_EVENT_MESSAGE_SIZE];
    // The test above ran without the lock, so state and port are checked again. A pending
    // releaseRequest means that an earlier order has announced this release; skipping it keeps the
    // counter from falling twice and the client from being told twice.
    if (record.state.load() == PORT_IMPORTED && record.physicalPort == physicalPort && !record.releaseRequest.load()) {
      portReleased(i);
      record.releaseRequest.store(1);
      encodePortEvent(message, i, physicalPort, reason, 0);
      owner = pinOwner(&record);
    }
    record.unlock();
    // Sent after the unlock, so that a slow client cannot hold up others waiting for the record;
    // the pin taken under the lock keeps the connection alive meanwhile.
    sendPinned(owner, message, sizeof message);
  }
  return 1;
}

void processPortReleases() {
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    // The request is looked at before locking, so a pass without requests takes no lock. A record
    // that cannot be locked keeps its request for the next pass.
    if (!record.releaseRequest.load() || !muxIn(&record)) continue;
    if (record.state.load() == PORT_IMPORTED) {
      // The reset needs the open descriptor and therefore comes before closeImportedPort. Its
      // result is not used here.
      if (record.fd >= 0) usbfs().ioctl(record.fd, USBDEVFS_RESET, nullptr);
      closeImportedPort(&record);
    }
    // Also drops a request on a record that was no longer imported once the lock was held.
    record.releaseRequest.store(0);
    record.unlock();
  }
}

void releaseClientPorts(EventSource* client) {
  if (!client) return;
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    // The owner is read under the lock only: a take-over may be changing it.
    if (!muxIn(&record)) continue;
    if (record.owner == client) {
      if (record.state.load() == PORT_IMPORTED) {
        // If the reset fails and the board can switch port power, the port goes dark for 1 s
        // instead; tickPortPowerTimers brings it back while its power state is "on".
        if (record.fd >= 0 && usbfs().ioctl(record.fd, USBDEVFS_RESET, nullptr) < 0 &&
            (boardFeatures() & featureBitPortPower))
          startPortPowerOff(record.physicalPort - 1, RESET_FAILED_POWER_OFF_TICKS);
        closeImportedPort(&record);
      } else {
        // Owned but not imported: there is no import to announce as released, so just the
        // descriptor and the owner go.
        record.closeDevice();
        record.owner = nullptr;
      }
    }
    record.unlock();
  }
}

int deviceGone(UsbPort* record) {
  const int index = indexOf(record);
  if (index < 0 || record->state.load() != PORT_IMPORTED) return 0;
  if (!muxIn(record)) return 0;
  // Another path may have ended the import while this one waited for the lock; the owner must then
  // not be told.
  if (record->state.load() != PORT_IMPORTED) {
    record->unlock();
    return 0;
  }
  const int port = record->physicalPort;
  // Told once the record is let go: the pin keeps the client's connection until then.
  EventSource* owner = pinOwner(record);
  // Clears record->owner, which is why the pin was taken first. The port was copied as well, since
  // the record may be reused after the unlock.
  closeImportedPort(record);
  record->unlock();
  tellDeviceGone(owner, index, port);
  return 1;
}
