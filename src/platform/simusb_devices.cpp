/*
 * Builds USB descriptors byte by byte and gives a simulated device its answers to control requests
 * and endpoint transfers. A maker function puts a configuration together from descriptor parts,
 * constructs a device around it and adds its strings; a table maps kind names to these makers. At
 * run time control() sends a request to the standard handler or to the overridable class and
 * vendor handler, and transfer() passes data to the overridable endpoint handler unless the
 * endpoint is halted. Both hold the device's lock over the handler, so configuration, halts and a
 * subclass's buffers change under one lock. Malformed kinds are made by handing over wrong bytes
 * or by altering a well-formed configuration afterwards.
 */
#include "platform/simusb_devices.h"

#include <errno.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

namespace simdesc {

namespace {
// USB descriptors carry 16-bit fields low byte first, whatever the byte order of the machine:
// 0x0525 becomes 25 05.
void put16(Bytes& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value & 0xff));
  bytes.push_back(static_cast<uint8_t>(value >> 8));
}
}  // namespace

// The fixed length 18 in the first byte holds because the fields below add up to it: 2 + 2 + 4 + 6
// + 4. A string index of 0 for manufacturer, product or serial tells the host that there is no
// such string.
Bytes device(uint16_t bcdUsb, uint8_t deviceClass, uint8_t subclass, uint8_t protocol, uint8_t maxPacket0,
             uint16_t vendor, uint16_t product, uint16_t release, uint8_t manufacturer, uint8_t productName,
             uint8_t serial, uint8_t configurations) {
  Bytes bytes = {18, 1};
  put16(bytes, bcdUsb);
  bytes.insert(bytes.end(), {deviceClass, subclass, protocol, maxPacket0});
  put16(bytes, vendor);
  put16(bytes, product);
  put16(bytes, release);
  bytes.insert(bytes.end(), {manufacturer, productName, serial, configurations});
  return bytes;
}

// The endpoint count is taken as given and not checked against the endpoint descriptors that
// follow in the configuration, so the caller keeps the two in step.
Bytes interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t interfaceClass, uint8_t subclass,
                uint8_t protocol, uint8_t name) {
  return {9, 4, number, alternate, endpoints, interfaceClass, subclass, protocol, name};
}

// Bit 7 of the address is the direction: 0x81 is endpoint 1 IN and 0x01 is endpoint 1 OUT, two
// separate endpoints.
Bytes endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
  Bytes bytes = {7, 5, address, attributes};
  put16(bytes, maxPacket);
  bytes.push_back(interval);
  return bytes;
}

// Joins the parts in the given order, which matters: an endpoint belongs to the interface
// descriptor before it. The header's total length and interface count are worked out from the
// parts. The test device has five interface and eight endpoint descriptors, so its total is 9 + 45
// + 56 = 110 bytes. Power is in units of 2 mA, so 50 stands for 100 mA.
Bytes configuration(uint8_t value, uint8_t name, uint8_t attributes, uint8_t maxPower2mA,
                    const std::vector<Bytes>& parts) {
  Bytes body;
  // A set, because alternate settings repeat their interface's number and must count once: numbers
  // 0, 1, 2, 3, 3 give four interfaces.
  std::set<uint8_t> interfaces;
  for (const Bytes& part : parts) {
    // Looks at the first descriptor of a part only, so a whole configuration passed as one part
    // adds no interfaces to the count. The size check keeps part[2] in bounds.
    if (part.size() >= 3 && part[1] == 4) interfaces.insert(part[2]);
    body.insert(body.end(), part.begin(), part.end());
  }
  Bytes bytes = {9, 2};
  // The field has 16 bits, so header and parts together must stay within 65535 bytes.
  put16(bytes, static_cast<uint16_t>(9 + body.size()));
  bytes.insert(bytes.end(), {static_cast<uint8_t>(interfaces.size()), value, name, attributes, maxPower2mA});
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// The length byte counts itself, the type byte and two bytes per UTF-16 unit: "test" gives 10. The
// text may have at most 126 units, since 127 would need a length of 256.
Bytes string(const std::u16string& text) {
  Bytes bytes = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t c : text) put16(bytes, static_cast<uint16_t>(c));
  return bytes;
}

}  // namespace simdesc

using simdesc::Bytes;

SimUsbDevice::SimUsbDevice(std::string kind, SimUsbSpeed speed, Bytes device, std::vector<Bytes> configurations)
    : kind_(std::move(kind)), speed_(speed), device_(std::move(device)), configurations_(std::move(configurations)) {
  // Language list: US English.
  strings_[0] = {4, 3, 0x09, 0x04};
}

// Like the other setters this takes no lock, so strings are set while the device is being built,
// before another thread can send it requests. Setting an index again replaces its string.
void SimUsbDevice::setString(int index, const std::u16string& text) { strings_[index] = simdesc::string(text); }

