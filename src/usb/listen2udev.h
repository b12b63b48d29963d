// The task "Listen2Udev": reads the kernel's device events (NETLINK_KOBJECT_UEVENT) for the rest of the run and
// gives each USB device that arrives a record of the USB port table, describing it from sysfs, from its usbfs
// descriptor file and from the USB name list; a device that leaves gives its record up.
#pragma once

#include "base/task.h"

class Listen2Udev : public Task {
 public:
  Listen2Udev();
  ~Listen2Udev() override;

  // Until the stop message: events off the netlink socket (bound to the process id, group 1) to handleUevent.
  // Without the socket the task ends at once.
  void run() override;

  // One event message of length bytes: 1 when handled or filtered out, 0 when it is no add or remove event of a
  // USB device, or adding failed.
  int handleUevent(const char* buffer, int length);

 private:
  int addDevice();
  int removeDevice();

  // What an event says of its device.
  struct Event {
    bool add = false;
    int major = 0;
    int minor = 0;
    int bus = 0;
    int device = 0;
    int vendor = 0;
    int product = 0;
    int deviceClass = 0;
    int subclass = 0;
    bool usbDevice = false;
    bool hasDevpath = false;
    char sysfsPath[128] = {};
  };

  char buffer_[4096];
  int socket_ = -1;
  Event event_;
};
