// The usbfs requests of the simulated USB host that manage a device rather than carry its transfers: claiming and
// releasing interfaces, alternate settings, configurations, endpoint halts and resets, with the argument
// structures and errno values of the kernel's usbfs. Also the board's own port reset request, which this board's
// kernel knows. Each device keeps what usbfs keeps of it (the claims of its open files, the alternate setting of
// each interface), the requests it was given, and the failures a test asked of it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

class SimControl;
class SimUsbDevice;
class SimUsbHost;

// The board's port reset request, issued on a usbfs descriptor without an argument.
constexpr unsigned long SIM_BOARD_RESET_REQUEST = 0x5520;

class SimUsbfsState {
 public:
  // One request as usbfs served it, for tests: "claim 0 -> 0", "setconfiguration 7 -> EINVAL".
  std::vector<std::string> log() const;
  // The next `times` requests of that name fail with errno `error` without reaching the device; times -1: all of
  // them, 0: none any more. Names: claim, release, setinterface, setconfiguration, reset, resetep, clearhalt,
  // boardreset. False for an unknown name.
  bool failRequest(const std::string& name, int times, int error);
  int resets() const;
  // The alternate setting the host set on an interface, 0 when none was set.
  int alternateOf(int interface) const;

 private:
  friend int simUsbfsRequest(SimUsbDevice& device, int file, unsigned long request, void* argument);
  friend void simUsbfsFileClosed(SimUsbDevice& device, int file);

  struct Failure {
    int times = 0;
    int error = 0;
  };

  mutable std::mutex lock_;
  std::map<int, int> claims_;     // interface number -> the file that holds it
  std::map<int, int> alternate_;  // interface number -> its alternate setting, when not 0
  std::map<std::string, Failure> failures_;
  std::vector<std::string> log_;
  int resets_ = 0;
};

// A request on an open file of the device (the file's descriptor names it): the request's result, or -1 with
// errno set; ENOTTY for a request that is not one of these.
int simUsbfsRequest(SimUsbDevice& device, int file, unsigned long request, void* argument);
// usbfs gives up the claims of a file when it is closed.
void simUsbfsFileClosed(SimUsbDevice& device, int file);

// "usbfs fail WHERE REQUEST TIMES [ERRNO]", "usbfs log WHERE", "usbfs claims WHERE".
void addUsbfsCommands(SimControl& control, SimUsbHost& host);
