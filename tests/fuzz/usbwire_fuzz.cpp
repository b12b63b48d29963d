// Fuzz target of the USB server's request decoding: a request header, then its payload read as the server reads
// it (a port-key block for command 29, an import request for 25 and 30).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "usb/usbwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < static_cast<size_t>(REQUEST_HEADER_SIZE)) return 0;
  const UsbRequest request = decodeRequest(data);
  const uint8_t* payload = data + REQUEST_HEADER_SIZE;
  const size_t available = size - REQUEST_HEADER_SIZE;
  uint8_t reply[REPLY_HEADER_SIZE];
  encodeReplyHeader(reply, request, 0, STATUS_DONE, 0);
  if (commandKind(request.command) != COMMAND_HANDLED) return 0;
  if (request.command == 29 && request.length >= 1 && request.length <= KEY_BLOCK_MAX &&
      request.length <= available) {
    PortKeyBlock block;
    if (decodeKeyBlock(payload, request.length, &block) && (block.count < 1 || block.count > KEY_ENTRIES_MAX))
      __builtin_trap();
  }
  if ((request.command == 25 || request.command == 30) && available >= IMPORT_PAYLOAD) {
    const std::string name = ownerName(payload + 2);
    if (name.size() >= OWNER_NAME_SIZE || memchr(name.data(), 0, name.size())) __builtin_trap();
    const std::string logged = escapeText(name);
    for (unsigned char c : logged)
      if (c < 0x20 || c >= 0x7f) __builtin_trap();
  }
  if (available >= 18) {
    uint8_t entry[DEVICE_ENTRY_SIZE];
    encodeDeviceEntry(entry, payload[0], payload[1], 3, 0, payload);
  }
  return 0;
}
