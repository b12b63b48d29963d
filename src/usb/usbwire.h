// The byte layouts of the USB server protocol as the server reads and writes them: request and reply headers,
// port-key blocks, device list entries and the unsolicited messages. No I/O here, so every layout can be checked
// against bytes written by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int REQUEST_HEADER_SIZE = 16;
constexpr int REPLY_HEADER_SIZE = 24;
constexpr int DEVICE_ENTRY_SIZE = 22;
constexpr int KEY_ENTRIES_MAX = 20;
constexpr int DES_ENTRY_SIZE = 12;
constexpr int SHA1_ENTRY_SIZE = 22;
// The largest port-key block command 29 reads; other lengths carry no block.
constexpr uint32_t KEY_BLOCK_MAX = 4 + KEY_ENTRIES_MAX * SHA1_ENTRY_SIZE;
constexpr int OWNER_NAME_SIZE = 32;
constexpr int IMPORT_PAYLOAD = 34;
constexpr int IMPORT_KEY_PAYLOAD = 54;

enum UsbStatus : uint32_t { STATUS_DONE = 0, STATUS_GONE = 2, STATUS_ERROR = 3, STATUS_REFUSED = 5 };

enum UsbMessage : uint32_t { MSG_DEVICE_GONE = 17, MSG_PORT_EVENT = 19 };

inline uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
inline void putU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct UsbRequest {
  uint32_t w0 = 0;
  uint32_t command = 0;
  uint32_t tag = 0;
  uint32_t length = 0;
};

UsbRequest decodeRequest(const uint8_t* bytes);
// The 24-byte reply header of a request.
void encodeReplyHeader(uint8_t* out, const UsbRequest& request, uint32_t length, uint32_t status, uint32_t detail);
// An unsolicited message's 16-byte header.
void encodeMessageHeader(uint8_t* out, uint32_t command, uint32_t length);

// What the dispatcher does with a command.
enum CommandKind {
  COMMAND_UNKNOWN,   // the connection ends without a reply
  COMMAND_SILENT,    // accepted without any reply
  COMMAND_HANDLED,
};
CommandKind commandKind(uint32_t command);

struct PortKeyEntry {
  int port = 0;
  uint8_t answer[20] = {};  // DES: the 11 characters; SHA-1: the digest
};

struct PortKeyBlock {
  bool sha1 = true;
  int count = 0;
  PortKeyEntry entries[KEY_ENTRIES_MAX];
};

// A port-key block of exactly length bytes: false for a wrong magic, a count outside 1..20 or a length that does
// not match the count.
bool decodeKeyBlock(const uint8_t* bytes, size_t length, PortKeyBlock* block);

// A device list entry; bcdUSB, idVendor, idProduct and bcdDevice are turned to big-endian.
void encodeDeviceEntry(uint8_t* out, int index, int port, int speed, int access, const uint8_t* deviceDescriptor);

// The owner name of an import request: at most 31 characters, ending at the first NUL.
std::string ownerName(const uint8_t* field);

// A client-supplied or device-supplied text made safe for a log line or a page: printable ASCII except '\\' and
// '"' stays, every other byte becomes \xHH.
std::string escapeText(const std::string& text);
