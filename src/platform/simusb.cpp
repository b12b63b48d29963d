/*
 * Simulates a USB host in user space: devices are plugged into places on a bus, described in a
 * sysfs tree under the root path, announced by kernel-style events and opened through usbfs-like
 * calls. Plugging resolves a place, enumerates the device by control transfers, writes its folder
 * and then sends the events; unplugging ends the URBs of open files, sends the removals and
 * deletes the folder. One mutex, lock_, covers the device list and the open files, and helpers
 * such as attachedAt and unplugLocked expect their caller to hold it. A waiter thread can delay
 * the first plugs until a listener is bound.
 */
#include "platform/simusb.h"
#include "platform/simusb_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/rootpath.h"
#include "base/utils.h"
#include "params/features.h"
#include "platform/simcontrol.h"
#include "platform/simenv.h"
#include "platform/simusb_ioctl.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int USB_DEVICE_MAJOR = 189;
constexpr size_t CONTROL_MAX = 4096;  // usbfs refuses longer control transfers
// USB device addresses have seven bits, and 0 belongs to a device that has not been given one yet.
constexpr int HIGHEST_DEVICE_NUMBER = 127;
// The port count of a plugged hub: written as its maxchild, and the highest port that parentExists
// accepts behind it.
constexpr int HUB_PORTS = 4;
// Loops over all wired ports run to this number for each model. simUsbPlaceOfPort answers for
// numbers past a model's real ports too, so several numbers may give the same place.
constexpr int HIGHEST_PORT = 20;
// The kernel's own messages come from port id 0 and listeners bind their process id; bit 30 is above every
// process id, so this socket never takes a listener's address.
constexpr uint32_t NETLINK_PORT_BIT = 0x40000000;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters, so this is for short texts; paths and messages of open
// length are joined as strings instead.
std::string format(const char* pattern, ...) {
  char text[512];
  va_list args;
  va_start(args, pattern);
  vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

// Descriptors store their numbers low byte first: the bytes 34 12 give 0x1234.
int le16(const uint8_t* bytes) { return bytes[0] | (bytes[1] << 8); }

// Takes one 16-bit unit of a USB string, so three bytes are the longest form. For example 0xe9
// gives 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
void appendUtf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

constexpr const char* BUS_DEVICES = "/sys/bus/usb/devices";

// The kernel lists every USB device and interface in "/sys/bus/usb/devices" as a relative link to its folder.
bool linkOnBus(const std::string& sysfsPath, const std::string& name) {
  const std::string bus = rootPath(BUS_DEVICES);
  makeDirectoryPath(bus.c_str(), 0755);
  const std::string link = bus + "/" + name;
  // Replaced in one step: the folder is rewritten while the device is in use, and a reader must always find it.
  const std::string fresh = link + ".new";
  // A leftover from an interrupted call would make symlink fail with EEXIST.
  unlink(fresh.c_str());
  // The three steps up lead from /sys/bus/usb/devices to /sys, and sysfsPath starts below that
  // with "/devices/...". A relative target keeps the link valid under any root path.
  if (symlink(("../../.." + sysfsPath).c_str(), fresh.c_str()) != 0) return false;
  return rename(fresh.c_str(), link.c_str()) == 0;
}

// Removes the bus links of the device called name and of its interfaces ("name:C.I").
void unlinkFromBus(const std::string& name) {
  const std::string bus = rootPath(BUS_DEVICES);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(bus, ignored)) {
    const std::string entryName = entry.path().filename().string();
    // The colon is part of the comparison so that removing "1-1" takes "1-1:1.0" along but leaves
    // "1-1.3", a device behind that hub, alone.
    if (entryName == name || entryName.compare(0, name.size() + 1, name + ":") == 0) unlink(entry.path().c_str());
  }
}

bool writeAttribute(const std::string& directory, const char* name, const std::string& content) {
  const std::string path = directory + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // sysfs gives its attributes their modes whatever the process's file-mode mask, which the program narrows.
  const bool whole = fchmod(fd, 0644) == 0 &&
                     write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return whole;
}

// The port path's components: "1.3" gives {1, 3}.
std::vector<int> components(const std::string& devpath) {
  std::vector<int> numbers;
  std::stringstream stream(devpath);
  std::string part;
  while (std::getline(stream, part, '.')) numbers.push_back(atoi(part.c_str()));
  return numbers;
}

// The devpath of the hub a device hangs on: "1.7.2" gives "1.7", and "1" gives an empty string,
// which stands for the bus's root hub.
std::string parentOf(const std::string& devpath) {
  const size_t dot = devpath.rfind('.');
  return dot == std::string::npos ? std::string() : devpath.substr(0, dot);
}

// The speed in Mbit/s, as the "speed" attribute in sysfs gives it.
const char* speedText(SimUsbSpeed speed) {
  switch (speed) {
    case SimUsbSpeed::low:
      return "1.5";
    case SimUsbSpeed::full:
      return "12";
    case SimUsbSpeed::high:
      return "480";
    case SimUsbSpeed::super:
      return "5000";
  }
  return "unknown";
}

// How far the host's check of a configuration got: the bytes up to the first descriptor that is shorter than its
// header or runs past what was read. usbfs gives no more of a configuration than this.
size_t checkedLength(const Bytes& raw, size_t read) {
  // Starts behind the configuration's own header and hops from one length byte to the next. With
  // 32 bytes read, a 9-byte header, a 9-byte interface and a 7-byte endpoint lead to 25; a length
  // byte of 0 there ends the walk and 25 is returned.
  size_t at = raw.size() >= 9 ? raw[0] : 0;
  while (at < read) {
    if (read - at < 2) break;
    const size_t length = raw[at];
    if (length < 2 || length > read - at) break;
    at += length;
  }
  return std::min(at, read);
}

}  // namespace

