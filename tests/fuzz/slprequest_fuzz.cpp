// Fuzz target of the SLP responder's request reading: a datagram as it arrives on port 427, parsed, and when it is
// taken, answered with a reply written over it in a buffer of the receive size.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/slpwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4000) return 0;
  SlpRequest request;
  if (!parseSlpRequest(data, static_cast<int>(size), &request)) return 0;
  if (request.name.size() > static_cast<size_t>(slpNameMax)) __builtin_trap();
  if (!request.named && !request.name.empty()) __builtin_trap();
  SlpUrlFields fields;
  fields.localAddress = "198.18.0.2";
  fields.name = request.name;
  fields.product = "QZV Juniper USB server";
  fields.limitedAccess = request.address != 0;
  std::vector<uint8_t> buffer(4000);
  memcpy(buffer.data(), data, size);
  const std::string url = slpReplyUrl(fields);
  const int length = buildSlpReply(buffer.data(), static_cast<int>(buffer.size()), url);
  if (length != static_cast<int>(url.size()) + slpReplyUrlOffset) __builtin_trap();
  if (buffer[0] != 1 || buffer[1] != 2 || memcmp(buffer.data() + 5, data + 5, 7) != 0) __builtin_trap();
  return 0;
}
