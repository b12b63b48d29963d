/*
 * Builds the byte strings of client requests and parses the payloads of server messages. Encoders
 * append fields to a std::string through the put helpers, most significant byte first except in
 * the isochronous packet table. Decoders check the payload's size, then walk it with a ByteReader,
 * whose views point into the caller's bytes, and report a malformed payload by returning false.
 * Nothing here does I/O or keeps state between calls, so order matters only within one message:
 * fields must be written and read in their layout order.
 */
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace usbclient {

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU16(std::string& out, uint16_t v) {
  putU8(out, static_cast<uint8_t>(v >> 8));
  putU8(out, static_cast<uint8_t>(v));
}

void putU32(std::string& out, uint32_t v) {
  putU16(out, static_cast<uint16_t>(v >> 16));
  putU16(out, static_cast<uint16_t>(v));
}

// The shift runs 0, 8, 16, 24, so 0x00000102 goes out as 02 01 00 00.
void putU32Le(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) putU8(out, static_cast<uint8_t>(v >> shift));
}

// Each byte is widened to uint32_t before the shift; promoted to a signed int instead, a first
// byte of 0x80 or more would be shifted into the sign bit.
static uint32_t beWord(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

static uint16_t leHalf(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
static uint16_t beHalf(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The position never passes the end, so left() cannot wrap below zero. A short read moves it to
// the end, which makes every later read of one byte or more fail too; `v` is then left untouched.
// Asking for zero bytes succeeds even at the end.
bool ByteReader::take(size_t n, std::string_view& v) {
  if (n > left()) {
    pos_ = bytes_.size();
    return false;
  }
  v = bytes_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool ByteReader::u8(uint8_t& v) {
  std::string_view b;
  if (!take(1, b)) return false;
  v = static_cast<uint8_t>(b[0]);
  return true;
}

bool ByteReader::u16(uint16_t& v) {
  std::string_view b;
  if (!take(2, b)) return false;
  v = beHalf(reinterpret_cast<const uint8_t*>(b.data()));
  return true;
}

bool ByteReader::u32(uint32_t& v) {
  std::string_view b;
  if (!take(4, b)) return false;
  v = beWord(reinterpret_cast<const uint8_t*>(b.data()));
  return true;
}

bool ByteReader::u32Le(uint32_t& v) {
  std::string_view b;
  if (!take(4, b)) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  return true;
}

std::string encodeRequest(uint32_t w0, uint32_t command, uint32_t tag, std::string_view payload) {
  std::string out;
  out.reserve(kRequestHeaderSize + payload.size());
  putU32(out, w0);
  putU32(out, command);
  putU32(out, tag);
  putU32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

RequestHeader decodeHeaderWords(const uint8_t bytes[kRequestHeaderSize]) {
  RequestHeader h;
  h.w0 = beWord(bytes);
  h.command = beWord(bytes + 4);
  h.tag = beWord(bytes + 8);
  h.length = beWord(bytes + 12);
  return h;
}

void decodeStatusWords(const uint8_t bytes[8], ReplyHeader& h) {
  h.status = beWord(bytes);
  h.detail = beWord(bytes + 4);
}

std::string encodePortAddress(uint8_t index, uint8_t port) {
  std::string out;
  putU8(out, index);
  putU8(out, port);
  return out;
}

std::string encodePortByte(uint8_t index, uint8_t port, uint8_t value) {
  std::string out = encodePortAddress(index, port);
  putU8(out, value);
  return out;
}

// The fixed width matters to encodeImportKey, which appends its digest right behind the name: two
// address bytes and 32 name bytes put the digest at offset 34.
static void putOwnerName(std::string& out, std::string_view owner) {
  std::string name(owner.substr(0, kOwnerNameSize - 1));
  name.resize(kOwnerNameSize, '\0');
  out += name;
}

std::string encodeImport(uint8_t index, uint8_t port, std::string_view owner) {
  std::string out = encodePortAddress(index, port);
  putOwnerName(out, owner);
  return out;
}

std::string encodeImportKey(uint8_t index, uint8_t port, std::string_view owner, const uint8_t digest[kDigestSize]) {
  std::string out = encodeImport(index, port, owner);
  out.append(reinterpret_cast<const char*>(digest), kDigestSize);
  return out;
}

std::string encodeSetConfiguration(uint8_t index, uint8_t port, uint8_t configuration,
                                   const std::vector<InterfaceSetting>& settings) {
  // The server reads the pairs only for a configuration other than 0, so none are sent for 0.
  size_t n = configuration == 0 ? 0 : std::min<size_t>(settings.size(), 255);
  std::string out = encodePortByte(index, port, configuration);
  // The count travels in one byte, hence the cap of 255 above; settings beyond it are dropped
  // without an error. For configuration 0 the message is just index, port, 0, 0.
  putU8(out, static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    putU8(out, settings[i].interface);
    putU8(out, settings[i].alternate);
  }
  return out;
}

std::string encodeUrbHeader(const UrbHeader& h) {
  std::string out;
  putU8(out, h.index);
  putU8(out, h.port);
  putU8(out, h.endpoint);
  putU8(out, h.type);
  putU32(out, h.inLength);
  putU32(out, h.outLength);
  return out;
}

// Each packet takes 16 bytes, in the same word order that decodeIsoResult reads back: status,
// offset, length and a last word. Only the length is filled in on submission.
std::string encodePacketTable(const std::vector<uint32_t>& lengths) {
  std::string out;
  for (uint32_t length : lengths) {
    putU32Le(out, 0);
    putU32Le(out, 0);
    putU32Le(out, length);
    putU32Le(out, 0);
  }
  return out;
}

std::string encodeSetup(const Setup& s) {
  std::string out;
  putU8(out, s.requestType);
  putU8(out, s.request);
  putU16(out, s.value);
  putU16(out, s.index);
  putU16(out, s.length);
  return out;
}

// Entries are 22 bytes in the SHA-1 form (two-byte port) and 12 in the other (one-byte port). A
// single unfit entry discards the whole block, so callers must test for an empty result.
std::string encodeKeyBlock(bool sha1Form, const std::vector<KeyEntry>& entries) {
  if (entries.empty() || entries.size() > 20) return {};
  std::string out = sha1Form ? "QZv" : "QZV";
  putU8(out, static_cast<uint8_t>(entries.size()));
  for (const KeyEntry& e : entries) {
    if (sha1Form) {
      if (e.answer.size() != kDigestSize) return {};
      putU16(out, e.port);
    } else {
      if (e.answer.size() != kDesAnswerSize || e.port > 255) return {};
      putU8(out, static_cast<uint8_t>(e.port));
    }
    out += e.answer;
  }
  return out;
}

// `d` must have 18 readable bytes; both callers ensure that. `half` picks the byte order of the
// 16-bit fields, so one field map serves both sources: the bytes 00 02 at offset 2 give 0x0200
// with leHalf and 0x0002 with beHalf.
static DeviceDescriptor splitDescriptor(const uint8_t* d, uint16_t (*half)(const uint8_t*)) {
  DeviceDescriptor out;
  out.bLength = d[0];
  out.bDescriptorType = d[1];
  out.bcdUSB = half(d + 2);
  out.bDeviceClass = d[4];
  out.bDeviceSubClass = d[5];
  out.bDeviceProtocol = d[6];
  out.bMaxPacketSize0 = d[7];
  out.idVendor = half(d + 8);
  out.idProduct = half(d + 10);
  out.bcdDevice = half(d + 12);
  out.iManufacturer = d[14];
  out.iProduct = d[15];
  out.iSerialNumber = d[16];
  out.bNumConfigurations = d[17];
  return out;
}

bool decodeDeviceList(std::string_view payload, std::vector<DeviceEntry>& out) {
  out.clear();
  ByteReader r(payload);
  uint8_t n = 0;
  uint16_t size = 0;
  if (!r.u8(n) || !r.u16(size)) return false;
  // Two entries need a size field of 44 and a payload of 47 bytes. This exact match is why the
  // reads in the loop go unchecked: each pass consumes 4 + 18 = 22 bytes and cannot run short.
  if (size != n * kDeviceEntrySize || r.left() != size) return false;
  for (unsigned i = 0; i < n; ++i) {
    DeviceEntry e;
    std::string_view descriptor;
    r.u8(e.index);
    r.u8(e.port);
    r.u8(e.speed);
    r.u8(e.access);
    r.take(18, descriptor);
    e.descriptor = splitDescriptor(reinterpret_cast<const uint8_t*>(descriptor.data()), beHalf);
    out.push_back(e);
  }
  return true;
}

bool decodeUsbDeviceDescriptor(std::string_view bytes, DeviceDescriptor& out) {
  if (bytes.size() < 18) return false;
  out = splitDescriptor(reinterpret_cast<const uint8_t*>(bytes.data()), leHalf);
  return true;
}

bool decodeVersion(std::string_view payload, bool extended, VersionInfo& out) {
  if (payload.size() != (extended ? 8u : 6u)) return false;
  ByteReader r(payload);
  r.u16(out.major);
  r.u16(out.minor);
  r.u16(out.build);
  // Reset first, so that a reused `out` does not keep a port count from an earlier extended reply.
  out.portCount = -1;
  uint16_t ports = 0;
  if (extended && r.u16(ports)) out.portCount = ports;
  return true;
}

bool decodePortMessage(uint32_t command, std::string_view payload, PortMessage& out) {
  out = PortMessage{};
  out.command = command;
  ByteReader r(payload);
  // The two-byte message carries no reason or value; both stay 0 from the reset above.
  if (command == kDeviceGone) return payload.size() == 2 && r.u8(out.index) && r.u8(out.port);
  if (command != kPortEvent || payload.size() != 8) return false;
  uint8_t self = 0;
  r.u8(out.index);
  r.u8(out.port);
  r.u8(out.reason);
  r.u8(self);
  r.u32(out.value);
  // The fourth byte has to repeat the command number, 19. When it does not, `out` has already been
  // filled, so callers must go by the result.
  return self == kPortEvent;
}

bool decodeIsoResult(std::string_view payload, uint32_t packets, std::vector<IsoPacket>& table, std::string& data) {
  table.clear();
  data.clear();
  // Dividing the payload size avoids the overflow that multiplying a large packet count could
  // cause, and bounds the table by what really arrived. With 2 packets and 40 bytes, 40 / 16 = 2
  // passes and 8 bytes of data remain.
  if (packets > payload.size() / kIsoEntrySize) return false;
  ByteReader r(payload);
  for (uint32_t i = 0; i < packets; ++i) {
    IsoPacket p;
    uint32_t mark = 0;
    r.u32Le(p.status);
    r.u32Le(p.offset);
    r.u32Le(p.length);
    r.u32Le(mark);
    table.push_back(p);
  }
  data.assign(payload.substr(packets * kIsoEntrySize));
  for (const IsoPacket& p : table) {
    // Offsets count from the start of the data, not of the payload. Testing the offset first keeps
    // the subtraction from wrapping, and adding offset and length could overflow 32 bits. With 8
    // data bytes, offset 4 and length 5 fails because 5 > 4.
    if (p.offset > data.size() || p.length > data.size() - p.offset) return false;
  }
  return true;
}

bool decodeOwner(std::string_view payload, OwnerInfo& out) {
  out = OwnerInfo{};
  ByteReader r(payload);
  if (!r.u32(out.flags)) return false;
  std::string_view rest;
  r.take(r.left(), rest);
  // The address record of an IPv4 client is {3, 4, 0, 0, 0, a, b, c, d}; other clients send none.
  constexpr size_t kIpv4Record = 9;
  // The record is split off only if flag bit 0 is set and the bytes match; otherwise everything
  // after the flags becomes the name and the address stays empty.
  if ((out.flags & 1) && rest.size() >= kIpv4Record && rest[0] == 3 && rest[1] == 4) {
    out.address.assign(rest.substr(0, kIpv4Record));
    rest.remove_prefix(kIpv4Record);
  }
  out.name.assign(rest);
  return true;
}

bool decodeTags(std::string_view payload, std::vector<PortTag>& out) {
  out.clear();
  size_t pos = 0;
  while (pos < payload.size()) {
    uint8_t port = static_cast<uint8_t>(payload[pos]);
    // A zero port byte ends the list and must be the payload's last byte. For {3, 'a', 'b', 0, 0}
    // the first pass stores port 3 with "ab" and moves to position 4, where 4 + 1 equals the size.
    // An empty payload, or one without this terminator, fails, though tags read before the failure
    // remain in `out`.
    if (port == 0) return pos + 1 == payload.size();
    size_t end = payload.find('\0', pos + 1);
    if (end == std::string_view::npos) return false;
    out.push_back({port, std::string(payload.substr(pos + 1, end - pos - 1))});
    pos = end + 1;
  }
  return false;
}

const char* speedName(uint8_t speed) {
  switch (speed) {
    case 1: return "low";
    case 2: return "full";
    case 3: return "high";
    case 5: return "super";
    default: return "unknown";
  }
}

// Returns a string literal for every value, so the result is never null and needs no freeing.
const char* statusName(uint32_t status) {
  switch (status) {
    case kStatusDone: return "done";
    case kStatusGone: return "device gone";
    case kStatusError: return "error";
    case kStatusRefused: return "refused";
    default: return "unknown status";
  }
}

}  // namespace usbclient
