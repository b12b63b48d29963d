// Reading the replies of HTTP/1.1 servers: the status line and the header fields the WebDAV client acts on, and
// chunked bodies. Pure text functions: the client feeds them what its connection has read so far.
#pragma once

#include <cstddef>
#include <string>

struct HttpReplyHead {
  int status = -1;
  long long contentLength = -1;  // -1: no Content-Length field
  bool chunked = false;
  bool close = false;  // "Connection: close", or HTTP/1.0 without keep-alive
  size_t bodyStart = 0;  // where the body begins in the data
};

// Parses data up to its empty line; false while the head is incomplete or when there is no "HTTP/x.y nnn" status
// line (then head->status stays -1).
bool parseHttpReplyHead(const std::string& data, HttpReplyHead* head);

// True for the statuses that never carry a body.
bool httpStatusWithoutBody(int status);

constexpr long long HTTP_CHUNKS_INCOMPLETE = -1;
constexpr long long HTTP_CHUNKS_BAD = -2;
// Decodes a chunked body at the start of data into out (at most limit bytes): the bytes of data it took up to and
// including the last chunk, HTTP_CHUNKS_INCOMPLETE while more is needed, HTTP_CHUNKS_BAD when it is malformed or
// larger than limit.
long long decodeChunkedBody(const std::string& data, size_t limit, std::string* out);