// Without a setting the first ports get a default device each, at most three: two ports give
// "testdev@1" and "keyboard@2". A setting is split at its commas and empty pieces are dropped, so
// an empty setting means no devices at all.
std::vector<std::string> simStartDevices(const char* setting, int ports) {
  std::vector<std::string> devices;
  if (!setting) {
    const char* const kinds[] = {"testdev", "keyboard", "storage"};
    for (int port = 1; port <= ports && port <= 3; ++port)
      devices.push_back(std::string(kinds[port - 1]) + "@" + std::to_string(port));
    return devices;
  }
  const std::string text = setting;
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    if (comma > at) devices.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return devices;
}

// Maps a port number to the bus and hub path it is wired to on the given model. On Cedar, five
// ports share a hub: port 7 gives (7 - 1) / 5 + 1 = 2 and (7 - 1) % 5 + 1 = 2, so "2.2". On
// Juniper port 12 is on bus 3 at "1.6.2". The port's range is not tested here; placeOf does that
// for text from outside.
SimUsbPlace simUsbPlaceOfPort(const ModelInfo& model, int port) {
  SimUsbPlace place;
  place.bus = 1;
  auto below = [](int hub, int p) { return std::to_string(hub) + "." + std::to_string(p); };
  switch (model.model) {
    case Model::Birch:
    case Model::Elm:
    case Model::Hazel:
      place.devpath = below(1, port);
      break;
    case Model::Cedar:
      place.devpath = below((port - 1) / 5 + 1, (port - 1) % 5 + 1);
      break;
    case Model::Dogwood:
      place.devpath = port <= 6 ? below(1, port) : "1.7." + std::to_string(port - 6);
      break;
    case Model::Gorse:
      place.bus = port <= 1 ? 1 : 3;
      place.devpath = "1";
      break;
    case Model::Ilex:
      place.bus = port <= 4 ? 1 : 3;
      place.devpath = below(1, port <= 4 ? port : port - 4);
      break;
    case Model::Juniper:
      if (port <= 5) {
        place.devpath = below(1, port);
      } else {
        place.bus = 3;
        if (port <= 10)
          place.devpath = below(1, port - 5);
        else if (port <= 15)
          place.devpath = "1.6." + std::to_string(port - 10);
        else
          place.devpath = "1.7." + std::to_string(port - 15);
      }
      break;
    case Model::Kapok:
      place.bus = port <= 1 ? 1 : 2;
      place.devpath = port <= 1 ? "1" : below(1, port - 1);
      break;
    case Model::Rowan:
    case Model::Spruce:
      place.bus = 2;
      place.devpath = "1";
      break;
    case Model::Teak:
    case Model::Walnut:
      place.bus = port <= 1 ? 2 : 3;
      place.devpath = "1";
      break;
    default:
      place.devpath = std::to_string(port);
      break;
  }
  // The controller depends on the model and the bus alone, so every port of a bus has the same
  // one. placeOf relies on this when it borrows the controller of a wired port.
  const bool pci = (model.model == Model::Teak || model.model == Model::Walnut) && place.bus == 3;
  place.controller = pci ? "/devices/pci0000:00/0000:00:1c.0" : format("/devices/platform/usbhost.%d", place.bus);
  return place;
}

SimUsbHost::SimUsbHost(const ModelInfo& model) : model_(model) {}

SimUsbHost::~SimUsbHost() {
  {
    // The flag is set under the lock so that a thread which tests it under the same lock and then
    // waits cannot miss the notification. The lock is released before the joins, because a plug
    // still running in the waiter needs it.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_.store(true);
  }
  wake_.notify_all();
  endPlugWaiter();
  if (completer_.joinable()) completer_.join();
  // Only after both threads are joined, since they may still work with the open files until then.
  for (auto& entry : files_) {
    ::close(entry.first);
    if (entry.second->readEnd >= 0) ::close(entry.second->readEnd);
  }
  if (netlink_ >= 0) ::close(netlink_);
}

// An empty function takes the sink away again, and events then go to the netlink socket.
void SimUsbHost::setEventSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(lock_);
  sink_ = std::move(sink);
}

bool SimUsbHost::eventListenerBound() {
  FILE* table = fopen("/proc/net/netlink", "re");
  if (!table) return false;
  // The same port id that sendEvent binds, so that the simulation's own socket is not taken for a
  // listener.
  const unsigned own = static_cast<unsigned>(getpid()) | NETLINK_PORT_BIT;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, table)) {
    char socketAddress[32];
    int protocol = -1;
    unsigned port = 0, groups = 0;
    // The table's heading line does not parse as four fields and is skipped by this, as is any
    // line of another form.
    if (sscanf(line, "%31s %d %u %x", socketAddress, &protocol, &port, &groups) != 4) continue;
    // Port 0 is the kernel's own socket. Bit 0 of the groups is group 1, the one sendEvent sends
    // to; a socket in other groups alone would not get the events.
    found = protocol == NETLINK_KOBJECT_UEVENT && port != 0 && port != own && (groups & 1);
  }
  fclose(table);
  return found;
}

void SimUsbHost::plugWhenListened(const std::vector<std::string>& devices) {
  if (devices.empty() || waiter_.joinable()) return;
  // Events sent before anyone listens are lost, so the plugs wait in a thread that looks for a
  // listener every 50 ms. The list is copied into the thread because the caller's may be gone by
  // then. While waiter_ is joinable, a further call does nothing.
  waiter_ = std::thread([this, devices] {
    const auto stop = [this] { return stopping_.load() || waiterStop_.load(); };
    while (!stop() && !eventListenerBound()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const std::string& entry : devices) {
      if (stop()) return;
      // Split at the first '@', so that the place form works as well: "storage@@1-1.3" gives the
      // kind "storage" and the place "@1-1.3".
      const size_t at = entry.find('@');
      std::string result;
      if (at == std::string::npos || !plug(entry.substr(0, at), entry.substr(at + 1), &result))
        fprintf(stderr, "simulated USB host: %s not plugged: %s\n", entry.c_str(),
                at == std::string::npos ? "expected KIND@WHERE" : result.c_str());
    }
  });
}