// Stores the bytes as they are, header included, so the length byte may disagree with what
// follows.
void SimUsbDevice::setRawString(int index, Bytes descriptor) { strings_[index] = std::move(descriptor); }

// The type is the one the host asks for in the high byte of the request's value, such as 0x22 in
// the keyboard. One descriptor is kept per type, for the device as a whole.
void SimUsbDevice::setInterfaceDescriptor(int type, Bytes descriptor) {
  interfaceDescriptors_[type] = std::move(descriptor);
}

// Cuts the answer to the length the host asked for and returns the number of bytes copied: an
// 18-byte descriptor asked for with length 8 gives 8, with length 255 gives 18. The data buffer
// must have room for the smaller of the two.
int SimUsbDevice::reply(const Bytes& bytes, const SimSetup& setup, uint8_t* data) {
  const size_t n = std::min<size_t>(bytes.size(), setup.length);
  if (n > 0) memcpy(data, bytes.data(), n);
  return static_cast<int>(n);
}

// Returns the number of bytes moved, or a negative errno. The lock is held while the handlers run
// and is not recursive, so a handler must use the fields directly and not call a locking method
// such as configuration() or halted().
int SimUsbDevice::control(const SimSetup& setup, uint8_t* data) {
  std::lock_guard<std::mutex> guard(lock_);
  // Logged before it is handled, so refused requests show up in requests() too.
  requests_.push_back(setup);
  // Bits 5 and 6 of the request type are 0 for a standard request, 0x20 for class and 0x40 for
  // vendor.
  if ((setup.requestType & 0x60) != 0) return classOrVendorRequest(setup, data);
  return standardRequest(setup, data);
}

// Hands out a copy, so the caller can walk through it while more requests arrive.
std::vector<SimSetup> SimUsbDevice::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

int SimUsbDevice::configuration() const {
  std::lock_guard<std::mutex> guard(lock_);
  return configuration_;
}

// Takes the device back to its unconfigured state with no endpoint halted. The request log and the
// data a subclass has buffered stay.
void SimUsbDevice::busReset() {
  std::lock_guard<std::mutex> guard(lock_);
  configuration_ = 0;
  alternate_ = 0;
  halted_.clear();
}

// A device without class or vendor requests refuses them with -EPIPE, the errno Linux uses for a
// stalled endpoint.
int SimUsbDevice::classOrVendorRequest(const SimSetup&, uint8_t*) { return -EPIPE; }

// Returns true when the transfer is finished, with its outcome in status and actual, and false
// when the device can't serve it yet. False is no error: the same transfer can be offered again
// later.
bool SimUsbDevice::transfer(SimTransfer& t) {
  std::lock_guard<std::mutex> guard(lock_);
  // Cleared on each attempt, since handlers set only what differs; the isochronous source adds its
  // packets up from this zero.
  t.actual = 0;
  t.status = 0;
  // The address is compared with its direction bit, so a halt of 0x81 leaves 0x01 working. A
  // halted endpoint finishes the transfer at once with an error rather than letting it wait, and
  // each isochronous packet gets the same status.
  if (std::find(halted_.begin(), halted_.end(), t.endpoint) != halted_.end()) {
    t.status = -EPIPE;
    for (SimIsoPacket& p : t.packets) {
      p.actual = 0;
      p.status = -EPIPE;
    }
    return true;
  }
  return endpointTransfer(t);
}

bool SimUsbDevice::halted(uint8_t endpoint) const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::find(halted_.begin(), halted_.end(), endpoint) != halted_.end();
}

// The behaviour of a device that does nothing with its data: an IN transfer stays waiting, as
// there is never anything to send, and an OUT transfer is taken whole and dropped. An override is
// called with the lock held and with actual and status already at 0.
bool SimUsbDevice::endpointTransfer(SimTransfer& t) {
  if (t.endpoint & 0x80) return false;
  t.actual = t.length;
  for (SimIsoPacket& p : t.packets) p.actual = p.length;
  return true;
}

