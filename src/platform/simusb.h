// The simulated USB host behind the usbfs seam. It plugs simulated devices into the model's USB tree as the
// kernel would: it reads their descriptors and strings, gives each a bus address (bus number, device number,
// character device 189:minor), writes its sysfs directory under the root with the kernel's attribute files and
// formats, and sends the kernel's device events on NETLINK_KOBJECT_UEVENT in the process's network namespace.
// Opened device files behave as usbfs's: read and lseek over the device descriptor and the configurations as the
// host read them, USBDEVFS_CONTROL to the device, and a real descriptor that epoll can watch, which reports an
// error once the device is unplugged.
//
// Transfers (USBDEVFS_SUBMITURB) run asynchronously on the host's own thread, as a host controller runs them:
// the URBs of one endpoint one after another, each taking the time the timing model gives it, an IN URB waiting
// while its device has nothing to give. A finished URB waits on its file to be reaped (REAPURBNDELAY) and makes
// the file's descriptor writable. DISCARDURB ends a URB with status -ENOENT, an unplug ends every URB of the
// device with -ESHUTDOWN; once those are reaped the file answers ENODEV.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/simusb_devices.h"
#include "usb/usbfs.h"

struct ModelInfo;
class SimControl;

// A place in the USB tree: the bus, the port path below its root hub ("1.3") and the sysfs path of the bus's
// host controller.
struct SimUsbPlace {
  int bus = 0;
  std::string devpath;
  std::string controller;  // e.g. "/devices/platform/usbhost.1"
};

// Where physical port `port` of the model sits in the USB tree: the board's wiring of sockets, internal hubs and
// controllers.
SimUsbPlace simUsbPlaceOfPort(const ModelInfo& model, int port);

// The devices in the ports from the start ("KIND@WHERE" each): those the setting names ("KIND@WHERE" separated by
// commas), or without a setting a few, one in each of the first ports of a device with that many.
std::vector<std::string> simStartDevices(const char* setting, int ports);

// How long the simulated bus takes for a transfer: no time at all, or as a USB 2.0 high-speed bus: interrupt
// transfers once per polling interval, isochronous packets once per interval, and bulk endpoints whose device
// makes or takes data at the given rate through a buffer of 128 KiB, moved over the bus at up to 13 packets of 512
// bytes per microframe. A device at 40 MB/s thus keeps its rate while its host leaves short gaps between URBs, and
// never goes faster on average. The SuperSpeed timing gives the devices on the ports the model labels "USB 3.0"
// a 5 Gbit/s bus (500 MB/s of bulk after the line coding) and a device rate of its own, and leaves the other
// ports as the high-speed timing has them.
enum class SimUsbTiming { instant, highSpeed, superSpeed };
constexpr double SIM_USB_BULK_RATE = 40e6;         // bytes per second of a high-speed bulk endpoint
constexpr double SIM_USB_SUPER_BULK_RATE = 400e6;  // and of a bulk endpoint on a SuperSpeed port
// What usbfs lets all URBs in flight hold together (its default usbfs_memory_mb of 16).
constexpr size_t SIM_USBFS_MEMORY = 16u << 20;

class SimUsbHost : public UsbfsBackend {
 public:
  explicit SimUsbHost(const ModelInfo& model);
  ~SimUsbHost() override;
  SimUsbHost(const SimUsbHost&) = delete;
  SimUsbHost& operator=(const SimUsbHost&) = delete;