void SimUsbHost::endPlugWaiter() {
  // Ends the wait for a listener and the plugs not yet begun; one that is running is finished
  // first. The caller must not hold lock_, which that plug takes, or the join would never return.
  waiterStop_.store(true);
  if (waiter_.joinable()) waiter_.join();
}

// Events may go out when a sink takes them or when the process has a network namespace of its own;
// otherwise they would reach the listeners of the host. Takes lock_ itself.
bool SimUsbHost::eventsPossible() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sink_ || !inHostNetworkNamespace();
}

bool SimUsbHost::placeOf(const std::string& where, SimUsbPlace* place, std::string* error) const {
  if (!where.empty() && where[0] == '@') {
    int bus = 0;
    char devpath[64] = {};
    // "@1-1.3" gives bus 1 and devpath "1.3". The width 63 leaves room for the closing NUL in
    // devpath.
    if (sscanf(where.c_str(), "@%d-%63[0-9.]", &bus, devpath) != 2 || bus < 1 || bus > 127) {
      *error = "a place is written @BUS-DEVPATH, e.g. @1-1.3";
      return false;
    }
    // An empty component counts as 0 through atoi, so "1..3" is refused here together with ports
    // above 15.
    for (int port : components(devpath)) {
      if (port < 1 || port > 15) {
        *error = "hub ports are numbered 1..15";
        return false;
      }
    }
    place->bus = bus;
    place->devpath = devpath;
    place->controller = format("/devices/platform/usbhost.%d", bus);
    // A bus that has wired ports takes their controller, which matters for bus 3 of Teak and
    // Walnut, whose controller is a PCI one. Other buses keep the plain numbered path.
    for (int port = 1; port <= HIGHEST_PORT; ++port) {
      const SimUsbPlace wired = simUsbPlaceOfPort(model_, port);
      if (wired.bus == bus) place->controller = wired.controller;
    }
    return true;
  }
  char* end = nullptr;
  const long port = strtol(where.c_str(), &end, 10);
  // *end refuses text behind the number, such as "3x", which strtol alone would read as 3.
  if (where.empty() || *end || port < 1 || port > HIGHEST_PORT) {
    *error = "a port is 1..20, or a place @BUS-DEVPATH";
    return false;
  }
  *place = simUsbPlaceOfPort(model_, static_cast<int>(port));
  return true;
}

std::shared_ptr<SimUsbHost::Attached> SimUsbHost::attachedAt(int bus, const std::string& devpath) const {
  for (const auto& device : devices_) {
    if (device->place.bus == bus && device->place.devpath == devpath) return device;
  }
  return nullptr;
}

bool SimUsbHost::parentExists(const SimUsbPlace& place) const {
  // An empty parent means a port of the root hub, which each bus has. Otherwise a plugged hub
  // decides first, by its own port count, and only then the hubs that the board's wiring implies.
  const std::string parent = parentOf(place.devpath);
  if (parent.empty()) return true;
  const auto hub = attachedAt(place.bus, parent);
  if (hub) return hub->isHub() && components(place.devpath).back() <= HUB_PORTS;
  // The board's own hubs: every hub on the way to a wired port.
  for (int port = 1; port <= HIGHEST_PORT; ++port) {
    // On Dogwood port 7 is wired to "1.7.1", so both "1" and "1.7" count as hubs of the board. The
    // dot in the comparison keeps "1.1" from matching "1.10".
    const SimUsbPlace wired = simUsbPlaceOfPort(model_, port);
    if (wired.bus == place.bus && wired.devpath.compare(0, parent.size() + 1, parent + ".") == 0) return true;
  }
  return false;
}

int SimUsbHost::nextDeviceNumber(int bus) {
  int& next = nextNumber_[bus];
  // A bus seen for the first time starts with 0 in the map. Number 1 is left out because the root
  // hub has it.
  if (next < 2) next = 2;
  for (int tries = 0; tries < HIGHEST_DEVICE_NUMBER; ++tries) {
    const int number = next;
    // Numbers go up and wrap from 127 to 2, so that a number just freed is not given to the next
    // device at once. The 127 tries pass over all 126 numbers, and -1 means that each of them is
    // taken.
    next = next >= HIGHEST_DEVICE_NUMBER ? 2 : next + 1;
    bool used = false;
    for (const auto& device : devices_) used = used || (device->place.bus == bus && device->number == number);
    if (!used) return number;
  }
  return -1;
}

