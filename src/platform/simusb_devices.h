// The simulated USB devices: each carries the descriptor bytes a real device of its kind sends and answers the
// requests of its control endpoint as such a device does. The catalogue names every kind that the simulated USB
// host can plug in, malformed devices included.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/simusb_ioctl.h"

enum class SimUsbSpeed { low, full, high, super };

// A control request as it went over the bus.
struct SimSetup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};

// One isochronous packet of a transfer: the length asked for, and what the device did with it.
struct SimIsoPacket {
  uint32_t length = 0;
  uint32_t actual = 0;
  int status = 0;
};

// A transfer on a data endpoint as it goes over the bus. For an OUT endpoint data holds length bytes to take; for
// an IN endpoint the device writes up to length bytes. Isochronous transfers carry their packets, laid out one
// after another in data by their asked lengths.
struct SimTransfer {
  uint8_t endpoint = 0;  // bit 7 set: IN
  int type = 0;          // 0 isochronous, 1 interrupt, 3 bulk (the usbfs values)
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t actual = 0;
  int status = 0;  // 0, or a negative errno: -EPIPE for a stalled endpoint
  std::vector<SimIsoPacket> packets;
};

class SimUsbDevice {
 public:
  using Bytes = std::vector<uint8_t>;

  SimUsbDevice(std::string kind, SimUsbSpeed speed, Bytes device, std::vector<Bytes> configurations);
  virtual ~SimUsbDevice() = default;
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  const std::string& kind() const { return kind_; }
  SimUsbSpeed speed() const { return speed_; }
  const Bytes& deviceDescriptor() const { return device_; }
  int vendorId() const { return device_[8] | (device_[9] << 8); }
  int productId() const { return device_[10] | (device_[11] << 8); }

  // A string in the device's language (0x0409), as its descriptor; raw bytes for a malformed one.
  void setString(int index, const std::u16string& text);
  void setRawString(int index, Bytes descriptor);
  // Descriptors of the device's class asked for with a standard request to an interface (HID reports).
  void setInterfaceDescriptor(int type, Bytes descriptor);

  // One control transfer on endpoint 0: the bytes the device sent or took (at most setup.length), or a negative
  // errno: -EPIPE for a request the device stalls. Called by the host, one at a time.
  int control(const SimSetup& setup, uint8_t* data);
  // Every control request the device saw, oldest first.
  std::vector<SimSetup> requests() const;
  // The configuration value the host set, 0 while unconfigured.
  int configuration() const;
  // What the device sends for each configuration.
  const std::vector<Bytes>& configurations() const { return configurations_; }
  // A reset on the bus: the device forgets its configuration and alternate setting, as after it was plugged.
  void busReset();
  // What the host's usbfs keeps of the device.
  SimUsbfsState& usbfs() { return usbfs_; }

  // One transfer on a data endpoint: true when the device took or gave it (status and actual filled in), false
  // while the device has nothing to give (an IN endpoint answering NAK); the host asks again later. A halted
  // endpoint answers every transfer with a stall.
  bool transfer(SimTransfer& t);
  // Halt state of an endpoint, as SET_FEATURE and CLEAR_FEATURE (ENDPOINT_HALT) leave it.
  bool halted(uint8_t endpoint) const;

 protected:
  // Class and vendor requests; the default stalls.
  virtual int classOrVendorRequest(const SimSetup& setup, uint8_t* data);
  // The data endpoints' behaviour, under the device lock; the default takes all OUT data and has nothing to give
  // on IN endpoints.
  virtual bool endpointTransfer(SimTransfer& t);
  static int reply(const Bytes& bytes, const SimSetup& setup, uint8_t* data);

 private:
  int standardRequest(const SimSetup& setup, uint8_t* data);

  const std::string kind_;
  const SimUsbSpeed speed_;
  const Bytes device_;
  // What the device sends for each configuration, which may be less than the descriptor's total length says.
  const std::vector<Bytes> configurations_;
  std::map<int, Bytes> strings_;
  std::map<int, Bytes> interfaceDescriptors_;
  mutable std::mutex lock_;
  std::vector<SimSetup> requests_;
  int configuration_ = 0;
  int alternate_ = 0;
  std::vector<uint8_t> halted_;
  SimUsbfsState usbfs_;
};

struct SimUsbKind {
  const char* name;
  const char* summary;
  std::unique_ptr<SimUsbDevice> (*make)();
};

// Every kind of device, in one table.
const std::vector<SimUsbKind>& simUsbKinds();
// A new device of the kind; null for an unknown kind.
std::unique_ptr<SimUsbDevice> makeSimUsbDevice(const std::string& kind);

// Descriptor builders, little-endian as on the bus.
namespace simdesc {
using Bytes = std::vector<uint8_t>;
Bytes device(uint16_t bcdUsb, uint8_t deviceClass, uint8_t subclass, uint8_t protocol, uint8_t maxPacket0,
             uint16_t vendor, uint16_t product, uint16_t release, uint8_t manufacturer, uint8_t productName,
             uint8_t serial, uint8_t configurations);
Bytes interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t interfaceClass, uint8_t subclass,
                uint8_t protocol, uint8_t name = 0);
// attributes: 0 control, 1 isochronous, 2 bulk, 3 interrupt (plus synchronisation bits).
Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval);
// A configuration: its 9-byte header with wTotalLength and bNumInterfaces filled in, then the parts in order.
Bytes configuration(uint8_t value, uint8_t name, uint8_t attributes, uint8_t maxPower2mA,
                    const std::vector<Bytes>& parts);
Bytes string(const std::u16string& text);
}  // namespace simdesc