// Returns the bytes placed in data, 0 for a request without data, or -EPIPE for a refusal. For
// descriptors the value holds type and index: 0x0302 asks for type 3, a string, with index 2.
int SimUsbDevice::standardRequest(const SimSetup& setup, uint8_t* data) {
  enum {
    GET_STATUS = 0,
    CLEAR_FEATURE = 1,
    SET_FEATURE = 3,
    GET_DESCRIPTOR = 6,
    GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9,
    GET_INTERFACE = 10,
    SET_INTERFACE = 11
  };
  const int type = setup.value >> 8;
  const int index = setup.value & 0xff;
  const bool in = setup.requestType & 0x80;
  switch (setup.request) {
    case GET_DESCRIPTOR:
      if (!in) return -EPIPE;
      // A request addressed to an interface (0x81) is looked up among the interface descriptors
      // alone, so the device, configuration and string branches below don't see it.
      if ((setup.requestType & 0x1f) == 1) {
        auto found = interfaceDescriptors_.find(type);
        return found == interfaceDescriptors_.end() ? -EPIPE : reply(found->second, setup, data);
      }
      if (type == 1) return reply(device_, setup, data);
      if (type == 2) {
        // The index counts configurations from 0 and is not the configuration's own value: index 0
        // of the two-configuration gadget returns the one with value 1.
        if (index >= static_cast<int>(configurations_.size())) return -EPIPE;
        return reply(configurations_[static_cast<size_t>(index)], setup, data);
      }
      if (type == 3) {
        // Index 0 is the language list the constructor stored. The language in setup.index is
        // ignored, so a string reads the same in each language.
        auto found = strings_.find(index);
        return found == strings_.end() ? -EPIPE : reply(found->second, setup, data);
      }
      return -EPIPE;
    case GET_STATUS:
      return in ? reply({0, 0}, setup, data) : -EPIPE;
    case GET_CONFIGURATION:
      return in ? reply({static_cast<uint8_t>(configuration_)}, setup, data) : -EPIPE;
    case GET_INTERFACE:
      return in ? reply({static_cast<uint8_t>(alternate_)}, setup, data) : -EPIPE;
    case SET_CONFIGURATION:
      for (const Bytes& config : configurations_) {
        // Byte 5 of a configuration descriptor is its value. A request for 0 puts the device back
        // to unconfigured and matches on the first round; otherwise a configuration must carry the
        // value, so a device with values 1 and 2 refuses 3. The size check guards against a
        // descriptor too short to have that byte.
        if (setup.value == 0 || (config.size() > 5 && config[5] == setup.value)) {
          configuration_ = setup.value;
          return 0;
        }
      }
      return -EPIPE;
    case SET_INTERFACE:
      alternate_ = setup.value;
      return 0;
    case CLEAR_FEATURE:
    case SET_FEATURE: {
      // ENDPOINT_HALT (feature 0) to an endpoint; the other features have no effect on a simulated device.
      if ((setup.requestType & 0x1f) != 2 || setup.value != 0) return 0;
      // For a request to an endpoint the low byte of the index is its address, direction bit
      // included.
      const uint8_t endpoint = static_cast<uint8_t>(setup.index);
      // Both requests remove the endpoint first, which is the whole work of CLEAR_FEATURE and
      // keeps SET_FEATURE from listing an endpoint twice.
      halted_.erase(std::remove(halted_.begin(), halted_.end(), endpoint), halted_.end());
      if (setup.request == SET_FEATURE) halted_.push_back(endpoint);
      return 0;
    }
    default:
      return -EPIPE;
  }
}

namespace {

using simdesc::configuration;
using simdesc::endpoint;
using simdesc::interface;

// The low two bits of an endpoint's attributes give the transfer type, 1 being isochronous; the 4
// in 0x05 marks it as asynchronous.
constexpr uint8_t BULK = 2, INTERRUPT = 3, ISOCHRONOUS_ASYNC = 0x05;
// Bit 7 is set in each configuration by the standard; bit 6 says that the device has its own
// power.
constexpr uint8_t SELF_POWERED = 0xC0, BUS_POWERED = 0x80;

// The vendor test device: bulk loopback, bulk source and sink, interrupt IN and OUT, isochronous IN and OUT in
// alternate setting 1, and vendor requests 0x5b (write a buffer), 0x5c (read it back) and 1 (read a status word).
class TestDevice : public SimUsbDevice {
 public:
  using SimUsbDevice::SimUsbDevice;

 protected:
  // Serves vendor requests (0x40) alone and refuses class requests. The direction bit must fit the
  // request too: 0x5b sent as an IN request gets -EPIPE.
  int classOrVendorRequest(const SimSetup& setup, uint8_t* data) override {
    if ((setup.requestType & 0x60) != 0x40) return -EPIPE;
    const bool in = setup.requestType & 0x80;
    if (setup.request == 0x5b && !in) {
      // Each write replaces the whole buffer, so a write of length 0 empties it and a later 0x5c
      // returns no bytes.
      buffer_.assign(data, data + setup.length);
      return setup.length;
    }
    if (setup.request == 0x5c && in) return reply(buffer_, setup, data);
    // The fourth byte is the low byte of the buffer's size, so after a write of 300 bytes it is
    // 300 - 256 = 44.
    if (setup.request == 0x01 && in)
      return reply({0x50, 0x56, 0x5a, static_cast<uint8_t>(buffer_.size() & 0xff)}, setup, data);
    return -EPIPE;
  }