// What the kernel does when a device appears: device descriptor, every configuration (keeping what the device
// sent, up to the total length it announced), the strings of the device in its first language, then the first
// configuration set.
bool SimUsbHost::enumerate(Attached& attached, std::string* error) {
  SimUsbDevice& device = *attached.device;
  uint8_t buffer[CONTROL_MAX];
  // Reads a descriptor (GET_DESCRIPTOR, request 6) into the shared buffer and returns the byte
  // count or a negative error. The value holds type and index: configuration 0 is (2 << 8) | 0 =
  // 0x200. Each call overwrites the last answer, so whatever is needed later must be copied out
  // first.
  auto get = [&](int type, int index, int language, int length) {
    SimSetup setup;
    setup.requestType = 0x80;
    setup.request = 6;
    setup.value = static_cast<uint16_t>((type << 8) | index);
    setup.index = static_cast<uint16_t>(language);
    setup.length = static_cast<uint16_t>(length);
    // Cleared so that a short answer is not followed by bytes of the one before.
    memset(buffer, 0, sizeof buffer);
    return device.control(setup, buffer);
  };
  if (get(1, 0, 0, 18) < 18 || buffer[1] != 1) {
    *error = "device descriptor read error";
    return false;
  }
  attached.descriptor.assign(buffer, buffer + 18);
  const int count = attached.descriptor[17];
  if (count < 1) {
    *error = "no configurations";
    return false;
  }
  for (int index = 0; index < count; ++index) {
    // Nine bytes are asked for, but four are enough at this point, as the total length stands in
    // bytes 2 and 3.
    if (get(2, index, 0, 9) < 4) {
      *error = format("configuration %d unreadable", index);
      return false;
    }
    const size_t claimed = static_cast<size_t>(le16(buffer + 2));
    // At least a whole header is read even if the device announces less than 9 bytes; the
    // announced length itself is kept in claimed, which readFile uses for the file's layout.
    const size_t length = std::max<size_t>(claimed, 9);
    const int got = get(2, index, 0, static_cast<int>(std::min(length, CONTROL_MAX)));
    if (got < 9 || buffer[1] != 2 || buffer[0] < 9 || buffer[0] > got) {
      *error = format("invalid descriptor for configuration %d", index);
      return false;
    }
    Attached::Configuration config;
    // raw has the announced length even when the device sent less or the request was capped at
    // CONTROL_MAX; the rest stays zero. checked marks how much of it is usable, and is never more
    // than what was received.
    config.raw.assign(length, 0);
    memcpy(config.raw.data(), buffer, static_cast<size_t>(got));
    config.claimed = claimed;
    config.checked = checkedLength(config.raw, static_cast<size_t>(got));
    attached.configurations.push_back(std::move(config));
  }

  auto text = [&](int index) -> std::string {
    if (index == 0 || attached.language == 0) return {};
    const int got = get(3, index, attached.language, 255);
    if (got < 2) return {};
    // Neither the received count nor the length byte is taken alone, and an odd last byte is
    // dropped. An 8-byte answer has a 2-byte header and six bytes of text, which are three UTF-16
    // units.
    const int length = std::min(got, static_cast<int>(buffer[0])) & ~1;
    std::string out;
    for (int at = 2; at + 1 < length; at += 2) appendUtf8(out, static_cast<unsigned>(le16(buffer + at)));
    return out;
  };
  // String descriptor 0 lists the languages, the first in bytes 2 and 3. While the language is 0,
  // text() returns empty strings, so this has to come before the three calls below.
  if (get(3, 0, 0, 255) >= 4 && buffer[0] >= 4) attached.language = static_cast<uint16_t>(le16(buffer + 2));
  attached.manufacturer = text(attached.descriptor[14]);
  attached.product = text(attached.descriptor[15]);
  attached.serial = text(attached.descriptor[16]);

  SimSetup set;
  set.request = 9;
  // SET_CONFIGURATION takes the value in byte 5 of the configuration's header, not its index;
  // active holds the index. A refusal does not fail the plug: the device just has no active
  // configuration.
  set.value = attached.configurations[0].raw[5];
  if (device.control(set, buffer) == 0) attached.active = 0;
  return true;
}

void SimUsbHost::writeSysfs(const Attached& a) {
  const std::string directory = rootPath("/sys" + a.sysfsPath);
  makeDirectoryPath(directory.c_str(), 0755);
  const uint8_t* d = a.descriptor.data();
  const Attached::Configuration* active = a.active >= 0 ? &a.configurations[static_cast<size_t>(a.active)] : nullptr;
  // The unit of bMaxPower is 2 mA, or 8 mA at SuperSpeed: a byte of 50 means 100 mA or 400 mA.
  const int powerUnit = a.device->speed() == SimUsbSpeed::super ? 8 : 2;
  Bytes descriptors = a.descriptor;
  // The checked part only, so that a reader meets the same bytes here as readFile copies.
  for (const auto& config : a.configurations)
    descriptors.insert(descriptors.end(), config.raw.begin(), config.raw.begin() + static_cast<long>(config.checked));

  // Numbers are padded and based as the kernel prints them, for programs that compare the text:
  // bytes 2 and 3 of 00 02 give the version " 2.00". Without an active configuration its four
  // attributes are an empty line.
  const std::vector<std::pair<const char*, std::string>> attributes = {
      {"idVendor", format("%04x\n", le16(d + 8))},
      {"idProduct", format("%04x\n", le16(d + 10))},
      {"bcdDevice", format("%04x\n", le16(d + 12))},
      {"bDeviceClass", format("%02x\n", d[4])},
      {"bDeviceSubClass", format("%02x\n", d[5])},
      {"bDeviceProtocol", format("%02x\n", d[6])},
      {"bMaxPacketSize0", format("%d\n", d[7])},
      {"bNumConfigurations", format("%d\n", d[17])},
      {"bConfigurationValue", active ? format("%u\n", active->raw[5]) : std::string("\n")},
      {"bNumInterfaces", active ? format("%2d\n", active->raw[4]) : std::string("\n")},
      {"bmAttributes", active ? format("%2x\n", active->raw[7]) : std::string("\n")},
      {"bMaxPower", active ? format("%dmA\n", active->raw[8] * powerUnit) : std::string("\n")},
      {"speed", format("%s\n", speedText(a.device->speed()))},
      {"busnum", format("%d\n", a.place.bus)},
      {"devnum", format("%d\n", a.number)},
      {"devpath", a.place.devpath + "\n"},
      {"version", format("%2x.%02x\n", d[3], d[2])},
      {"maxchild", format("%d\n", a.isHub() ? HUB_PORTS : 0)},
      {"dev", format("%d:%d\n", USB_DEVICE_MAJOR, a.minor)},
      {"authorized", "1\n"},
      {"removable", "removable\n"},
      {"quirks", "0x0\n"},
      {"urbnum", "0\n"},
  };
  for (const auto& attribute : attributes) writeAttribute(directory, attribute.first, attribute.second);
  if (!a.manufacturer.empty()) writeAttribute(directory, "manufacturer", a.manufacturer + "\n");
  if (!a.product.empty()) writeAttribute(directory, "product", a.product + "\n");
  if (!a.serial.empty()) writeAttribute(directory, "serial", a.serial + "\n");
  writeAttribute(directory, "descriptors", std::string(descriptors.begin(), descriptors.end()));
  std::string uevent;
  for (const std::string& key : deviceKeys(a, true)) uevent += key + "\n";
  writeAttribute(directory, "uevent", uevent);
  // Linked after the attributes are written, so that a reader who comes by way of the bus folder
  // finds them complete.
  linkOnBus(a.sysfsPath, a.name);

  // activeInterfaces() has to be empty when no configuration is active, because active is a null
  // pointer then and the loop reads through it.
  for (const Bytes& interface : a.activeInterfaces()) {
    const std::string name = format("%s:%d.%d", a.name.c_str(), active->raw[5], interface[2]);
    const std::string interfaceDirectory = directory + "/" + name;
    makeDirectoryPath(interfaceDirectory.c_str(), 0755);
    linkOnBus(a.sysfsPath + "/" + name, name);
    std::string keys;
    for (const std::string& key : interfaceKeys(a, interface)) keys += key + "\n";
    const std::vector<std::pair<const char*, std::string>> interfaceAttributes = {
        {"bInterfaceNumber", format("%02x\n", interface[2])},
        {"bAlternateSetting", format("%2d\n", interface[3])},
        {"bNumEndpoints", format("%02x\n", interface[4])},
        {"bInterfaceClass", format("%02x\n", interface[5])},
        {"bInterfaceSubClass", format("%02x\n", interface[6])},
        {"bInterfaceProtocol", format("%02x\n", interface[7])},
        {"uevent", keys},
    };
    for (const auto& attribute : interfaceAttributes)
      writeAttribute(interfaceDirectory, attribute.first, attribute.second);
  }
}

