// The SLP version 1 wire format: which requests are taken, the attribute items read from a predicate, and the
// service reply written over a request.
#include "net/slpwire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Builds SLP datagrams byte by byte, feeds them to the parser and compares the fields that come
// back, then checks the reply in the other direction. The request builder serves both: its output
// is the parser's input and later the buffer that a reply is written over. Attribute items are
// tested on the bare predicate text, without a header, through the parser's inner entry point.
// Addresses are compared as raw 32-bit values in network byte order.
uint32_t wire(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// A service request: the header with the given version and function, a previous-responder list and the predicate;
// the lengths written may be overridden to lie.
std::vector<uint8_t> request(const std::string& predicate, uint8_t version = 1, uint8_t function = 1,
                             const std::string& previous = "", int predicateLength = -1) {
  // Bytes 2 and 3, the total length, stay zero, and the parser takes the request all the same.
  // Bytes 5 to 11 are the ones that must reappear unchanged in the reply.
  std::vector<uint8_t> m = {version, function, 0, 0, 0, 7, 'e', 'n', 0, 3, 0x12, 0x34};
  // Lengths are 16 bits with the high byte first. This one lands on bytes 12 and 13, which a test
  // below relies on when it overwrites byte 12.
  m.push_back(static_cast<uint8_t>(previous.size() >> 8));
  m.push_back(static_cast<uint8_t>(previous.size()));
  m.insert(m.end(), previous.begin(), previous.end());
  const size_t length = predicateLength < 0 ? predicate.size() : static_cast<size_t>(predicateLength);
  m.push_back(static_cast<uint8_t>(length >> 8));
  m.push_back(static_cast<uint8_t>(length));
  m.insert(m.end(), predicate.begin(), predicate.end());
  return m;
}

TEST(SlpWire, RequestsThatAreTakenOrDropped) {
  // 18 bytes of prefix and 1010 of filler make 1028, so the cut to 1024 sits exactly on the limit,
  // and the version with six more bytes, 1034, is beyond it.
  const std::string longPredicate = "service:x-qzvps://" + std::string(1010, 'x');
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    bool taken;
  } cases[] = {
      {"bare service type and two slashes", request("service:x-qzvps://"), true},
      {"service type inside a longer predicate", request("(service:x-qzvps://)"), true},
      {"previous responders skipped", request("service:x-qzvps://", 1, 1, "198.18.0.9,198.18.0.10"), true},
      {"version 2", request("service:x-qzvps://", 2), false},
      {"service reply", request("service:x-qzvps://", 1, 2), false},
      {"another service type", request("service:printer://"), false},
      {"one slash only", request("service:x-qzvps:/"), false},
      {"predicate of 1024 bytes", request(longPredicate.substr(0, 1024)), true},
      {"predicate over 1024 bytes", request(longPredicate + "yyyyyy"), false},
      {"predicate length beyond the datagram", request("service:x-qzvps://", 1, 1, "", 40), false},
      {"header only", std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SlpRequest parsed;
    EXPECT_EQ(c.taken, parseSlpRequest(c.message.data(), static_cast<int>(c.message.size()), &parsed)) << c.what;
  }
  // A previous-responder list whose length runs past the end.
  std::vector<uint8_t> lying = request("service:x-qzvps://");
  // The high byte of the list length: 0xff00 claims 65280 bytes in a datagram of 34.
  lying[12] = 0xff;
  SlpRequest parsed;
  EXPECT_FALSE(parseSlpRequest(lying.data(), static_cast<int>(lying.size()), &parsed));
}

// An item is a key, a blank, "==" and a value; blanks before the value are skipped, and a blank,
// comma or slash ends it. Keys match without regard to case, but a name keeps its own: "dEv1"
// stays "dEv1". An item that is absent leaves its field empty or 0.0.0.0. In the modulo case 454
// becomes 454 - 256 = 198 and 258 becomes 2.
TEST(SlpWire, AttributeItemsOfThePredicate) {
  struct Case {
    const char* predicate;
    bool named;
    const char* name;
    const char* address;
    const char* netmask;
    const char* gateway;
  } cases[] = {
      {"service:x-qzvps://", false, "", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"service:x-qzvps://X-QZV-NAME == Dev1", true, "Dev1", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"service:x-qzvps://x-qzv-name ==   dEv1 trailing", true, "dEv1", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      // The key ends at a blank: written against "==" it is another key.
      {"service:x-qzvps://X-QZV-NAME== Dev1", false, "", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
      {"service:x-qzvps://X-QZV-NAME == Dev1,X-QZV-IP == 198.18.5.20,X-QZV-IPMASK == 255.255.255.0,"
       "X-QZV-IPGATE == 198.18.5.1",
       true, "Dev1", "198.18.5.20", "255.255.255.0", "198.18.5.1"},
      // Each number is taken modulo 256; a later item overrides an earlier one; a value that does not parse is
      // ignored.
      {"service:x-qzvps://X-QZV-IP == 454.18.0.258", false, "", "198.18.0.2", "0.0.0.0", "0.0.0.0"},
      {"service:x-qzvps://X-QZV-IP == 198.18.0.5, X-QZV-IP == 198.18.0.6", false, "", "198.18.0.6", "0.0.0.0",
       "0.0.0.0"},
      {"service:x-qzvps://X-QZV-IP == 198.18.0.5,X-QZV-IP == 198.18", false, "", "198.18.0.5", "0.0.0.0",
       "0.0.0.0"},
      {"service:x-qzvps://X-QZV-OTHER == 1,X-QZV-IPMASK == 255.255.0.0", false, "", "0.0.0.0", "255.255.0.0",
       "0.0.0.0"},
      // The list ends at the next '/'.
      {"service:x-qzvps://X-QZV-IP == 198.18.0.5/X-QZV-NAME == Dev1", false, "", "198.18.0.5", "0.0.0.0",
       "0.0.0.0"},
      // Whatever stands between the service type and the slashes is passed over.
      {"service:x-qzvps:abc/def/X-QZV-NAME == Dev1", true, "Dev1", "0.0.0.0", "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& c : cases) {
    SlpRequest parsed;
    const std::string text = c.predicate;
    // Parsing succeeds in these cases even when no item was usable, so a caller has to look at the
    // fields to learn what was given.
    ASSERT_TRUE(parseSlpPredicate(text.data(), text.size(), &parsed)) << c.predicate;
    EXPECT_EQ(c.named, parsed.named) << c.predicate;
    EXPECT_EQ(c.name, parsed.name) << c.predicate;
    EXPECT_EQ(wire(c.address), parsed.address) << c.predicate;
    EXPECT_EQ(wire(c.netmask), parsed.netmask) << c.predicate;
    EXPECT_EQ(wire(c.gateway), parsed.gateway) << c.predicate;
  }
}

TEST(SlpWire, OverlongKeysAndNamesAreIgnored) {
  // Both items are one past a limit, a key of 51 characters and a name of 121. The name is dropped
  // whole, not cut to 120, which is why named stays false.
  const std::string longKey = "service:x-qzvps://" + std::string(51, 'K') + " == 1,X-QZV-NAME == " +
                              std::string(121, 'n');
  SlpRequest parsed;
  ASSERT_TRUE(parseSlpPredicate(longKey.data(), longKey.size(), &parsed));
  EXPECT_FALSE(parsed.named);
  const std::string fits = "service:x-qzvps://X-QZV-NAME == " + std::string(120, 'n');
  ASSERT_TRUE(parseSlpPredicate(fits.data(), fits.size(), &parsed));
  EXPECT_EQ(std::string(120, 'n'), parsed.name);
}

TEST(SlpWire, ReplyUrlAndHeader) {
  SlpUrlFields fields;
  fields.localAddress = "198.18.0.2";
  fields.name = "PVZ-0A0B0C";
  fields.version[0] = 3;
  fields.version[1] = 1;
  fields.version[2] = 12;
  fields.product = "pvz Juniper";
  fields.plainPort = 9200;
  fields.tlsPort = 9443;
  // Written as four hex digits and followed by major and minor: 0x2a, 1 and 4 give "002a:1.4".
  fields.project = 0x2a;
  fields.major = 1;
  fields.minor = 4;
  const std::string url = slpReplyUrl(fields);
  EXPECT_EQ(
      "service:x-qzvps://198.18.0.2;x-qzv-name=PVZ-0A0B0C;x-qzv-mode=prot;x-qzv-ver=3.1.12;x-qzv-nettype=ETHER;"
      "x-qzv-swid=6;x-qzv-product=pvz Juniper;x-qzv-up=9200,9443;x-qzv-ids=0000QXPR00000000l0;"
      "x-qzv-project=002a:1.4",
      url);
  fields.wlan = true;
  // A port of 0 is still written, so the pair keeps its two places: "0,9443".
  fields.plainPort = 0;
  fields.limitedAccess = true;
  const std::string limited = slpReplyUrl(fields);
  EXPECT_NE(std::string::npos, limited.find(";x-qzv-nettype=WLAN;")) << limited;
  EXPECT_NE(std::string::npos, limited.find(";x-qzv-up=0,9443;")) << limited;
  EXPECT_EQ(";x-limited-access", limited.substr(limited.size() - 17)) << limited;

  std::vector<uint8_t> buffer = request("service:x-qzvps://");
  buffer[4] = 0xff;  // flags of the request do not carry over
  // The reply is longer than the request it replaces, so the buffer needs room for the URL and 20
  // bytes in front of it.
  buffer.resize(400);
  const int length = buildSlpReply(buffer.data(), static_cast<int>(buffer.size()), url);
  ASSERT_EQ(static_cast<int>(url.size()) + 20, length);
  const std::vector<uint8_t> head(buffer.begin(), buffer.begin() + 20);
  // The reply has function 2, its own total length and cleared flags, then the seven bytes kept
  // from the request. After them come error code 0, one URL entry, its lifetime of 0x2a30 = 10800
  // seconds and the URL's length.
  const std::vector<uint8_t> expected = {1, 2, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                                         0, 7, 'e', 'n', 0, 3, 0x12, 0x34, 0, 0, 0, 1, 0x2a, 0x30,
                                         static_cast<uint8_t>(url.size() >> 8), static_cast<uint8_t>(url.size())};
  EXPECT_EQ(expected, head);
  EXPECT_EQ(url, std::string(buffer.begin() + 20, buffer.begin() + length));
  // One byte less than the URL and its 20 bytes need: the result is 0, not a shortened reply.
  EXPECT_EQ(0, buildSlpReply(buffer.data(), static_cast<int>(url.size()) + 19, url));
}

}  // namespace
