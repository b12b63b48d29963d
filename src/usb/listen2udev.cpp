/*
 * Turns the kernel's hotplug messages into records of the USB port table. The task's loop receives
 * a message, handleUevent() parses it into event_, and addDevice() or removeDevice() acts on that.
 * An added device is completed from sysfs, gets a device node and fills a free record, which
 * becomes visible when its state is stored last. A removed one is found again by its numbers,
 * reported and then freed. Messages are handled one after another, since event_ holds a single
 * event.
 */
#include "usb/listen2udev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/rootpath.h"
#include "base/utils.h"
#include "params/features.h"
#include "params/ptable.h"
#include "usb/portevents.h"
#include "usb/topology.h"
#include "usb/usbids.h"
#include "usb/usbport.h"

namespace {

constexpr int WAIT_MS = 60000;
constexpr const char* USBFS_DIRECTORY = "/dev/bus/usb/";
constexpr int HUB_CLASS = 9;
constexpr int HID_CLASS = 3;

// substr() stops at the end of the text, so a text shorter than the prefix compares as unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A small sysfs attribute's first line (at most 63 characters); empty when the file is missing.
std::string attribute(const std::string& directory, const char* name) {
  char text[64];
  if (!readTextFile(text, sizeof text, (directory + "/" + name).c_str())) return {};
  return text;
}

// A missing or unreadable file gives 0, which the caller cannot tell from a real 0.
long numericAttribute(const std::string& directory, const char* name, bool hexadecimal) {
  long value = 0;
  if (!readNumberFile(&value, (directory + "/" + name).c_str(), hexadecimal)) return 0;
  return value;
}

// "1.2" gives 0x12: a '.' moves the code up a digit, any other character mixes in the number that starts there.
int routeCodeOf(const std::string& devpath) {
  int code = 0;
  const size_t end = devpath.size() < 64 ? devpath.size() : 64;
  for (size_t i = 0; i < end; ++i) {
    if (devpath[i] == '.')
      code <<= 4;
    else
      code ^= atoi(devpath.c_str() + i);
  }
  return code;
}

// The level is one more than the number of dots: "1" is level 1 and "1.2.3" is level 3.
int hubLevelOf(const std::string& devpath) {
  int level = 1;
  const size_t end = devpath.size() < 64 ? devpath.size() : 64;
  for (size_t i = 0; i < end; ++i) level += devpath[i] == '.';
  return level;
}

// The bus directory and the device node from the event's numbers, when missing: false when they cannot be made.
bool makeDeviceNode(int bus, int device, int major, int minor) {
  char directory[64];
  snprintf(directory, sizeof directory, "%s%03d", USBFS_DIRECTORY, bus);
  if (!makeDirectoryPath(rootPath(directory).c_str(), 0755)) return false;
  char node[80];
  // Both numbers are padded to three digits: bus 1, device 5 is "/dev/bus/usb/001/005".
  snprintf(node, sizeof node, "%s/%03d", directory, device);
  const std::string path = rootPath(node);
  struct stat st;
  // An entry that already exists counts as success and is left as it is.
  if (lstat(path.c_str(), &st) == 0) return true;
  if (mknod(path.c_str(), S_IFCHR | 0600, makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor))) != 0)
    return false;
  // mknod() applies the process's umask to the mode, so chmod() sets the exact one.
  return chmod(path.c_str(), 0600) == 0;
}

// A port without such a parameter counts as not switched off.
bool hidSwitchedOff(int physicalPort) {
  Param* hid = paramTable().find("kmb_hid_", 8, static_cast<uint32_t>(physicalPort));
  return hid && hid->isOff();
}

// Gives -1 when the table is full. The acquire load pairs with the release store by which
// removeDevice() frees a record.
int firstFreeRecord() {
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    if (table[i].state.load(std::memory_order_acquire) == PORT_FREE) return i;
  }
  return -1;
}

}  // namespace

Listen2Udev::Listen2Udev() : Task("Listen2Udev") {}

Listen2Udev::~Listen2Udev() {
  // run() sets socket_ to -1 whenever it closes it, so the descriptor is not closed twice.
  if (socket_ >= 0) close(socket_);
}