// The event keys of a device. With bound set they include DRIVER, as for the "bind" event and the
// uevent file; "add", "unbind" and "remove" go without it.
std::vector<std::string> SimUsbHost::deviceKeys(const Attached& a, bool bound) const {
  const uint8_t* d = a.descriptor.data();
  std::vector<std::string> keys = {
      format("MAJOR=%d", USB_DEVICE_MAJOR),
      format("MINOR=%d", a.minor),
      format("DEVNAME=bus/usb/%03d/%03d", a.place.bus, a.number),
      "DEVTYPE=usb_device",
  };
  if (bound) keys.push_back("DRIVER=usb");
  keys.push_back(format("PRODUCT=%x/%x/%x", le16(d + 8), le16(d + 10), le16(d + 12)));
  keys.push_back(format("TYPE=%d/%d/%d", d[4], d[5], d[6]));
  keys.push_back(format("BUSNUM=%03d", a.place.bus));
  keys.push_back(format("DEVNUM=%03d", a.number));
  return keys;
}

// i is the raw interface descriptor: byte 2 is its number, bytes 5 to 7 its class, subclass and
// protocol. An interface of 3/1/1 ends its MODALIAS with "ic03isc01ip01" and the number.
std::vector<std::string> SimUsbHost::interfaceKeys(const Attached& a, const Bytes& i) const {
  const uint8_t* d = a.descriptor.data();
  return {
      "DEVTYPE=usb_interface",
      format("PRODUCT=%x/%x/%x", le16(d + 8), le16(d + 10), le16(d + 12)),
      format("TYPE=%d/%d/%d", d[4], d[5], d[6]),
      format("INTERFACE=%d/%d/%d", i[5], i[6], i[7]),
      format("MODALIAS=usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X", le16(d + 8), le16(d + 10),
             le16(d + 12), d[4], d[5], d[6], i[5], i[6], i[7], i[2]),
  };
}

void SimUsbHost::sendEvent(const std::string& action, const std::string& devpath,
                           const std::vector<std::string>& keys) {
  // The kernel's layout: a heading "add@/devices/...", then KEY=value items, each part closed by a
  // NUL. The sequence number grows with each event, whether it is delivered or not.
  std::string message = action + "@" + devpath;
  message.push_back('\0');
  auto add = [&message](const std::string& item) {
    message += item;
    message.push_back('\0');
  };
  add("ACTION=" + action);
  add("DEVPATH=" + devpath);
  add("SUBSYSTEM=usb");
  for (const std::string& key : keys) add(key);
  add(format("SEQNUM=%llu", static_cast<unsigned long long>(sequence_++)));
  // The sink is called with lock_ held, so it must not call back into methods of the host that
  // take the lock.
  if (sink_) {
    sink_(message);
    return;
  }
  if (netlink_ < 0) {
    // unplug does not ask eventsPossible(), and a sink that was there for the plug may be gone by
    // now, so the namespace is tested once more before a socket is made.
    if (inHostNetworkNamespace()) return;
    netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    struct sockaddr_nl self = {};
    self.nl_family = AF_NETLINK;
    self.nl_pid = static_cast<uint32_t>(getpid()) | NETLINK_PORT_BIT;
    if (netlink_ >= 0 && bind(netlink_, reinterpret_cast<struct sockaddr*>(&self), sizeof self) != 0) {
      ::close(netlink_);
      // Back to -1, so that the next event tries to open the socket again.
      netlink_ = -1;
    }
    if (netlink_ < 0) {
      fprintf(stderr, "simulated USB host: no netlink socket for device events: %s\n", strerror(errno));
      return;
    }
  }
  struct sockaddr_nl listeners = {};
  listeners.nl_family = AF_NETLINK;
  // A bit mask, in which 1 stands for group 1, the group that eventListenerBound looks for.
  // ECONNREFUSED below only means that nobody listens at the moment and is not reported.
  listeners.nl_groups = 1;
  if (sendto(netlink_, message.data(), message.size(), 0, reinterpret_cast<struct sockaddr*>(&listeners),
             sizeof listeners) < 0 &&
      errno != ECONNREFUSED)
    fprintf(stderr, "simulated USB host: device event not sent: %s\n", strerror(errno));
}

