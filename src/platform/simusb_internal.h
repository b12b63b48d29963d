// The simulated USB host's own records, shared by its files: a plugged device as the host knows it, an opened
// device file and the URBs in flight on it.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <map>

#include "platform/simusb.h"

namespace simusb {

using Bytes = std::vector<uint8_t>;

// The descriptors of a configuration, one after another, as far as their lengths hold.
inline std::vector<Bytes> descriptorsOf(const Bytes& raw, size_t length) {
  std::vector<Bytes> found;
  for (size_t at = 0; at + 2 <= length;) {
    const size_t size = raw[at];
    if (size < 2 || at + size > length) break;
    found.emplace_back(raw.begin() + static_cast<long>(at), raw.begin() + static_cast<long>(at + size));
    at += size;
  }
  return found;
}

}  // namespace simusb

struct SimUsbHost::Attached {
  using Bytes = simusb::Bytes;

  std::shared_ptr<SimUsbDevice> device;
  SimUsbPlace place;
  int port = 0;  // physical port, 0 when plugged by place and no port is wired there
  int number = 0;
  int minor = 0;
  std::string name;       // "1-1.3"
  std::string sysfsPath;  // "/devices/platform/usbhost.1/usb1/1-1/1-1.3"
  Bytes descriptor;
  struct Configuration {
    Bytes raw;           // as large as its total length says, what the device did not send left zero
    size_t claimed = 0;  // its total length
    size_t checked = 0;  // what usbfs gives of it
  };
  std::vector<Configuration> configurations;
  uint16_t language = 0;
  std::string manufacturer, product, serial;
  int active = -1;  // index of the configuration set
  bool connected = true;

  int deviceClass() const { return descriptor[4]; }
  bool isHub() const { return deviceClass() == 9; }
  std::vector<Bytes> activeInterfaces() const {
    std::vector<Bytes> interfaces;
    if (active < 0) return interfaces;
    const Configuration& config = configurations[static_cast<size_t>(active)];
    for (const Bytes& d : simusb::descriptorsOf(config.raw, config.checked)) {
      if (d[1] == 4 && d.size() >= 9 && d[3] == 0) interfaces.push_back(d);
    }
    return interfaces;
  }
};

// An endpoint of the device's current configuration and alternate settings.
struct SimUsbHost::EndpointInfo {
  uint8_t address = 0;
  int type = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt (the descriptor's attribute bits)
  int maxPacket = 0;
  int interval = 0;
  int interface = 0;
};

// A submitted URB. The device does its part when the URB reaches the head of its endpoint's queue; the URB
// finishes when its time on the bus has passed.
struct SimUsbHost::UrbJob {
  usbdevfs_urb* urb = nullptr;
  EndpointInfo endpoint;
  size_t bytes = 0;  // what usbfs accounts for the URB
  Clock::time_point submitted;
  bool started = false;
  bool waited = false;  // the device had nothing to give when the URB first came up
  Clock::time_point due;
  SimTransfer transfer;
};

struct SimUsbHost::OpenFile {
  std::shared_ptr<Attached> device;
  int descriptor = -1;  // the pipe's write end, handed out as the file
  int readEnd = -1;
  off_t position = 0;
  // URBs in flight, by endpoint address, each queue in submission order.
  std::map<uint8_t, std::deque<UrbJob>> endpoints;
  // When each endpoint's last URB left the bus.
  std::map<uint8_t, Clock::time_point> busyUntil;
  // What each bulk endpoint's device buffer holds (IN) or has free (OUT) at the time given.
  struct Flow {
    double bytes = 0;
    Clock::time_point at;
  };
  std::map<uint8_t, Flow> flows;
  // Finished URBs waiting to be reaped, oldest first.
  std::deque<usbdevfs_urb*> completed;
  bool signalled = false;  // the pipe is drained: the descriptor reads writable
};
