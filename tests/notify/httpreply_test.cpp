// Reading server replies: status lines, the fields the WebDAV client acts on, chunked bodies.
#include "notify/httpreply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row goes through parseHttpReplyHead into a fresh HttpReplyHead. A head that ends before its
// blank line, or whose status line is unusable, is refused as a whole, while a bad Content-Length
// only loses the length.
TEST(HttpReply, HeadsAreReadOnlyWhenCompleteAndWellFormed) {
  struct Case {
    const char* what;
    std::string data;
    bool parsed;
    int status;
    // Holds -1 when the head gives no usable length: the field is absent, or its value is "12abc"
    // or "-3".
    long long contentLength;
    bool chunked;
    bool close;
  };
  const Case cases[] = {
      {"plain reply", "HTTP/1.1 201 Created\r\nContent-Length: 5\r\n\r\nhello", true, 201, 5, false, false},
      {"field names in any case", "HTTP/1.1 200 OK\r\ncontent-length:  7 \r\nCONNECTION: Close\r\n\r\n", true, 200, 7,
       false, true},
      {"keep-alive stays", "HTTP/1.1 207 Multi\r\nConnection: keep-alive\r\n\r\n", true, 207, -1, false, false},
      {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\n\r\n", true, 200, -1, false, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 200, -1, true, false},
      {"head not complete", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, -1, -1, false, false},
      {"no status line", "SMTP 220 hello\r\n\r\n", false, -1, -1, false, false},
      {"status out of range", "HTTP/1.1 42 Odd\r\n\r\n", false, -1, -1, false, false},
      {"length with rubbish", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", true, 200, -1, false, false},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", true, 200, -1, false, false},
  };
  for (const Case& c : cases) {
    HttpReplyHead head;
    EXPECT_EQ(parseHttpReplyHead(c.data, &head), c.parsed) << c.what;
    // This is checked before refused rows are left out: "head not complete" has a readable 200 in
    // its first line, yet status must stay -1.
    EXPECT_EQ(head.status, c.status) << c.what;
    if (!c.parsed) continue;
    EXPECT_EQ(head.contentLength, c.contentLength) << c.what;
    EXPECT_EQ(head.chunked, c.chunked) << c.what;
    EXPECT_EQ(head.close, c.close) << c.what;
    // For the plain reply bodyStart must be 43, just past the blank line, which leaves "hello".
    // Where nothing follows the head both sides are empty.
    EXPECT_EQ(c.data.substr(head.bodyStart), c.data.substr(c.data.find("\r\n\r\n") + 4)) << c.what;
  }
}

TEST(HttpReply, ChunkedBodiesAreDecodedWithinTheLimit) {
  struct Case {
    const char* what;
    std::string data;
    // The bytes used up to and including the end of the trailer, so that the next reply on the
    // connection starts there, or one of the two codes.
    long long taken;
    std::string body;
  };
  // The chunks take 10 and 11 bytes and the end 5, so 26 are taken for a body of 11.
  const std::string two = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string extension = "3;x=y\r\nabc\r\n0\r\n\r\n";
  const std::string trailer = "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n";
  auto all = [](const std::string& text) { return static_cast<long long>(text.size()); };
  const Case cases[] = {
      {"two chunks, then the next reply", two + "HTTP/1.1", all(two), "hello world"},
      {"size with extension", extension, all(extension), "abc"},
      {"trailer field", trailer + "HTTP/1.1", all(trailer), "abc"},
      {"last chunk missing", "5\r\nhello\r\n", HTTP_CHUNKS_INCOMPLETE, ""},
      {"chunk cut short", "5\r\nhel", HTTP_CHUNKS_INCOMPLETE, ""},
      {"no size", "\r\nhello\r\n", HTTP_CHUNKS_BAD, ""},
      {"not hexadecimal", "zz\r\nhello\r\n", HTTP_CHUNKS_BAD, ""},
      {"chunk longer than its size", "3\r\nabcd\r\n0\r\n\r\n", HTTP_CHUNKS_BAD, ""},
      {"beyond the limit", "11\r\n" + std::string(17, 'a') + "\r\n0\r\n\r\n", HTTP_CHUNKS_BAD, ""},
      {"a size larger than memory", "ffffffffffffffff\r\n", HTTP_CHUNKS_BAD, ""},
      {"endless size line", std::string(2000, 'a'), HTTP_CHUNKS_BAD, ""},
  };
  for (const Case& c : cases) {
    std::string body;
    // Chunk sizes are hexadecimal, so "11" announces 17 bytes, one more than the limit of 16 given
    // here.
    EXPECT_EQ(decodeChunkedBody(c.data, 16, &body), c.taken) << c.what;
    if (c.taken < 0) continue;
    EXPECT_EQ(body, c.body) << c.what;
  }
}

}  // namespace