  int open(const char* path, int flags) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buffer, size_t size) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int ioctl(int fd, unsigned long request, void* argument) override;

  // Plugs a new device of the kind in at `where`: a physical port number ("2") or a place "@BUS-DEVPATH"
  // ("@1-1.3", behind a plugged hub or a hub of the board). The result describes the device
  // ("bus 1 device 5 devpath 1.3 port 2 kind keyboard"); false with the reason in *result.
  bool plug(const std::string& kind, const std::string& where, std::string* result);
  // Unplugs the device at `where` and, for a hub, everything behind it first.
  bool unplug(const std::string& where, std::string* error);
  // One line per plugged device.
  std::string list() const;

  // The rate is the high-speed devices' for highSpeed, the SuperSpeed ports' devices' for superSpeed.
  void setTiming(SimUsbTiming timing, double bulkBytesPerSecond = SIM_USB_BULK_RATE);
  SimUsbTiming timing() const;
  // URBs submitted and not yet reaped, over every open file.
  int urbsInFlight() const;
  // What the timing has charged the URBs started so far, over every open file: their time on the bus, waits for
  // the device's data included, the host's gaps between them not.
  std::chrono::steady_clock::duration busTime() const;

  // Devices that sit in their ports from the start: they come up once a program in the namespace listens for
  // device events, as the appliance's ports get their power only after its USB server started. Each entry is
  // "KIND@WHERE" ("keyboard@2").
  void plugWhenListened(const std::vector<std::string>& devices);
  // Ends the wait for a listener (if still waiting) and joins the thread that plugs those devices: a program that
  // keeps this host for its whole life calls it before it returns from main.
  void endPlugWaiter();
  // True when a socket other than the host's own is bound to the device event group in this namespace.
  static bool eventListenerBound();

  // Events go to the sink instead of the netlink socket (for tests that run outside a namespace of their own).
  void setEventSink(std::function<void(const std::string&)> sink);
  // No events are sent in the host's own network namespace: its device manager would take them for the kernel's.
  bool eventsPossible() const;

  // The device at a place, for tests: its control requests and state. Null when none is plugged there.
  std::shared_ptr<SimUsbDevice> deviceAt(const std::string& where) const;
  // The sysfs device path ("/devices/...") of the device at a place; empty when none.
  std::string sysfsPathOf(const std::string& where) const;

 private:
  struct Attached;
  struct OpenFile;
  struct UrbJob;
  struct EndpointInfo;
  using Clock = std::chrono::steady_clock;

  bool placeOf(const std::string& where, SimUsbPlace* place, std::string* error) const;
  std::shared_ptr<Attached> attachedAt(int bus, const std::string& devpath) const;
  bool parentExists(const SimUsbPlace& place) const;
  int nextDeviceNumber(int bus);
  bool enumerate(Attached& device, std::string* error);
  void writeSysfs(const Attached& device);
  void unplugLocked(const std::shared_ptr<Attached>& device);
  void sendEvent(const std::string& action, const std::string& devpath, const std::vector<std::string>& keys);
  std::vector<std::string> deviceKeys(const Attached& device, bool bound) const;
  std::vector<std::string> interfaceKeys(const Attached& device, const std::vector<uint8_t>& interface) const;
  ssize_t readFile(OpenFile& file, uint8_t* buffer, size_t size);
  int controlRequest(OpenFile& file, void* argument);

  // The URB path (simusb_urb.cpp), all under lock_.
  // submitUrb leaves waking the bus's thread to its caller, after the lock.
  int submitUrb(OpenFile& file, void* argument);
  int reapUrb(OpenFile& file, void* argument);
  int discardUrb(OpenFile& file, void* argument);
  bool findEndpoint(const Attached& device, uint8_t address, EndpointInfo* out) const;
  // How long the URB takes on the bus from start; a bulk URB also moves its endpoint's buffer level.
  Clock::duration transferTime(OpenFile& file, const EndpointInfo& endpoint, const UrbJob& job,
                               Clock::time_point start) const;
  bool startJob(OpenFile& file, UrbJob& job, Clock::time_point now);
  void finishJob(OpenFile& file, UrbJob& job, int status);
  void signalCompletion(OpenFile& file);
  // Ends every URB of a file: with a status (unplug), or silently (the file is closed).
  void endFileUrbs(OpenFile& file, int status, bool complete);
  void startCompleter();
  void completerLoop();

  const ModelInfo& model_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Attached>> devices_;
  std::map<int, std::unique_ptr<OpenFile>> files_;  // by the descriptor handed out
  std::map<int, int> nextNumber_;                   // per bus
  std::function<void(const std::string&)> sink_;
  int netlink_ = -1;
  uint64_t sequence_ = 1000;
  std::thread waiter_;
  std::atomic<bool> waiterStop_{false};
  std::atomic<bool> stopping_{false};
  std::thread completer_;
  std::condition_variable wake_;
  SimUsbTiming timing_ = SimUsbTiming::highSpeed;
  double bulkRate_ = SIM_USB_BULK_RATE;
  double superRate_ = SIM_USB_SUPER_BULK_RATE;
  size_t memoryInFlight_ = 0;
  Clock::duration busTime_ = Clock::duration::zero();
};

// "usb plug KIND WHERE", "usb unplug WHERE", "usb list", "usb kinds", "usb timing instant|highspeed|superspeed [RATE]".
void addUsbCommands(SimControl& control, SimUsbHost& host);
