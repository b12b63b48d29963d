// Fuzz target of the WebDAV client's reply reading: the bytes a server sends, taken as a reply head and, after it,
// as a chunked body. Whatever is decoded stays within the limit and within the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "notify/httpreply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  HttpReplyHead head;
  const bool parsed = parseHttpReplyHead(text, &head);
  if (parsed && (head.status < 100 || head.status > 999 || head.bodyStart > text.size())) __builtin_trap();
  if (!parsed && head.status != -1) __builtin_trap();
  httpStatusWithoutBody(head.status);
  constexpr size_t limit = 4096;
  std::string body;
  const long long taken = decodeChunkedBody(parsed ? text.substr(head.bodyStart) : text, limit, &body);
  if (taken >= 0 && (static_cast<size_t>(taken) > text.size() || body.size() > limit)) __builtin_trap();
  if (taken < HTTP_CHUNKS_BAD) __builtin_trap();
  return 0;
}
