/*
 * Turns the text a client has read from an HTTP server into a parsed head and a decoded body.
 * Neither parser keeps state between calls: each starts from the beginning of its data, so a
 * caller appends what arrives and calls again until the answer is no longer "incomplete". The head
 * parser gives the offset where the body begins, and the chunk decoder expects data that starts
 * right there.
 */
#include "notify/httpreply.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t SIZE_LINE_LIMIT = 1024;

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool isName(const std::string& name, const char* expected) { return strcasecmp(name.c_str(), expected) == 0; }

}  // namespace

bool parseHttpReplyHead(const std::string& data, HttpReplyHead* head) {
  *head = HttpReplyHead();
  // Nothing is taken from a head whose empty line has not arrived yet, so a field cut in half is
  // never read.
  const size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  int major = 0, minor = 0, status = -1;
  const std::string statusLine = data.substr(0, data.find("\r\n"));
  if (sscanf(statusLine.c_str(), "HTTP/%d.%d %d", &major, &minor, &status) != 3 || status < 100 || status > 999)
    return false;
  head->status = status;
  head->close = major == 1 && minor == 0;
  head->bodyStart = headEnd + 4;
  // The last field line ends exactly at headEnd, which stops the loop. A head of only a status
  // line starts beyond headEnd and is not scanned.
  for (size_t at = statusLine.size() + 2; at < headEnd;) {
    const size_t end = data.find("\r\n", at);
    const std::string line = data.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = trimmed(line.substr(colon + 1));
    if (isName(name, "Content-Length")) {
      char* rest = nullptr;
      const long long length = strtoll(value.c_str(), &rest, 10);
      // An empty, negative or partly numeric value gives -1, the same as no field: "12x" leaves
      // rest at the "x".
      head->contentLength = value.empty() || *rest || length < 0 ? -1 : length;
    } else if (isName(name, "Transfer-Encoding")) {
      head->chunked = strcasestr(value.c_str(), "chunked") != nullptr;
    } else if (isName(name, "Connection")) {
      head->close = strncasecmp(value.c_str(), "close", 5) == 0;
    }
  }
  return true;
}

bool httpStatusWithoutBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Worked example: "5\r\nhello\r\n0\r\n\r\n". The size 5 is read at 0, the data starts at 3 and the
// next size line at 10; the zero chunk's trailer begins at 13 and the result is 15.
long long decodeChunkedBody(const std::string& data, size_t limit, std::string* out) {
  out->clear();
  size_t at = 0;
  for (;;) {
    const size_t lineEnd = data.find("\r\n", at);
    if (lineEnd == std::string::npos)
      return data.size() - at > SIZE_LINE_LIMIT ? HTTP_CHUNKS_BAD : HTTP_CHUNKS_INCOMPLETE;
    // strtoull would also take blanks and a sign, so the first character must be a hex digit. What
    // follows the number up to the line end, such as a chunk extension, is ignored.
    if (lineEnd == at || !isxdigit(static_cast<unsigned char>(data[at]))) return HTTP_CHUNKS_BAD;
    char* rest = nullptr;
    const unsigned long long size = strtoull(data.c_str() + at, &rest, 16);
    // Testing size alone first keeps the sum from wrapping around when the server names a huge
    // chunk.
    if (size > limit || out->size() + size > limit) return HTTP_CHUNKS_BAD;
    const size_t chunkStart = lineEnd + 2;
    if (size == 0) {
      // The last chunk; trailer fields, if any, end with an empty line.
      const size_t trailerEnd = data.find("\r\n", chunkStart) == chunkStart ? chunkStart : data.find("\r\n\r\n", chunkStart);
      if (trailerEnd == std::string::npos) return HTTP_CHUNKS_INCOMPLETE;
      return static_cast<long long>(trailerEnd + (trailerEnd == chunkStart ? 2 : 4));
    }
    if (data.size() < chunkStart + size + 2) return HTTP_CHUNKS_INCOMPLETE;
    if (data.compare(chunkStart + size, 2, "\r\n") != 0) return HTTP_CHUNKS_BAD;
    out->append(data, chunkStart, size);
    at = chunkStart + size + 2;
  }
}
