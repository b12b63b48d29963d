// A test bed for USB device access: a root directory with a model's identity and a small USB name list, the
// simulated USB host installed behind the usbfs seam, its device events collected instead of sent, and the port
// table sized for the model. Everything goes back when the bed goes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "params/features.h"
#include "platform/simusb.h"
#include "support/testutil.h"

class Listen2Udev;

// What a reader of the port table sees of a record, copied under the table lock.
struct RecordView {
  bool present = false;
  int physicalPort = 0;
  int hubLevel = 0;
  int speed = 0;
  int bus = 0;
  int device = 0;
  std::string manufacturer, product, serial;
};

// A few lines in the format of usb.ids: a comment, vendors with products, a class section after them.
extern const char* const TEST_USB_IDS;

class UsbBed {
 public:
  // collectEvents false: the host sends its events on netlink (inside a namespace of the test's own).
  explicit UsbBed(Model model = Model::Cedar, int physicalPorts = 10, bool collectEvents = true);
  ~UsbBed();
  UsbBed(const UsbBed&) = delete;
  UsbBed& operator=(const UsbBed&) = delete;

  SimUsbHost& host() { return *host_; }
  const std::string& root() const { return root_.path(); }
  std::string file(const std::string& name) const { return root_.file(name); }

  // Plugs or unplugs and returns the events it caused (empty on failure, with the reason in *error).
  std::vector<std::string> plug(const std::string& kind, const std::string& where, std::string* error = nullptr);
  std::vector<std::string> unplug(const std::string& where);
  // Every event given to a listener's handler; the handler's results in order.
  static std::vector<int> deliver(Listen2Udev& listener, const std::vector<std::string>& events);

  // Index of the present record for the bus and device number, -1 when none.
  static int recordOf(int bus, int device);
  static int presentCount();
  static RecordView view(int index);

 private:
  std::vector<std::string> takeEvents();

  TempDir root_;
  std::string savedRoot_;
  std::unique_ptr<SimUsbHost> host_;
  std::mutex lock_;
  std::vector<std::string> events_;
};

// A key of an event message ("DEVNUM"), or empty.
std::string eventKey(const std::string& message, const std::string& key);
// The event's header, "add@/devices/...".
std::string eventHeader(const std::string& message);

// Polls until the condition holds or the seconds pass.
bool pollUntil(const std::function<bool()>& condition, double seconds = 5.0);
