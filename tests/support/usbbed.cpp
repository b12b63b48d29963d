/*
 * Puts a simulated USB host and a model's identity under a private root, then lets a test plug
 * devices in and look at the resulting events and port records. The constructor changes state of
 * the whole process (root prefix, identity, usbfs backend, port table) and the destructor restores
 * or clears it, so two beds must not be alive at once. Events go from the host's sink into a list
 * guarded by a mutex; plug and unplug return them, and the test passes them on through deliver.
 */
#include "support/usbbed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/rootpath.h"
#include "params/identity.h"
#include "usb/listen2udev.h"
#include "usb/usbfs.h"
#include "usb/usbport.h"

const char* const TEST_USB_IDS =
    "#\tList of USB ID's\n"
    "#\n"
    "# Syntax:\n"
    "# vendor  vendor_name\n"
    "#\tdevice  device_name\t\t\t\t<-- single tab\n"
    "\n"
    "0001  Fry's Electronics\n"
    "\t142b  Arbiter Systems, Inc.\n"
    "0424  Microchip Technology, Inc. (formerly SMSC)\n"
    "\t2740  Hub Controller\n"
    "046d  Logitech, Inc.\n"
    "\t0825  Webcam C270\n"
    "\tc31c  Keyboard K120\n"
    "0525  Netchip Technology, Inc.\n"
    "\ta4a0  Linux-USB \"Gadget Zero\"\n"
    "\ta4a2  Linux-USB Ethernet/RNDIS Gadget\n"
    "\ta4a4  Linux-USB user-mode bulk source/sink\n"
    "0529  Aladdin Knowledge Systems\n"
    "\n"
    "\t0001  listed after an empty line\n"
    "088e  iLok\n"
    "\t5036  Portable secure storage\n"
    "1bc0  Beijing Senseshield Technology Co.,Ltd.\n"
    "\t8101  Senselock\n"
    "\n"
    "# List of known device classes, subclasses and protocols\n"
    "C 00  (Defined at Interface level)\n"
    "C 09  Hub\n";

namespace {

uint32_t codeOf(Model model) { return ModelTable::byModel(model).code; }

}  // namespace

UsbBed::UsbBed(Model model, int physicalPorts, bool collectEvents) {
  savedRoot_ = rootPrefix();
  mkdir(root_.file("proc").c_str(), 0755);
  mkdir(root_.file("romfs").c_str(), 0755);
  char identity[128];
  snprintf(identity, sizeof identity, "hw_project=%u\nusb_ports_phy=%d\ndefault_name=PVZTEST\n", codeOf(model),
           physicalPorts);
  writeWholeFile(root_.file("proc/product_params"), identity);
  writeWholeFile(root_.file("romfs/usb.ids"), TEST_USB_IDS);
  // The identity file is in place before the prefix moves and the identity is reloaded;
  // ModelTable::current() is asked only after that.
  setRootPrefix(root_.path());
  reloadDeviceIdentity();
  host_ = std::make_unique<SimUsbHost>(ModelTable::current());
  if (collectEvents) {
    host_->setEventSink([this](const std::string& message) {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(message);
    });
  }
  setUsbfsBackend(host_.get());
  usbPortTable().setCountForModel(ModelTable::current());
  // Goes through CAPACITY rather than count(), so records beyond this model's ports are cleared
  // too.
  for (int i = 0; i < UsbPortTable::CAPACITY; ++i) usbPortTable()[i].reset();
}

UsbBed::~UsbBed() {
  for (int i = 0; i < UsbPortTable::CAPACITY; ++i) usbPortTable()[i].reset();
  // The backend is a plain pointer to host_, so it is taken out before the host is destroyed.
  setUsbfsBackend(nullptr);
  host_.reset();
  setRootPrefix(savedRoot_);
  reloadDeviceIdentity();
}

std::vector<std::string> UsbBed::takeEvents() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<std::string> taken;
  taken.swap(events_);
  return taken;
}

std::vector<std::string> UsbBed::plug(const std::string& kind, const std::string& where, std::string* error) {
  // Drops events left from before, so the result holds only what came during this call. With
  // collectEvents false the list stays empty, and success returns nothing either.
  takeEvents();
  std::string result;
  if (!host_->plug(kind, where, &result)) {
    if (error) *error = result;
    return {};
  }
  return takeEvents();
}

std::vector<std::string> UsbBed::unplug(const std::string& where) {
  takeEvents();
  std::string error;
  if (!host_->unplug(where, &error)) return {};
  return takeEvents();
}

std::vector<int> UsbBed::deliver(Listen2Udev& listener, const std::vector<std::string>& events) {
  std::vector<int> results;
  // An event holds NUL bytes between its fields, so the handler gets the length with the pointer.
  for (const std::string& event : events)
    results.push_back(listener.handleUevent(event.data(), static_cast<int>(event.size())));
  return results;
}

int UsbBed::recordOf(int bus, int device) {
  for (int i = 0; i < usbPortTable().count(); ++i) {
    UsbPort& record = usbPortTable()[i];
    if (record.isPresent() && record.busNumber == bus && record.deviceNumber == device) return i;
  }
  return -1;
}

// Counts over the whole capacity, unlike recordOf, which stops at the model's count.
int UsbBed::presentCount() {
  int count = 0;
  for (int i = 0; i < UsbPortTable::CAPACITY; ++i) count += usbPortTable()[i].isPresent();
  return count;
}

RecordView UsbBed::view(int index) {
  RecordView view;
  lockPortTable(1);
  UsbPort& record = usbPortTable()[index];
  if (record.isPresent()) {
    view.present = true;
    view.physicalPort = record.physicalPort;
    view.hubLevel = record.hubLevel;
    view.speed = record.speed;
    view.bus = record.busNumber;
    view.device = record.deviceNumber;
    view.manufacturer = record.manufacturer;
    view.product = record.product;
    view.serial = record.serial;
  }
  lockPortTable(0);
  return view;
}

// Walks the NUL-separated fields. In "add@/x\0DEVNUM=007\0" the second field starts at 7 and ends
// at 17, the prefix "DEVNUM=" is 7 long, so 3 characters from 14 on are returned: "007". A missing
// key and an empty value look the same.
std::string eventKey(const std::string& message, const std::string& key) {
  const std::string prefix = key + "=";
  for (size_t at = 0; at < message.size();) {
    size_t end = message.find('\0', at);
    if (end == std::string::npos) end = message.size();
    if (message.compare(at, prefix.size(), prefix) == 0)
      return message.substr(at + prefix.size(), end - at - prefix.size());
    at = end + 1;
  }
  return {};
}

std::string eventHeader(const std::string& message) { return message.substr(0, message.find('\0')); }

bool pollUntil(const std::function<bool()>& condition, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return condition();
}