bool SimUsbHost::plug(const std::string& kind, const std::string& where, std::string* result) {
  std::shared_ptr<SimUsbDevice> device = makeSimUsbDevice(kind);
  if (!device) {
    *result = "no such kind of device: " + kind + " (\"usb kinds\" lists them)";
    return false;
  }
  // Asked before lock_ is taken, since eventsPossible locks it too and a std::mutex cannot be
  // locked twice by one thread.
  if (!eventsPossible()) {
    *result = "refusing to send device events in the host's network namespace";
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto attached = std::make_shared<Attached>();
  if (!placeOf(where, &attached->place, result)) return false;
  if (attachedAt(attached->place.bus, attached->place.devpath)) {
    *result = "a device is plugged there already";
    return false;
  }
  if (!parentExists(attached->place)) {
    *result = "no hub at " + parentOf(attached->place.devpath) + " on bus " + std::to_string(attached->place.bus);
    return false;
  }
  // The lowest matching port is recorded, as several numbers can share a place: on Gorse each port
  // above 1 is bus 3, "1". It stays 0 for a place that is no wired port, for example behind a
  // plugged hub.
  for (int port = 1; port <= HIGHEST_PORT && attached->port == 0; ++port) {
    const SimUsbPlace wired = simUsbPlaceOfPort(model_, port);
    if (wired.bus == attached->place.bus && wired.devpath == attached->place.devpath) attached->port = port;
  }
  attached->device = device;
  // The device is asked before a number is taken or a folder written, so a failed enumeration
  // leaves no trace in the host's state.
  if (!enumerate(*attached, result)) {
    *result = "the host could not take the device: " + *result;
    return false;
  }
  attached->number = nextDeviceNumber(attached->place.bus);
  if (attached->number < 0) {
    *result = "no device number left on the bus";
    return false;
  }
  // Each bus has 128 minor numbers, and devices count from 1: device 2 on bus 1 has minor 1,
  // device 5 on bus 3 has 2 * 128 + 5 - 1 = 260. open() finds the device by this number.
  attached->minor = (attached->place.bus - 1) * 128 + attached->number - 1;
  const SimUsbPlace& place = attached->place;
  attached->name = std::to_string(place.bus) + "-" + place.devpath;
  attached->sysfsPath = place.controller + "/usb" + std::to_string(place.bus);
  std::string prefix;
  // One folder for each hub on the way: devpath "1.3" on bus 1 gives ".../usb1/1-1/1-1.3".
  for (int port : components(place.devpath)) {
    prefix += (prefix.empty() ? "" : ".") + std::to_string(port);
    attached->sysfsPath += "/" + std::to_string(place.bus) + "-" + prefix;
  }
  // Before the events, because a listener may read the folder as soon as it hears of the device.
  writeSysfs(*attached);
  devices_.push_back(attached);

  // The device comes before its interfaces, and "bind" last, so a listener knows the parent when
  // an interface appears.
  sendEvent("add", attached->sysfsPath, deviceKeys(*attached, false));
  for (const Bytes& interface : attached->activeInterfaces()) {
    const std::string path = attached->sysfsPath + format("/%s:%d.%d", attached->name.c_str(),
                                                          attached->configurations[0].raw[5], interface[2]);
    sendEvent("add", path, interfaceKeys(*attached, interface));
  }
  sendEvent("bind", attached->sysfsPath, deviceKeys(*attached, true));
  *result = format("bus %d device %d devpath %s port %d kind %s\n", place.bus, attached->number, place.devpath.c_str(),
                   attached->port, kind.c_str());
  return true;
}

void SimUsbHost::unplugLocked(const std::shared_ptr<Attached>& device) {
  // Set first, so that the files still open on the device are refused from now on. Each of them
  // holds a reference to the device, which therefore outlives its removal from devices_.
  device->connected = false;
  for (auto& entry : files_) {
    OpenFile& file = *entry.second;
    if (file.device != device) continue;
    endFileUrbs(file, -ESHUTDOWN, true);
    // Closing the read end makes poll report an error on the caller's descriptor, the sign that
    // the device is gone. The -1 keeps close() and the destructor from closing that number a
    // second time.
    if (file.readEnd >= 0) {
      ::close(file.readEnd);
      file.readEnd = -1;
    }
  }
  // The plug's order reversed: the interfaces are removed before the device they belong to.
  for (const Bytes& interface : device->activeInterfaces()) {
    const std::string path =
        device->sysfsPath + format("/%s:%d.%d", device->name.c_str(), device->configurations[0].raw[5], interface[2]);
    sendEvent("remove", path, interfaceKeys(*device, interface));
  }
  sendEvent("unbind", device->sysfsPath, deviceKeys(*device, false));
  sendEvent("remove", device->sysfsPath, deviceKeys(*device, false));
  std::error_code ignored;
  // Takes the whole subtree, including folders of devices behind a hub, which is why unplug()
  // removes those devices first.
  std::filesystem::remove_all(rootPath("/sys" + device->sysfsPath), ignored);
  unlinkFromBus(device->name);
  // The argument must be a copy and not an element of devices_, since std::remove moves elements
  // while it compares with it; unplug() passes copies for this reason.
  devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

bool SimUsbHost::unplug(const std::string& where, std::string* error) {
  std::lock_guard<std::mutex> guard(lock_);
  SimUsbPlace place;
  if (!placeOf(where, &place, error)) return false;
  const auto device = attachedAt(place.bus, place.devpath);
  if (!device) {
    *error = "no device plugged there";
    return false;
  }
  // What hangs behind a hub goes first, the deepest first.
  std::vector<std::shared_ptr<Attached>> behind;
  for (const auto& other : devices_) {
    // With the dot in the comparison, unplugging "1.1" takes "1.1.2" but not "1.10".
    if (other->place.bus == place.bus &&
        other->place.devpath.compare(0, place.devpath.size() + 1, place.devpath + ".") == 0)
      behind.push_back(other);
  }
  std::sort(behind.begin(), behind.end(), [](const auto& a, const auto& b) {
    return components(a->place.devpath).size() > components(b->place.devpath).size();
  });
  for (const auto& other : behind) unplugLocked(other);
  unplugLocked(device);
  return true;
}

std::string SimUsbHost::list() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string text;
  for (const auto& d : devices_) {
    text += format("bus %d device %d devpath %s port %d kind %s id %04x:%04x\n", d->place.bus, d->number,
                   d->place.devpath.c_str(), d->port, d->device->kind().c_str(), d->device->vendorId(),
                   d->device->productId());
  }
  return text;
}

std::shared_ptr<SimUsbDevice> SimUsbHost::deviceAt(const std::string& where) const {
  std::lock_guard<std::mutex> guard(lock_);
  SimUsbPlace place;
  std::string error;
  if (!placeOf(where, &place, &error)) return nullptr;
  const auto attached = attachedAt(place.bus, place.devpath);
  // The shared pointer keeps the device alive for the caller even if it is unplugged after the
  // lock is released.
  return attached ? attached->device : nullptr;
}

std::string SimUsbHost::sysfsPathOf(const std::string& where) const {
  std::lock_guard<std::mutex> guard(lock_);
  SimUsbPlace place;
  std::string error;
  if (!placeOf(where, &place, &error)) return {};
  const auto attached = attachedAt(place.bus, place.devpath);
  // The path starts below "/sys" and has no root path in front, as in the DEVPATH of the events.
  return attached ? attached->sysfsPath : std::string();
}

// The node decides which device opens, by its device number, as with the kernel.
int SimUsbHost::open(const char* path, int flags) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != USB_DEVICE_MAJOR) {
    errno = ENODEV;
    return -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  std::shared_ptr<Attached> device;
  for (const auto& d : devices_) {
    if (d->connected && d->minor == static_cast<int>(minor(st.st_rdev))) device = d;
  }
  if (!device) {
    errno = ENODEV;
    return -1;
  }
  // The descriptor handed out is the write end of a pipe of one page kept full: it turns writable only when the
  // pipe is drained (a completion waits) and reports an error once the read end is closed (the device is gone).
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  // Set to one page because Linux counts a pipe's room for poll in page buffers: with a single
  // buffer, the one byte written next is enough to make the pipe count as full.
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  const char fill = 0;
  if (write(ends[1], &fill, 1) != 1) {
    ::close(ends[0]);
    ::close(ends[1]);
    errno = EMFILE;
    return -1;
  }
  auto file = std::make_unique<OpenFile>();
  file->device = device;
  file->readEnd = ends[0];
  file->descriptor = ends[1];
  // The caller's descriptor is the key by which the other calls find the file again.
  files_[ends[1]] = std::move(file);
  startCompleter();
  (void)flags;
  return ends[1];
}