// Waits on two descriptors at once, the uevent socket and the task's message pipe, so that a stop
// request is noticed while no device events come in.
void Listen2Udev::run() {
  socket_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (socket_ < 0) Task::exit();
  struct sockaddr_nl address = {};
  address.nl_family = AF_NETLINK;
  // The process id serves as the netlink address, which must be unique within this protocol: a
  // second socket bound the same way in this process would be refused.
  address.nl_pid = static_cast<uint32_t>(getpid());
  // Group 1 is the multicast group on which the kernel itself sends uevents.
  address.nl_groups = 1;
  if (bind(socket_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
    close(socket_);
    socket_ = -1;
    Task::exit();
  }
  for (;;) {
    struct pollfd waits[2] = {{socket_, POLLIN, 0}, {messageFd(), POLLIN, 0}};
    const int ready = ::poll(waits, 2, WAIT_MS);
    if (ready < 0) {
      // A signal meant for the process must not end device discovery.
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (waits[1].revents) {
      TaskMessage message;
      const ssize_t got = read(messageFd(), &message, sizeof message);
      if (got <= 0 && errno != EINTR) break;
      // Only a complete message with MSG_STOP ends the loop; others are read and dropped.
      if (got == static_cast<ssize_t>(sizeof message) && (message.flags & MSG_STOP)) break;
    }
    if (waits[0].revents & POLLIN) {
      // With MSG_DONTWAIT the call returns even if nothing is there after all; a blocking one
      // could keep the task from seeing a stop message. An error here skips the event and the loop
      // goes on.
      const ssize_t got = recv(socket_, buffer_, sizeof buffer_, MSG_DONTWAIT);
      if (got > 0) handleUevent(buffer_, static_cast<int>(got));
    }
  }
  close(socket_);
  socket_ = -1;
}

// Returns 0 for messages it ignores and for devices that could not be added, and 1 otherwise, also
// when an event needs no action. The action comes from the start of the message, "add@" or
// "remove@".
int Listen2Udev::handleUevent(const char* buffer, int length) {
  if (!buffer || length <= 0) return 0;
  const std::string_view message(buffer, static_cast<size_t>(length));
  Event event;
  if (startsWith(message, "add@"))
    event.add = true;
  else if (!startsWith(message, "remove@"))
    return 0;

  for (size_t at = 0; at < message.size();) {
    // The strings are separated by zero bytes and the last one may lack its own. Each is copied
    // into a std::string so that atoi() and sscanf() get terminated text.
    size_t end = message.find('\0', at);
    if (end == std::string_view::npos) end = message.size();
    const std::string item(message.substr(at, end - at));
    at = end + 1;
    const char* text = item.c_str();
    if (startsWith(item, "MAJOR="))
      event.major = atoi(text + 6);
    else if (startsWith(item, "MINOR="))
      event.minor = atoi(text + 6);
    else if (startsWith(item, "BUSNUM="))
      event.bus = atoi(text + 7);
    else if (startsWith(item, "DEVNUM="))
      event.device = atoi(text + 7);
    else if (startsWith(item, "PRODUCT=")) {
      int release = 0;
      // Vendor and product are hexadecimal: "4b4/1235/100" gives 0x04b4 and 0x1235. The release is
      // read here only to be dropped; addDevice() takes it from bcdDevice.
      sscanf(text + 8, "%x/%x/%d", &event.vendor, &event.product, &release);
    } else if (startsWith(item, "TYPE=")) {
      int protocol = 0;
      // These numbers are decimal: "9/0/1" is class 9, subclass 0, a hub, which is turned away
      // below.
      sscanf(text + 5, "%d/%d/%d", &event.deviceClass, &event.subclass, &protocol);
    } else if (item == "DEVTYPE=usb_device") {
      event.usbDevice = true;
    } else if (startsWith(item, "DEVPATH=")) {
      snprintf(event.sysfsPath, sizeof event.sysfsPath, "/sys%s", text + 8);
      event.hasDevpath = true;
    }
  }

  // Hubs get no record; they show only in the level and route code of the devices behind them.
  if (event.deviceClass == HUB_CLASS && event.subclass == 0) return 0;
  // The kernel also sends events for the interfaces of a device. Only the one for the device
  // itself leads to a record, and the others count as handled.
  if (!event.usbDevice || !event.hasDevpath) return 1;
  event_ = event;
  return event.add ? addDevice() : removeDevice();
}

// Collects everything from sysfs first and gives up with 0 as soon as something needed is missing.
// The device node is made before the HID switch and the free record are checked, so it may exist
// for a device that gets no record.
int Listen2Udev::addDevice() {
  const Event& event = event_;
  const std::string directory = rootPath(event.sysfsPath);
  const long maxPower = numericAttribute(directory, "bMaxPower", false);
  const long release = numericAttribute(directory, "bcdDevice", true);
  // This one device gets neither a node nor a record.
  if (event.vendor == 0x0424 && event.product == 0x2740) return 0;

  const std::string dev = attribute(directory, "dev");
  const std::string productText = attribute(directory, "product");
  const std::string serialText = attribute(directory, "serial");
  const std::string speedText = attribute(directory, "speed");
  const std::string versionText = attribute(directory, "version");
  const std::string devpath = attribute(directory, "devpath");
  const std::string manufacturerText = attribute(directory, "manufacturer");

  int major = 0, minor = 0;
  // Major and minor come from sysfs here, while removeDevice() compares them with the removal
  // event's MAJOR and MINOR, so the two sources must agree for the record to be found again.
  if (sscanf(dev.c_str(), "%d:%d", &major, &minor) != 2) return 0;
  if (devpath.empty()) return 0;
  int d[3] = {0, 0, 0};
  // Levels that are not there stay 0: "1.4" gives 1, 4, 0.
  sscanf(devpath.c_str(), "%d.%d.%d", &d[0], &d[1], &d[2]);
  const int physicalPort = portNumberFromTopology(currentModel(), event.bus, d[0], d[1], d[2], event.sysfsPath);
  // A negative number means that the place in the topology belongs to no physical port.
  if (physicalPort < 0) return 0;
  int versionMajor = 0, versionMinor = 0;
  // The minor part takes at most two digits: "2.10" gives 2 and 10.
  sscanf(versionText.c_str(), "%d.%02d", &versionMajor, &versionMinor);

  if (!makeDeviceNode(event.bus, event.device, major, minor)) return 0;
  if (event.deviceClass == HID_CLASS && hidSwitchedOff(physicalPort)) return 0;
  const int index = firstFreeRecord();
  if (index < 0) return 0;

  // The record stays free, and so unseen by readers, until it is whole.
  UsbPort& record = usbPortTable()[index];
  parseUsbSpeed(&record, speedText.c_str());
  record.busNumber = event.bus;
  record.deviceNumber = event.device;
  record.hubLevel = hubLevelOf(devpath);
  record.parent = -1;
  record.routeCode = routeCodeOf(devpath);
  record.versionMajor = versionMajor;
  record.versionMinor = versionMinor;
  record.deviceClass = event.deviceClass;
  record.deviceSubclass = event.subclass;
  record.vendorId = event.vendor;
  record.productId = event.product;
  // The release is split into its two bytes: 0x0210 gives high 2 and low 0x10, which is 16.
  record.releaseHigh = static_cast<int>((release >> 8) & 0xff);
  record.releaseLow = static_cast<int>(release & 0xff);
  record.manufacturer = manufacturerText.substr(0, USB_TEXT_MAX);
  record.product = productText.substr(0, USB_TEXT_MAX);
  record.serial = serialText.substr(0, USB_TEXT_MAX);
  record.maxPower = static_cast<int>(maxPower);
  record.major = major;
  record.minor = minor;
  record.physicalPort = physicalPort;
  record.transfers.clear();

  if (!record.readDescriptors()) {
    // The state has not been set to present yet, so emptying the record is enough to leave it for
    // the next device.
    record.reset();
    return 0;
  }
  // The name lookup is consulted only when the device itself left one of the two texts empty.
  if (record.manufacturer.empty() || record.product.empty())
    lookupUsbNames(record.vendorId, record.productId, &record.manufacturer, &record.product);
  if (record.isDevice(0x04b4, 0x1235) && !record.configurations.empty()) record.currentConfiguration = 0;

  lockPortTable(1);
  record.attachTime = static_cast<uint32_t>(getTicks());
  // Stored last and with release order, so a reader that loads the state with acquire sees all the
  // fields written above. The table lock covers just the time and the state, and portDeviceAdded()
  // is called after it is released.
  record.state.store(PORT_PRESENT, std::memory_order_release);
  lockPortTable(0);
  portDeviceAdded(&record);
  return 1;
}

int Listen2Udev::removeDevice() {
  const Event& event = event_;
  UsbPortTable& table = usbPortTable();
  for (int i = 0; i < table.count(); ++i) {
    UsbPort& record = table[i];
    if (!record.isPresent()) continue;
    // All six numbers must match. Bus and device numbers are given out again over time, so vendor
    // and product are compared as well.
    if (record.major != event.major || record.minor != event.minor || record.busNumber != event.bus ||
        record.deviceNumber != event.device || record.vendorId != event.vendor || record.productId != event.product)
      continue;
    // Both calls get the record while it is still present and filled; it is freed and emptied only
    // afterwards.
    deviceGone(&record);
    portDeviceRemoved(&record);
    lockPortTable(1);
    record.state.store(PORT_FREE, std::memory_order_release);
    lockPortTable(0);
    record.reset();
    return 1;
  }
  // Finding no record is no failure: a device that addDevice() turned away, such as a HID device
  // on a port where these are switched off, also sends a removal.
  return 1;
}