  // 0x01/0x81 loop back what was written, as much as is there (an IN transfer waits while nothing is); 0x02
  // takes everything; 0x82 sends full transfers of the pattern i % 63 of each transfer; 0x03/0x83 pass reports
  // of up to 64 bytes; 0x04 takes every packet and 0x84 fills each packet, up to 1024 bytes, with a running
  // frame number plus the byte's position.
  bool endpointTransfer(SimTransfer& t) override {
    switch (t.endpoint) {
      case 0x01:
        // The transfer waits until reads have made room: with 1,000,000 bytes held, another 65,536
        // would pass the 1,048,576 allowed. An empty buffer takes a transfer of whatever size,
        // because one larger than the capacity would otherwise wait for ever.
        if (!loop_.empty() && loop_.size() + t.length > LOOP_CAPACITY) return false;
        loop_.insert(loop_.end(), t.data, t.data + t.length);
        t.actual = t.length;
        return true;
      case 0x81: {
        // A transfer of length 0 needs no data and finishes at once, even with nothing buffered.
        if (loop_.empty() && t.length > 0) return false;
        // Write boundaries are not kept. After one write of 700 bytes, a read of 512 gets 512 and
        // the next gets the remaining 188.
        t.actual = std::min(t.length, loop_.size());
        std::copy(loop_.begin(), loop_.begin() + static_cast<long>(t.actual), t.data);
        loop_.erase(loop_.begin(), loop_.begin() + static_cast<long>(t.actual));
        return true;
      }
      case 0x02:
        t.actual = t.length;
        return true;
      case 0x82: {
        // The bytes 0, 1, ..., 62 over and over, copied a period at a time: the instant timing's rates are the
        // server's, not this loop's.
        static const auto period = [] {
          std::array<uint8_t, 63> bytes{};
          for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
          return bytes;
        }();
        // The last copy is cut to what is left: a transfer of 512 bytes takes eight whole periods,
        // 504 bytes, and then 0 to 7. The next transfer starts at 0 again, so a reader can check
        // each one by itself.
        for (size_t at = 0; at < t.length; at += period.size())
          memcpy(t.data + at, period.data(), std::min(period.size(), t.length - at));
        t.actual = t.length;
        return true;
      }
      case 0x03:
        // One OUT transfer makes one report. Bytes beyond 64 are dropped, yet the transfer counts
        // as fully taken.
        reports_.emplace_back(t.data, t.data + std::min<size_t>(t.length, REPORT_SIZE));
        t.actual = t.length;
        return true;
      case 0x83: {
        if (reports_.empty()) return false;
        // A reference into the queue, valid until pop_front(), so the copy has to come first. The
        // whole report goes even if the reader asked for less: reading 8 bytes of a 64-byte report
        // loses the other 56.
        const Bytes& report = reports_.front();
        t.actual = std::min(t.length, report.size());
        std::copy(report.begin(), report.begin() + static_cast<long>(t.actual), t.data);
        reports_.pop_front();
        return true;
      }
      case 0x04:
        for (SimIsoPacket& p : t.packets) p.actual = p.length;
        t.actual = t.length;
        return true;
      case 0x84: {
        size_t at = 0;
        for (SimIsoPacket& p : t.packets) {
          // The packet may be larger than what the device sends, so actual can stay below length,
          // and a short packet is no error.
          p.actual = std::min<uint32_t>(p.length, ISO_PACKET_MAX);
          for (uint32_t i = 0; i < p.actual; ++i) t.data[at + i] = static_cast<uint8_t>(frame_ + i);
          ++frame_;
          // Moves on by the requested length, not by the bytes sent, because each packet has its
          // own fixed slot in the buffer. Two packets of 3072 bytes have their data at offsets 0
          // and 3072 with 1024 bytes each, and the transfer's actual is 2048.
          at += p.length;
          t.actual += p.actual;
        }
        return true;
      }
      default:
        return SimUsbDevice::endpointTransfer(t);
    }
  }