int SimUsbHost::close(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = files_.find(fd);
  if (found == files_.end()) {
    errno = EBADF;
    return -1;
  }
  // As usbfs does on release: the file's URBs are killed and never reaped.
  endFileUrbs(*found->second, -ENOENT, false);
  if (found->second->readEnd >= 0) ::close(found->second->readEnd);
  // Works for an unplugged device as well, as the file still holds it. The entry is erased before
  // the descriptor is closed, so that a number the system hands out again does not meet the old
  // entry.
  simUsbfsFileClosed(*found->second->device->device, fd);
  files_.erase(found);
  return ::close(fd);
}

ssize_t SimUsbHost::read(int fd, void* buffer, size_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = files_.find(fd);
  if (found == files_.end()) {
    errno = EBADF;
    return -1;
  }
  return readFile(*found->second, static_cast<uint8_t*>(buffer), size);
}

// As usbfs reads the file: the device descriptor, then each configuration over the length its header claims, of
// which only the part the host checked is copied; the rest of the caller's buffer is left as it was.
ssize_t SimUsbHost::readFile(OpenFile& file, uint8_t* buffer, size_t size) {
  const Attached& device = *file.device;
  if (!device.connected) {
    errno = ENODEV;
    return -1;
  }
  if (file.position < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  off_t at = file.position;
  // Positions 0 to 17 are the device descriptor. The configurations follow from 18, each as long
  // as its claimed length, whatever was received of it.
  if (at < 18) {
    const size_t n = std::min<size_t>(static_cast<size_t>(18 - at), size);
    memcpy(buffer, device.descriptor.data() + at, n);
    at += static_cast<off_t>(n);
    done += n;
  }
  off_t start = 18;
  for (const auto& config : device.configurations) {
    // A buffer that is full ends the loop here, also when it ended inside the device descriptor;
    // so at is never below start when the offset is computed.
    if (done == size) break;
    const off_t end = start + static_cast<off_t>(config.claimed);
    if (at < end) {
      const size_t offset = static_cast<size_t>(at - start);
      const size_t n = std::min<size_t>(config.claimed - offset, size - done);
      // With one configuration of claimed 32 and checked 25, a read of 64 bytes returns 18 + 32 =
      // 50, and bytes 43 to 49 of the buffer are not written.
      if (config.checked > offset)
        memcpy(buffer + done, config.raw.data() + offset, std::min(n, config.checked - offset));
      at += static_cast<off_t>(n);
      done += n;
    }
    start = end;
  }
  // The position also moves over the bytes that were not copied. Past the last configuration reads
  // return 0.
  file.position = at;
  return static_cast<ssize_t>(done);
}

off_t SimUsbHost::lseek(int fd, off_t offset, int whence) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = files_.find(fd);
  if (found == files_.end()) {
    errno = EBADF;
    return -1;
  }
  OpenFile& file = *found->second;
  // A position before the start is stored as it is and refused by the next read with EINVAL.
  // SEEK_END is not supported.
  if (whence == SEEK_SET)
    file.position = offset;
  else if (whence == SEEK_CUR)
    file.position += offset;
  else {
    errno = EINVAL;
    return -1;
  }
  return file.position;
}

