// The USB server protocol as the client sees it: byte layouts of requests, replies and server messages.
// Written from the protocol's own description and kept apart from the server's code, so that a misreading of
// the layout cannot hide by being made the same way on both ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace usbclient {

enum Command : uint32_t {
  kVersion = 1,
  kDeviceListOld = 2,
  kClaimInterface = 4,
  kReleaseInterface = 5,
  kFreePort = 6,
  kSubmitUrb = 8,
  kUnlinkUrb = 9,
  kAbortEndpoint = 11,
  kClearHalt = 12,
  kResetDevice = 13,
  kKeepAlive = 16,
  kDeviceGone = 17,
  kPortEvent = 19,
  kSetConfiguration = 21,
  kPortTags = 22,
  kConnectedPorts = 23,
  kDeviceName = 24,
  kImportPort = 25,
  kPortOwner = 26,
  kVersionEx = 27,
  kDeviceList = 29,
  kImportPortKey = 30,
};

constexpr uint32_t kReplyBase = 0x1000;
constexpr uint32_t kUrbDone = 0x1008;
constexpr uint32_t kUrbPartial = 0x101c;

enum Status : uint32_t { kStatusDone = 0, kStatusGone = 2, kStatusError = 3, kStatusRefused = 5 };

enum UrbType : uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

// Port event reasons of message 19.
enum PortEventReason : uint8_t {
  kReasonDisconnected = 1,
  kReasonPowerLimit = 2,
  kReasonKeyExpired = 4,
  kReasonKeyExpiresIn = 132,
};

constexpr size_t kRequestHeaderSize = 16;
constexpr size_t kReplyHeaderSize = 24;
constexpr size_t kDeviceEntrySize = 22;
constexpr size_t kOwnerNameSize = 32;
constexpr size_t kDigestSize = 20;
constexpr size_t kDesAnswerSize = 11;
constexpr size_t kIsoEntrySize = 16;
constexpr uint32_t kIsoEntryMark = 0x12345678;

void putU8(std::string& out, uint8_t v);
void putU16(std::string& out, uint16_t v);  // big-endian
void putU32(std::string& out, uint32_t v);  // big-endian
void putU32Le(std::string& out, uint32_t v);

// Reads a byte string front to back; every read past the end fails and leaves the reader failed.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool u32Le(uint32_t& v);
  bool take(size_t n, std::string_view& v);
  size_t left() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct RequestHeader {
  uint32_t w0 = 0;
  uint32_t command = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
};

struct ReplyHeader {
  uint32_t w0 = 0;
  uint32_t command = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
  uint32_t status = 0;
  uint32_t detail = 0;
};

// A whole request: the header (its length taken from the payload) and the payload.
std::string encodeRequest(uint32_t w0, uint32_t command, uint32_t tag, std::string_view payload);
// Decodes the first 16 bytes that every server message starts with.
RequestHeader decodeHeaderWords(const uint8_t bytes[kRequestHeaderSize]);
void decodeStatusWords(const uint8_t bytes[8], ReplyHeader& h);

std::string encodePortAddress(uint8_t index, uint8_t port);
std::string encodePortByte(uint8_t index, uint8_t port, uint8_t value);
// The owner name goes out clipped to 31 bytes and NUL-padded, so it always ends in a NUL.
std::string encodeImport(uint8_t index, uint8_t port, std::string_view owner);
std::string encodeImportKey(uint8_t index, uint8_t port, std::string_view owner, const uint8_t digest[kDigestSize]);

struct InterfaceSetting {
  uint8_t interface = 0;
  uint8_t alternate = 0;
};
std::string encodeSetConfiguration(uint8_t index, uint8_t port, uint8_t configuration,
                                   const std::vector<InterfaceSetting>& settings);

struct UrbHeader {
  uint8_t index = 0;
  uint8_t port = 0;
  uint8_t endpoint = 0;
  uint8_t type = kBulk;
  uint32_t inLength = 0;
  uint32_t outLength = 0;
};
std::string encodeUrbHeader(const UrbHeader& h);
// The packet table of an isochronous submission: little-endian words, unlike the rest of the protocol.
std::string encodePacketTable(const std::vector<uint32_t>& lengths);

// A control setup packet as the protocol carries it: the 16-bit fields big-endian.
struct Setup {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;
};
std::string encodeSetup(const Setup& s);

// The port-key block of the device list request.
struct KeyEntry {
  uint16_t port = 0;
  std::string answer;  // 11 characters (DES form) or 20 digest bytes (SHA-1 form)
};
// Empty when the entries do not fit the form (count 1..20, answers of the form's size, DES ports below 256).
std::string encodeKeyBlock(bool sha1Form, const std::vector<KeyEntry>& entries);

// The device descriptor as a device list entry carries it: the 16-bit fields turned big-endian.
struct DeviceDescriptor {
  uint8_t bLength = 0;
  uint8_t bDescriptorType = 0;
  uint16_t bcdUSB = 0;
  uint8_t bDeviceClass = 0;
  uint8_t bDeviceSubClass = 0;
  uint8_t bDeviceProtocol = 0;
  uint8_t bMaxPacketSize0 = 0;
  uint16_t idVendor = 0;
  uint16_t idProduct = 0;
  uint16_t bcdDevice = 0;
  uint8_t iManufacturer = 0;
  uint8_t iProduct = 0;
  uint8_t iSerialNumber = 0;
  uint8_t bNumConfigurations = 0;
};

struct DeviceEntry {
  uint8_t index = 0;
  uint8_t port = 0;
  uint8_t speed = 0;
  uint8_t access = 0;  // 0 no key needed, 1 key needed and none valid, 2 a valid answer was given
  DeviceDescriptor descriptor;
};

// Fails unless the payload is exactly {n, 22n, n entries}.
bool decodeDeviceList(std::string_view payload, std::vector<DeviceEntry>& out);
// The device descriptor as the device sends it (little-endian), from a GET_DESCRIPTOR answer.
bool decodeUsbDeviceDescriptor(std::string_view bytes, DeviceDescriptor& out);

struct VersionInfo {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  int portCount = -1;  // only from the extended form
};
bool decodeVersion(std::string_view payload, bool extended, VersionInfo& out);

// Messages 17 and 19, which the server sends on its own.
struct PortMessage {
  uint32_t command = 0;
  uint8_t index = 0;
  uint8_t port = 0;
  uint8_t reason = 0;
  uint32_t value = 0;
};
bool decodePortMessage(uint32_t command, std::string_view payload, PortMessage& out);

struct IsoPacket {
  uint32_t status = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
};
// Splits an isochronous IN completion into its result table and data; every packet must lie inside the data.
bool decodeIsoResult(std::string_view payload, uint32_t packets, std::vector<IsoPacket>& table, std::string& data);

struct OwnerInfo {
  uint32_t flags = 0;
  std::string address;  // the raw client address record
  std::string name;
};
bool decodeOwner(std::string_view payload, OwnerInfo& out);

// Port tags: {u8 port, text, NUL} ... 0.
struct PortTag {
  uint8_t port = 0;
  std::string text;
};
bool decodeTags(std::string_view payload, std::vector<PortTag>& out);

const char* speedName(uint8_t speed);
const char* statusName(uint32_t status);

}  // namespace usbclient