 private:
  static constexpr size_t LOOP_CAPACITY = 1 << 20;
  static constexpr size_t REPORT_SIZE = 64;
  static constexpr uint32_t ISO_PACKET_MAX = 1024;
  // This and the queues below have no lock of their own: the handlers that use them are entered
  // through control() and transfer(), which hold the device's lock.
  Bytes buffer_;
  std::deque<uint8_t> loop_;
  std::deque<Bytes> reports_;
  // Counts packets across transfers and wraps from 255 to 0. A packet with frame number 5 starts
  // 5, 6, 7.
  uint8_t frame_ = 0;
};

std::unique_ptr<SimUsbDevice> testDevice() {
  // Interface 3 has no endpoints in alternate setting 0; its isochronous pair belongs to setting
  // 1. The last argument of each interface and the second of the configuration are indexes of the
  // strings set below, and both settings of interface 3 share string 7. An interrupt interval of 4
  // at high speed means 2^3 = 8 microframes, or 1 ms.
  Bytes config = configuration(
      1, 8, BUS_POWERED, 50,
      {interface(0, 0, 2, 0xff, 0, 0, 4), endpoint(0x01, BULK, 512, 0), endpoint(0x81, BULK, 512, 0),
       interface(1, 0, 2, 0xff, 0, 0, 5), endpoint(0x02, BULK, 512, 0), endpoint(0x82, BULK, 512, 0),
       interface(2, 0, 2, 0xff, 0, 0, 6), endpoint(0x83, INTERRUPT, 64, 4), endpoint(0x03, INTERRUPT, 64, 4),
       interface(3, 0, 0, 0xff, 0, 0, 7), interface(3, 1, 2, 0xff, 0, 0, 7), endpoint(0x84, ISOCHRONOUS_ASYNC, 1024, 1),
       endpoint(0x04, ISOCHRONOUS_ASYNC, 1024, 1)});
  auto device = std::make_unique<TestDevice>(
      "testdev", SimUsbSpeed::high, simdesc::device(0x0200, 0xff, 0, 0, 64, 0x0525, 0xa4a0, 0x0412, 1, 2, 3, 1),
      std::vector<Bytes>{config});
  device->setString(1, u"Simulated USB");
  device->setString(2, u"Vendor test device");
  device->setString(3, u"SIM0001");
  device->setString(4, u"bulk loopback");
  device->setString(5, u"bulk source and sink");
  device->setString(6, u"interrupt");
  device->setString(7, u"isochronous \u2192 streams");
  device->setString(8, u"test");
  // The Microsoft OS string: "MSFT100" and the vendor code.
  device->setRawString(0xEE, {0x12, 3, 'M', 0, 'S', 0, 'F', 0, 'T', 0, '1', 0, '0', 0, '0', 0, 0x01, 0});
  return device;
}

// A boot keyboard at low speed without a manufacturer string, whose product name has a character beyond Latin-1.
std::unique_ptr<SimUsbDevice> keyboard() {
  const Bytes report = {0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
                        0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
                        0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
                        0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0};
  // Takes the report descriptor's length from the array itself, so the two can't drift apart when
  // the report changes. It has to sit between the interface and its endpoint.
  const Bytes hid = {9, 0x21, 0x10, 0x01, 0, 1, 0x22, static_cast<uint8_t>(report.size()), 0};
  Bytes config =
      configuration(1, 0, BUS_POWERED, 45, {interface(0, 0, 1, 3, 1, 1), hid, endpoint(0x81, INTERRUPT, 8, 10)});
  auto device = std::make_unique<SimUsbDevice>("keyboard", SimUsbSpeed::low,
                                               simdesc::device(0x0110, 0, 0, 0, 8, 0x046d, 0xc31c, 0x6400, 0, 1, 0, 1),
                                               std::vector<Bytes>{config});
  device->setString(1, u"USB Keyboard \u20ac");
  // Stored under the type that the HID descriptor above announces, 0x22; a host fetches it with a
  // GET_DESCRIPTOR addressed to the interface.
  device->setInterfaceDescriptor(0x22, report);
  return device;
}

// A high-speed hub with four ports.
std::unique_ptr<SimUsbDevice> hub() {
  // At high speed the interval is an exponent: 12 means 2^11 = 2048 microframes, or 256 ms. The
  // hub is a plain SimUsbDevice, so it refuses class requests with -EPIPE, and its status endpoint
  // leaves IN transfers waiting.
  Bytes config = configuration(1, 0, SELF_POWERED, 50, {interface(0, 0, 1, 9, 0, 0), endpoint(0x81, INTERRUPT, 1, 12)});
  auto device = std::make_unique<SimUsbDevice>("hub", SimUsbSpeed::high,
                                               simdesc::device(0x0200, 9, 0, 1, 64, 0x05e3, 0x0608, 0x6077, 0, 1, 0, 1),
                                               std::vector<Bytes>{config});
  device->setString(1, u"USB2.0 Hub");
  return device;
}

// An Ethernet gadget with two configurations: CDC Ethernet first, RNDIS second.
std::unique_ptr<SimUsbDevice> twoConfigurations() {
  const Bytes header = {5, 0x24, 0x00, 0x10, 0x01};
  const Bytes unionDescriptor = {5, 0x24, 0x06, 0, 1};
  // The 6 is the index of the string set below, where a CDC Ethernet function keeps its station
  // address as hex digits.
  const Bytes ethernet = {13, 0x24, 0x0f, 6, 0, 0, 0, 0, 0xea, 0x05, 0, 0, 0};
  const Bytes callManagement = {5, 0x24, 0x01, 0, 1};
  const Bytes acm = {4, 0x24, 0x02, 0};
  // The data interface has its bulk pair in alternate setting 1 only, so a host must select that
  // setting before data can flow. Its two settings count as one interface, which makes two in all.
  Bytes ecm =
      configuration(1, 4, SELF_POWERED, 1,
                    {interface(0, 0, 1, 2, 6, 0, 0), header, unionDescriptor, ethernet,
                     endpoint(0x83, INTERRUPT, 16, 9), interface(1, 0, 0, 10, 0, 0, 0), interface(1, 1, 2, 10, 0, 0, 0),
                     endpoint(0x81, BULK, 512, 0), endpoint(0x02, BULK, 512, 0)});
  // Here the bulk pair is in alternate setting 0. The endpoint addresses can be the same as in the
  // first configuration because only one configuration is active at a time.
  Bytes rndis = configuration(
      2, 5, SELF_POWERED, 1,
      {interface(0, 0, 1, 2, 2, 0xff, 0), header, callManagement, acm, unionDescriptor, endpoint(0x83, INTERRUPT, 8, 9),
       interface(1, 0, 2, 10, 0, 0, 0), endpoint(0x81, BULK, 512, 0), endpoint(0x02, BULK, 512, 0)});
  auto device = std::make_unique<SimUsbDevice>("twoconfig", SimUsbSpeed::high,
                                               simdesc::device(0x0200, 2, 0, 0, 64, 0x0525, 0xa4a2, 0x0510, 1, 2, 3, 2),
                                               std::vector<Bytes>{ecm, rndis});
  device->setString(1, u"Simulated USB");
  device->setString(2, u"Ethernet gadget");
  device->setString(3, u"SIM0002");
  device->setString(4, u"CDC Ethernet");
  device->setString(5, u"RNDIS");
  device->setString(6, u"02005e0f0001");
  return device;
}

// A video camera: video control and video streaming with an isochronous alternate setting.
std::unique_ptr<SimUsbDevice> camera() {
  // Groups the two interfaces starting at number 0 into one function. The device class 0xef with
  // subclass 2 and protocol 1 below tells the host to expect such a descriptor.
  const Bytes association = {8, 0x0b, 0, 2, 14, 3, 0, 2};
  const Bytes controlHeader = {13, 0x24, 0x01, 0x00, 0x01, 0x1e, 0x00, 0x80, 0x8d, 0x5b, 0x00, 1, 1};
  const Bytes inputHeader = {14, 0x24, 0x01, 1, 0x4d, 0x00, 0x81, 0, 0, 0, 0, 0, 1, 0};
  // The packet size 0x1400 holds two numbers: 1024 bytes in the low 11 bits, and 2 further
  // transactions in bits 11 and 12, so up to 3 x 1024 = 3072 bytes per microframe. Setting 0 of
  // the streaming interface has no endpoint and thus takes no bandwidth.
  Bytes config = configuration(1, 0, BUS_POWERED, 250,
                               {association, interface(0, 0, 1, 14, 1, 0, 2), controlHeader,
                                endpoint(0x87, INTERRUPT, 16, 8), interface(1, 0, 0, 14, 2, 0, 0), inputHeader,
                                interface(1, 1, 1, 14, 2, 0, 0), endpoint(0x81, ISOCHRONOUS_ASYNC, 0x1400, 1)});
  auto device = std::make_unique<SimUsbDevice>(
      "camera", SimUsbSpeed::high, simdesc::device(0x0200, 0xef, 2, 1, 64, 0x046d, 0x0825, 0x0012, 0, 2, 3, 1),
      std::vector<Bytes>{config});
  device->setString(2, u"Webcam");
  device->setString(3, u"SIM0003");
  return device;
}

// A SuperSpeed storage stick: bulk-only mass storage with endpoint companion descriptors.
std::unique_ptr<SimUsbDevice> storage() {
  // Each SuperSpeed endpoint descriptor must be followed directly by a companion, hence its place
  // after both endpoints. The 15 allows bursts of up to 16 packets.
  const Bytes companion = {6, 0x30, 15, 0, 0, 0};
  // A SuperSpeed configuration counts power in units of 8 mA, so 112 stands for 896 mA.
  Bytes config = configuration(1, 0, BUS_POWERED, 112,
                               {interface(0, 0, 2, 8, 6, 0x50), endpoint(0x81, BULK, 1024, 0), companion,
                                endpoint(0x02, BULK, 1024, 0), companion});
  // From USB 3.0 on the packet size of endpoint 0 is given as an exponent: 9 means 2^9 = 512
  // bytes.
  auto device = std::make_unique<SimUsbDevice>("storage", SimUsbSpeed::super,
                                               simdesc::device(0x0320, 0, 0, 0, 9, 0x0781, 0x5583, 0x0100, 1, 2, 3, 1),
                                               std::vector<Bytes>{config});
  device->setString(1, u"Simulated USB");
  device->setString(2, u"Storage");
  device->setString(3, u"4C530001230101118471");
  return device;
}

// A full-speed vendor device with one interface and a bulk pair and no strings: what the system knows of it comes
// from the name list. Used for the vendor and product ids that the system treats specially.
std::unique_ptr<SimUsbDevice> plainDevice(const char* kind, uint16_t bcdUsb, uint16_t vendor, uint16_t product,
                                          int configurations) {
  std::vector<Bytes> configs;
  // Values start at 1, since selecting configuration 0 means unconfigured.
  for (int c = 1; c <= configurations; ++c) {
    configs.push_back(
        configuration(static_cast<uint8_t>(c), 0, BUS_POWERED, 50,
                      {interface(0, 0, 2, 0xff, 0, 0), endpoint(0x81, BULK, 64, 0), endpoint(0x02, BULK, 64, 0)}));
  }
  return std::make_unique<SimUsbDevice>(
      kind, SimUsbSpeed::full,
      simdesc::device(bcdUsb, 0, 0, 0, 64, vendor, product, 0x0100, 0, 0, 0, static_cast<uint8_t>(configurations)),
      configs);
}

template <uint16_t VENDOR, uint16_t PRODUCT, uint16_t BCD_USB = 0x0200, int CONFIGURATIONS = 1>
std::unique_ptr<SimUsbDevice> special() {
  char kind[16];
  // Four digits each with leading zeros, as in the table's names: 0x04b4 and 0x1235 give
  // "04b4:1235", nine characters and the terminator. The ids are template parameters so that each
  // instance is a function without arguments, as the table's makers are.
  snprintf(kind, sizeof kind, "%04x:%04x", VENDOR, PRODUCT);
  return plainDevice(kind, BCD_USB, VENDOR, PRODUCT, CONFIGURATIONS);
}

// 33 configurations, one more than the system takes.
std::unique_ptr<SimUsbDevice> manyConfigurations() {
  // The device descriptor below announces 33 as well, so each index from 0 to 32 can be read; the
  // number alone is out of bounds.
  std::vector<Bytes> configs;
  for (int c = 1; c <= 33; ++c)
    configs.push_back(configuration(static_cast<uint8_t>(c), 0, BUS_POWERED, 50, {interface(0, 0, 0, 0xff, 0, 0)}));
  return std::make_unique<SimUsbDevice>("bad-33configs", SimUsbSpeed::full,
                                        simdesc::device(0x0110, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0100, 0, 0, 0, 33),
                                        configs);
}

// A descriptor of length 0 between the interface and its endpoints.
std::unique_ptr<SimUsbDevice> zeroLength() {
  // The bad descriptor's four bytes are counted in the total length of 36. A parser that steps
  // ahead by the length byte would stay on it for ever.
  Bytes config = configuration(
      1, 0, BUS_POWERED, 50,
      {interface(0, 0, 2, 0xff, 0, 0), Bytes{0, 5, 0x81, 2}, endpoint(0x81, BULK, 64, 0), endpoint(0x02, BULK, 64, 0)});
  return std::make_unique<SimUsbDevice>("bad-blength0", SimUsbSpeed::full,
                                        simdesc::device(0x0110, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0101, 0, 0, 0, 1),
                                        std::vector<Bytes>{config});
}

// The configuration's total length counts two endpoints; the device sends the second one only in part.
std::unique_ptr<SimUsbDevice> truncatedConfiguration() {
  Bytes config =
      configuration(1, 0, BUS_POWERED, 50,
                    {interface(0, 0, 2, 0xff, 0, 0), endpoint(0x81, BULK, 64, 0), endpoint(0x02, BULK, 64, 0)});
  // Cut after the header was built, so the total still says 32 while 28 bytes are sent, with 3 of
  // the second endpoint's 7.
  config.resize(config.size() - 4);
  return std::make_unique<SimUsbDevice>("bad-truncated", SimUsbSpeed::full,
                                        simdesc::device(0x0110, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0102, 0, 0, 0, 1),
                                        std::vector<Bytes>{config});
}

// An interface descriptor of 5 bytes, below an interface descriptor's 9.
std::unique_ptr<SimUsbDevice> shortInterface() {
  // The short descriptor still has type 4 and a number, so the header counts one interface.
  Bytes config = configuration(1, 0, BUS_POWERED, 50, {Bytes{5, 4, 0, 0, 1}, endpoint(0x81, BULK, 64, 0)});
  return std::make_unique<SimUsbDevice>("bad-shortinterface", SimUsbSpeed::full,
                                        simdesc::device(0x0110, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0103, 0, 0, 0, 1),
                                        std::vector<Bytes>{config});
}

// One configuration announced, a second configuration descriptor hidden inside the first one's total length.
std::unique_ptr<SimUsbDevice> hiddenConfiguration() {
  Bytes inner = configuration(2, 0, BUS_POWERED, 50, {interface(0, 0, 0, 0xff, 0, 0)});
  // The inner configuration's 18 bytes count in the outer total of 36, but its interface doesn't
  // count in the outer header. Asking for configuration index 1 is refused, so a host meets the
  // inner one only while parsing the first.
  Bytes config = configuration(1, 0, BUS_POWERED, 50, {interface(0, 0, 0, 0xff, 0, 0), inner});
  return std::make_unique<SimUsbDevice>("bad-nestedconfig", SimUsbSpeed::full,
                                        simdesc::device(0x0110, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0104, 0, 0, 0, 1),
                                        std::vector<Bytes>{config});
}

// A configuration descriptor one byte longer than the standard's 9, which hosts accept.
std::unique_ptr<SimUsbDevice> longConfiguration() {
  Bytes config = configuration(
      1, 0, BUS_POWERED, 50,
      {interface(0, 0, 2, 0xff, 0, 0), endpoint(0x81, BULK, 64, 0), endpoint(0x02, BULK, 64, 0)});
  config.insert(config.begin() + 9, 0);
  config[0] = 10;
  // The extra byte raises the total from 32 to 33. Without the new total a host reading just that
  // many bytes would lose the last byte of the second endpoint.
  const size_t total = config.size();
  config[2] = static_cast<uint8_t>(total & 0xff);
  config[3] = static_cast<uint8_t>(total >> 8);
  return std::make_unique<SimUsbDevice>("bad-longconfig", SimUsbSpeed::full,
                                        simdesc::device(0x0110, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0106, 0, 0, 0, 1),
                                        std::vector<Bytes>{config});
}

// String descriptors whose own lengths lie: one claims more than it holds, one less, one has an odd length.
std::unique_ptr<SimUsbDevice> lyingStrings() {
  Bytes config = configuration(1, 0, BUS_POWERED, 50, {interface(0, 0, 0, 0xff, 0, 0, 3)});
  auto device = std::make_unique<SimUsbDevice>("bad-strings", SimUsbSpeed::full,
                                               simdesc::device(0x0200, 0, 0, 0, 64, 0x0525, 0xa4a4, 0x0105, 1, 2, 0, 1),
                                               std::vector<Bytes>{config});
  // Claims 254 bytes but has 10, and reply() sends no more than those 10.
  device->setRawString(1, {0xfe, 3, 'L', 0, 'o', 0, 'n', 0, 'g', 0});
  // Claims 6 of its 12 bytes, which covers only "Sh".
  device->setRawString(2, {6, 3, 'S', 0, 'h', 0, 'o', 0, 'r', 0, 't', 0});
  // Five bytes leave half a UTF-16 unit at the end. The interface refers to this string, the
  // device descriptor to the other two.
  device->setRawString(3, {5, 3, 'O', 0, 'd'});
  return device;
}

// A new kind needs a maker above and an entry here. Names must differ, since the search stops at
// the first match.
const std::vector<SimUsbKind> kinds = {
    {"testdev", "vendor test device: bulk loopback, source/sink, interrupt, isochronous alternate, vendor requests",
     testDevice},
    {"keyboard", "HID boot keyboard, low speed, no manufacturer string", keyboard},
    {"hub", "four-port high-speed hub", hub},
    {"twoconfig", "Ethernet gadget with two configurations", twoConfigurations},
    {"camera", "video camera with an isochronous streaming alternate", camera},
    {"storage", "SuperSpeed mass storage", storage},
    {"0424:2740", "vendor device without strings", special<0x0424, 0x2740>},
    {"04b4:1235", "vendor device without strings", special<0x04b4, 0x1235>},
    {"0529:0001", "vendor device without strings", special<0x0529, 0x0001, 0x0110>},
    {"0819:0101", "vendor device without strings", special<0x0819, 0x0101>},
    {"088e:5036", "vendor device without strings", special<0x088e, 0x5036>},
    {"08df:3201", "vendor device without strings", special<0x08df, 0x3201>},
    {"0a50:0101", "vendor device without strings", special<0x0a50, 0x0101>},
    {"0d46:3003", "vendor device without strings", special<0x0d46, 0x3003>},
    {"110a:1151", "vendor device without strings, two configurations", special<0x110a, 0x1151, 0x0200, 2>},
    {"1139:8086", "vendor device without strings", special<0x1139, 0x8086>},
    {"126f:1165", "vendor device without strings", special<0x126f, 0x1165>},
    {"1bc0:8101", "vendor device without strings", special<0x1bc0, 0x8101>},
    {"2457:101e", "vendor device without strings", special<0x2457, 0x101e>},
    {"bad-33configs", "malformed: 33 configurations", manyConfigurations},
    {"bad-blength0", "malformed: a descriptor of length 0", zeroLength},
    {"bad-truncated", "malformed: configuration shorter than its total length", truncatedConfiguration},
    {"bad-shortinterface", "malformed: interface descriptor of 5 bytes", shortInterface},
    {"bad-nestedconfig", "malformed: a second configuration inside the first", hiddenConfiguration},
    {"bad-strings", "malformed: string descriptors with wrong lengths", lyingStrings},
    {"bad-longconfig", "malformed: configuration descriptor of 10 bytes", longConfiguration},
};

}  // namespace

const std::vector<SimUsbKind>& simUsbKinds() { return kinds; }

// Makes a new device with state of its own on each call and gives it to the caller. The name must
// match exactly, case included; an unknown one gives null, which the caller has to check for.
std::unique_ptr<SimUsbDevice> makeSimUsbDevice(const std::string& kind) {
  for (const SimUsbKind& entry : kinds) {
    if (kind == entry.name) return entry.make();
  }
  return nullptr;
}