int SimUsbHost::ioctl(int fd, unsigned long request, void* argument) {
  // A unique_lock, because the submit case releases it early. file may be removed by another
  // thread's close() once the lock is free, so it must not be used after that.
  std::unique_lock<std::mutex> guard(lock_);
  auto found = files_.find(fd);
  if (found == files_.end()) {
    errno = EBADF;
    return -1;
  }
  OpenFile& file = *found->second;
  // What finished before an unplug can still be reaped.
  if (request == USBDEVFS_REAPURBNDELAY) return reapUrb(file, argument);
  if (!file.device->connected) {
    errno = ENODEV;
    return -1;
  }
  int result;
  switch (request) {
    case USBDEVFS_CONTROL:
      result = controlRequest(file, argument);
      // A control request may have changed what an endpoint does (a halt set or cleared, data to give).
      wake_.notify_one();
      return result;
    case USBDEVFS_SUBMITURB:
      result = submitUrb(file, argument);
      // The bus's thread is woken once the lock is free: woken under it, it would only wait for the lock again.
      guard.unlock();
      // A failed submit has queued no URB, so there is nothing to wake the thread for.
      if (result == 0) wake_.notify_one();
      return result;
    case USBDEVFS_DISCARDURB:
      return discardUrb(file, argument);
    default:
      // The device management requests; the kernel's unknown ones fail there with ENOTTY. A cleared halt or a
      // new alternate setting may let a waiting URB go on.
      result = simUsbfsRequest(*file.device->device, fd, request, argument);
      wake_.notify_one();
      return result;
  }
}

int SimUsbHost::controlRequest(OpenFile& file, void* argument) {
  auto* transfer = static_cast<struct usbdevfs_ctrltransfer*>(argument);
  // The length limit is also the size of data below, so both copies stay within it.
  if (!transfer || transfer->wLength > CONTROL_MAX) {
    errno = EINVAL;
    return -1;
  }
  SimSetup setup;
  setup.requestType = transfer->bRequestType;
  setup.request = transfer->bRequest;
  setup.value = transfer->wValue;
  setup.index = transfer->wIndex;
  setup.length = transfer->wLength;
  uint8_t data[CONTROL_MAX] = {};
  // Bit 7 of the request type gives the direction: set, the device sends data to the host.
  // Outgoing data is copied before the call, incoming data after it.
  const bool in = setup.requestType & 0x80;
  if (!in && setup.length > 0) memcpy(data, transfer->data, setup.length);
  // Runs with lock_ held, as in enumerate(), so a device's control handler must not call methods
  // of the host that take the lock.
  const int result = file.device->device->control(setup, data);
  if (result < 0) {
    // Devices report failures as negative errno values: -EPIPE, a stalled request, becomes errno
    // EPIPE and a return of -1.
    errno = -result;
    return -1;
  }
  // Only as many bytes as the device gave are copied; the rest of the caller's buffer is
  // untouched.
  if (in && result > 0) memcpy(transfer->data, data, static_cast<size_t>(result));
  return result;
}

// The command keeps a reference to the host, which must therefore exist for as long as the command
// can be called.
void addUsbCommands(SimControl& control, SimUsbHost& host) {
  control.addCommand("usb", "usb plug KIND PORT|@BUS-DEVPATH | usb unplug PORT|@BUS-DEVPATH | usb list | usb kinds | "
                     "usb timing instant|highspeed|superspeed [BYTES_PER_SECOND]",
                     [&host](const std::vector<std::string>& w, std::string* error) -> std::string {
                       if (w.size() == 4 && w[1] == "plug") {
                         std::string result;
                         // plug() uses one string for both outcomes, the line about the new device
                         // or the reason of the failure, so its return value decides where the
                         // text goes.
                         if (host.plug(w[2], w[3], &result)) return result;
                         *error = result;
                         return {};
                       }
                       if (w.size() == 3 && w[1] == "unplug") {
                         // unplug() writes its reason into error itself; the answer is empty in
                         // both cases.
                         host.unplug(w[2], error);
                         return {};
                       }
                       if (w.size() == 2 && w[1] == "list") return host.list();
                       if ((w.size() == 3 || w.size() == 4) && w[1] == "timing" &&
                           (w[2] == "instant" || w[2] == "highspeed" || w[2] == "superspeed")) {
                         const bool super = w[2] == "superspeed";
                         // A given rate replaces the default. atof turns a word that is no number
                         // into 0, which the lower limit then refuses. "instant" passes the
                         // high-speed default along.
                         const double rate =
                             w.size() == 4 ? atof(w[3].c_str()) : super ? SIM_USB_SUPER_BULK_RATE : SIM_USB_BULK_RATE;
                         if (rate < 1000) {
                           *error = "a bulk rate is given in bytes per second, at least 1000";
                           return {};
                         }
                         host.setTiming(w[2] == "instant" ? SimUsbTiming::instant
                                        : super           ? SimUsbTiming::superSpeed
                                                          : SimUsbTiming::highSpeed,
                                        rate);
                         return {};
                       }
                       if (w.size() == 2 && w[1] == "kinds") {
                         std::string text;
                         for (const SimUsbKind& kind : simUsbKinds())
                           text += std::string(kind.name) + "  " + kind.summary + "\n";
                         return text;
                       }
                       *error = "usb plug KIND PORT|@BUS-DEVPATH, usb unplug PORT|@BUS-DEVPATH, usb list, usb kinds or usb timing";
                       return {};
                     });
}
