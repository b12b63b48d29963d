// The DHCP/BOOTP wire format: the request's options byte by byte, the broadcast frame with checksums checked by an
// independent sum, which replies are taken as answers, and the reading of hostile replies.
#include "net/bootpwire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the client side of DHCP from both ends. The fixed part of a message comes from
// prepareBootpMessage and putTransactionId, an option writer fills the rest, and buildBootpFrame
// wraps it in IP and UDP headers. Replies are made by copying that same message and changing a few
// bytes, so a reply matches the request unless a test spoils it. They then go through isReplyTo,
// parseBootpReply, orderLeaseTimes, bootpLeaseUsable and dhcpMessageType. Addresses are compared
// in network byte order throughout, while times are host numbers.
const uint8_t kMac[6] = {0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};

// Gives the address in network byte order, the form in which it lies in a message, so it can be
// copied in or compared without swapping. The text has to be a valid dotted quad, since a parse
// failure is not reported here.
uint32_t wire(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// The length counts from bootpOptionsOffset, as the option writers return it, and includes the
// closing 255.
std::vector<uint8_t> optionsOf(const uint8_t* message, int length) {
  return std::vector<uint8_t>(message + bootpOptionsOffset, message + bootpOptionsOffset + length);
}

// One's complement sum folded after every word, as a second opinion on the checksum code.
uint16_t referenceSum(const std::vector<uint8_t>& bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    // An odd last byte becomes the high half of a word with a zero low half, so a lone 0x12 counts
    // as 0x1200.
    const uint32_t word = (bytes[i] << 8) | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    sum += word;
    // One fold is enough: both terms are at most 0xffff, so the sum is at most 0x1fffe, and that
    // folds to 0xffff.
    if (sum > 0xffff) sum = (sum & 0xffff) + 1;
  }
  return static_cast<uint16_t>(sum);
}

// A reply around the given options: op 2, the MAC and transaction id of sent, the cookie, yiaddr.
std::vector<uint8_t> replyTo(const uint8_t* sent, const std::vector<uint8_t>& options,
                             const char* yiaddr = "198.18.0.50") {
  std::vector<uint8_t> reply(bootpOptionsOffset, 0);
  // Copying the whole fixed part brings along the MAC, the transaction id and the cookie, so the
  // reply matches without setting them again. The source must hold at least bootpOptionsOffset
  // bytes.
  memcpy(reply.data(), sent, bootpOptionsOffset);
  reply[0] = 2;
  const uint32_t your = wire(yiaddr);
  // Bytes 16 to 19 are yiaddr, the address offered to the client. The value is already in network
  // order, so its bytes go in as they are.
  memcpy(reply.data() + 16, &your, 4);
  reply.insert(reply.end(), options.begin(), options.end());
  return reply;
}

// A message with the fixed fields set and no options yet. The id and MAC are the same on each
// call, so a reply built from one call also matches the message of another.
std::vector<uint8_t> sentMessage() {
  std::vector<uint8_t> message(bootpMessageSize);
  prepareBootpMessage(message.data(), kMac);
  putTransactionId(message.data(), 0x1122334455667788ull);
  return message;
}

TEST(BootpMessage, FixedFieldsAndReversedTransactionId) {
  const std::vector<uint8_t> m = sentMessage();
  // The first four bytes are request, Ethernet, address length 6 and no hops. The id field has
  // room for 32 bits: the low half of 0x1122334455667788 goes in lowest byte first, as 88 77 66
  // 55, and 0x11223344 is not sent.
  const std::vector<uint8_t> head = {1, 1, 6, 0, 0x88, 0x77, 0x66, 0x55};
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 8), head);
  EXPECT_EQ(0, memcmp(m.data() + 28, kMac, 6));
  // The cookie fills bytes 236 to 239 and marks what follows as DHCP options.
  const std::vector<uint8_t> cookie = {99, 130, 83, 99};
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 236, m.begin() + 240), cookie);
  // These bytes are the elapsed seconds, the flags and the four address fields. A client without
  // an address leaves them zero.
  for (int i = 8; i < 28; ++i) EXPECT_EQ(m[i], 0) << i;
  // From the end of the MAC up to the cookie: the padding of the hardware address, then the server
  // name and boot file fields.
  for (int i = 34; i < 236; ++i) EXPECT_EQ(m[i], 0) << i;
}

// Compares the option bytes in their exact order, so a reordering that is still valid DHCP fails
// here as well. The host name's length counts its zero byte, which makes "elm" 4 long, and the
// client id is type 1 followed by the MAC, 7 in all.
TEST(BootpMessage, OptionsOfDiscoverAndRequest) {
  struct Case {
    const char* what;
    bool discover;
    // A zero address leaves its option out. With a requested address the discover gains option 50
    // and also names 50 at the head of its parameter list, which grows from 4 to 5 codes. The
    // discover writer takes no server, so that field stays 0 in its rows.
    uint32_t server, requested;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"first discover", true, 0, 0,
       {53, 1, 1, 55, 4, 1, 3, 12, 44, 12, 4, 'e', 'l', 'm', 0, 61, 7, 1, 0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 255}},
      {"discover for a known address", true, 0, wire("198.18.0.50"),
       {53, 1, 1, 55, 5, 50, 1, 3, 12, 44, 12, 4, 'e', 'l', 'm', 0, 50, 4, 198, 18, 0, 50,
        61, 7, 1, 0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 255}},
      {"request for an offer", false, wire("198.18.0.1"), wire("198.18.0.50"),
       {53, 1, 3, 55, 14, 1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2, 54, 4, 198, 18, 0, 1,
        50, 4, 198, 18, 0, 50, 12, 4, 'e', 'l', 'm', 0, 61, 7, 1, 0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 255}},
      {"request without a server", false, 0, wire("198.18.0.50"),
       {53, 1, 3, 55, 14, 1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2, 50, 4, 198, 18, 0, 50,
        12, 4, 'e', 'l', 'm', 0, 61, 7, 1, 0x00, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 255}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = sentMessage();
    // Filling the area with 0xee stands for the options of an earlier, longer message. The writer
    // has to clear what it does not use, or old bytes would go out after the end option.
    memset(m.data() + bootpOptionsOffset, 0xee, bootpMessageSize - bootpOptionsOffset);  // left over
    const int length = c.discover ? putDiscoverOptions(m.data(), "elm", kMac, c.requested)
                                  : putRequestOptions(m.data(), "elm", kMac, c.server, c.requested);
    EXPECT_EQ(optionsOf(m.data(), length), c.expected) << c.what;
    // ASSERT stops at the first stray byte, which saves a failure line for each of the several
    // hundred that follow.
    for (int i = bootpOptionsOffset + length; i < bootpMessageSize; ++i) ASSERT_EQ(m[i], 0) << c.what << " " << i;
  }
}

// A name far longer than the option can carry has to be cut, not refused and not written past the
// end of the message.
TEST(BootpMessage, LongHostNameStaysInsideTheMessage) {
  std::vector<uint8_t> m = sentMessage();
  const std::string name(300, 'h');
  const int length = putDiscoverOptions(m.data(), name.c_str(), kMac, 0);
  ASSERT_LE(bootpOptionsOffset + length, bootpMessageSize);
  // 63 characters and the zero byte.
  EXPECT_EQ(m[bootpOptionsOffset + 9], 12);
  // The name option starts at 9, after 3 bytes of message type and 6 of parameter list. Its length
  // byte is therefore at 10 and its text at 11 to 73.
  EXPECT_EQ(m[bootpOptionsOffset + 10], 64);
  // The last byte of the value, at 74, is the zero that ends the cut name.
  EXPECT_EQ(m[bootpOptionsOffset + 10 + 64], 0);
}

TEST(BootpFrame, HeadersAndChecksumsAgreeWithAnIndependentSum) {
  std::vector<uint8_t> m = sentMessage();
  // Several payloads, so that both checksums take different values, one of them an all-0xff message.
  for (int variant = 0; variant < 3; ++variant) {
    // Variant 0 sends the message without options. The variants share one buffer, each changing
    // what the one before left in it.
    if (variant == 1) putDiscoverOptions(m.data(), "juniper-01", kMac, wire("198.18.0.77"));
    if (variant == 2) memset(m.data(), 0xff, m.size());
    // The extra bytes act as a guard: a write just past bootpFrameSize would change the 0xaa
    // there.
    std::vector<uint8_t> frame(bootpFrameSize + 4, 0xaa);
    buildBootpFrame(frame.data(), m.data());
    EXPECT_EQ(frame[bootpFrameSize], 0xaa) << "written past the frame";
    // The guard bytes have to go before the sums, because the UDP sum below runs to the end of the
    // vector.
    frame.resize(bootpFrameSize);
    // Version 4 with a 20 byte header, total length 0x0240 = 576, no id or fragment flags, 64
    // hops, protocol 17 for UDP.
    const std::vector<uint8_t> ipHead = {0x45, 0, 0x02, 0x40, 0, 0, 0, 0, 64, 17};
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 10), ipHead);
    const std::vector<uint8_t> addresses = {0, 0, 0, 0, 255, 255, 255, 255, 0, 68, 0, 67, 0x02, 0x2c};
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 12, frame.begin() + 26), addresses);
    EXPECT_EQ(0, memcmp(frame.data() + 28, m.data(), bootpMessageSize));

    // Summed with its checksum in place, a correct header gives 0xffff, so the test needs no
    // second way of computing the checksum itself.
    const std::vector<uint8_t> header(frame.begin(), frame.begin() + 20);
    EXPECT_EQ(referenceSum(header), 0xffff) << "IP header checksum, variant " << variant;
    // The pseudo header that UDP adds to its sum: both addresses, a zero, the protocol and the UDP
    // length. Its 12 bytes are an even count, so the words of the datagram behind it keep their
    // alignment.
    std::vector<uint8_t> pseudo = {0, 0, 0, 0, 255, 255, 255, 255, 0, 17, 0x02, 0x2c};
    pseudo.insert(pseudo.end(), frame.begin() + 20, frame.end());
    EXPECT_EQ(referenceSum(pseudo), 0xffff) << "UDP checksum, variant " << variant;
    // The sum above cannot tell 0x0000 from 0xffff in the checksum field, as both leave the total
    // at 0xffff. The forbidden value needs a check of its own.
    EXPECT_FALSE(frame[26] == 0 && frame[27] == 0) << "a zero UDP checksum means none";
  }
}

TEST(BootpFrame, InternetChecksumOfKnownData) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the odd byte counts as a high byte.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The complement is taken as an int and gives 0xffff220d, so it has to be cut to 16 bits,
  // 0x220d, before it compares equal.
  EXPECT_EQ(internetChecksum(rfc, sizeof rfc), static_cast<uint16_t>(~0xddf2));
  const uint8_t odd[] = {0x12};
  EXPECT_EQ(internetChecksum(odd, 1), static_cast<uint16_t>(~0x1200));
  // With no bytes the sum is 0 and its complement 0xffff. The null pointer goes with a length of
  // zero.
  EXPECT_EQ(internetChecksum(nullptr, 0), 0xffff);
}

TEST(BootpReplyMatch, OnlyAnswersToTheLastMessage) {
  const std::vector<uint8_t> sent = sentMessage();
  const std::vector<uint8_t> good = replyTo(sent.data(), {53, 1, 2, 255});
  EXPECT_TRUE(isReplyTo(good.data(), static_cast<int>(good.size()), sent.data()));
  struct Case {
    const char* what;
    int offset;
    // Each row changes one byte of a good reply. For the MAC, the id and the cookie it is the last
    // byte of the field, so a comparison that stops short would be noticed.
    uint8_t value;
  } cases[] = {{"a request", 0, 1}, {"another client", 33, 0x60}, {"another transaction", 7, 0},
               {"no cookie", 239, 0}};
  for (const Case& c : cases) {
    std::vector<uint8_t> r = good;
    r[c.offset] = c.value;
    EXPECT_FALSE(isReplyTo(r.data(), static_cast<int>(r.size()), sent.data())) << c.what;
  }
  // The bytes are still those of the good reply and only the stated length is one too small, so
  // nothing but the length check can refuse it.
  EXPECT_FALSE(isReplyTo(good.data(), bootpOptionsOffset - 1, sent.data())) << "cut short";
}

// Runs the options through a reply that offers 198.18.0.50. A cut of 0 or more limits the option
// bytes the parser is told about but leaves the buffer whole, so a parser that reads too far finds
// plausible values and the test sees them.
BootpReply parsed(const std::vector<uint8_t>& options, int cut = -1) {
  const std::vector<uint8_t> sent = sentMessage();
  const std::vector<uint8_t> r = replyTo(sent.data(), options);
  BootpReply out;
  parseBootpReply(r.data(), cut < 0 ? static_cast<int>(r.size()) : bootpOptionsOffset + cut, &out);
  return out;
}

TEST(BootpReplyOptions, WellFormedLeaseIsTakenOver) {
  // Two zero pad bytes stand between the first options, and they have no length byte to step over.
  const BootpReply r = parsed({53, 1, 5, 0, 0, 1, 4, 255, 255, 255, 0, 3, 8, 198, 18, 0, 1, 198, 18, 0, 9,
                               6, 8, 198, 18, 0, 1, 198, 18, 0, 2, 12, 3, 'a', 'b', 'c', 15, 4, 'l', 'a', 'n', 0,
                               42, 4, 198, 18, 0, 3, 54, 4, 198, 18, 0, 1, 51, 4, 0, 0, 0x0e, 0x10, 255,
                               // after the end option: not read
                               1, 4, 1, 1, 1, 1});
  EXPECT_EQ(r.messageType, DHCP_ACK);
  EXPECT_EQ(r.yiaddr, wire("198.18.0.50"));
  EXPECT_TRUE(r.hasMask);
  EXPECT_EQ(r.mask, wire("255.255.255.0"));
  EXPECT_EQ(r.router, wire("198.18.0.1")) << "the first router";
  EXPECT_EQ(r.dnsCount, 2);
  EXPECT_EQ(r.dns[1], wire("198.18.0.2"));
  EXPECT_STREQ(r.hostName, "abc");
  EXPECT_STREQ(r.domainName, "lan") << "a zero byte at the end is tolerated";
  EXPECT_EQ(r.ntp, wire("198.18.0.3"));
  EXPECT_EQ(r.serverId, wire("198.18.0.1"));
  // The bytes 0, 0, 0x0e, 0x10 are read high byte first into a host number, 0x0e10 = 3600.
  EXPECT_EQ(r.leaseTime, 3600u);
  // The reply has neither option 58 nor 59, so both timers follow from the lease: half of 3600 is
  // 1800 and seven eighths is 3150.
  EXPECT_EQ(r.renewTime, 1800u);
  EXPECT_EQ(r.rebindTime, 3150u);
}

// Each row spoils one thing and looks at the fields it concerns. An option of the wrong length or
// with unfit content must leave its has flag or count as if it had not come.
TEST(BootpReplyOptions, HostileOptionsAreSkippedOrRefused) {
  struct Case {
    const char* what;
    std::vector<uint8_t> options;
    // In the row cut to 6, the bytes 6, 8, 1, 2, 3, 4 remain. They hold one whole address, yet
    // none is taken, because the option claims 8. In the row cut to 4, the DNS code has no length
    // byte behind it, and the message type read before it still stands.
    int cut;  // the datagram's option bytes, -1 all
    bool (*check)(const BootpReply&);
  } cases[] = {
      {"mask of 3 bytes", {1, 3, 255, 255, 255, 255}, -1, [](const BootpReply& r) { return !r.hasMask; }},
      {"router of 5 bytes", {3, 5, 1, 2, 3, 4, 5, 255}, -1, [](const BootpReply& r) { return !r.hasRouter; }},
      {"DNS of 6 bytes", {6, 6, 1, 2, 3, 4, 5, 6, 255}, -1, [](const BootpReply& r) { return r.dnsCount == 0; }},
      {"one DNS server", {6, 4, 9, 9, 9, 9, 255}, -1,
       [](const BootpReply& r) { return r.dnsCount == 1 && r.dns[1] == 0; }},
      {"lease of 2 bytes", {51, 2, 1, 2, 255}, -1, [](const BootpReply& r) { return !r.hasLease; }},
      {"server id of 8 bytes", {54, 8, 1, 2, 3, 4, 5, 6, 7, 8, 255}, -1,
       [](const BootpReply& r) { return !r.hasServerId; }},
      {"message type of 2 bytes", {53, 2, 5, 5, 255}, -1, [](const BootpReply& r) { return r.messageType == 0; }},
      {"option running past the datagram", {6, 8, 1, 2, 3, 4, 5, 6, 7, 8}, 6,
       [](const BootpReply& r) { return r.dnsCount == 0; }},
      {"length byte missing", {53, 1, 5, 6}, 4,
       [](const BootpReply& r) { return r.messageType == DHCP_ACK && r.dnsCount == 0; }},
      {"no end option", {0, 0, 53, 1, 2}, -1, [](const BootpReply& r) { return r.messageType == DHCP_OFFER; }},
      {"host name with CR LF", {12, 5, 'a', '\r', '\n', 'b', 'c', 255}, -1,
       [](const BootpReply& r) { return !r.hasHostName && r.hostName[0] == 0; }},
      {"domain with an inner zero", {15, 5, 'a', 0, 'x', 'b', 'c', 255}, -1,
       [](const BootpReply& r) { return !r.hasDomain; }},
      {"domain with a terminal escape", {15, 4, 'a', 0x1b, '[', 'b', 255}, -1,
       [](const BootpReply& r) { return !r.hasDomain; }},
      {"host name with a tab", {12, 3, 'a', '\t', 'b', 255}, -1, [](const BootpReply& r) { return !r.hasHostName; }},
      {"host name with DEL", {12, 3, 'a', 0x7f, 'b', 255}, -1, [](const BootpReply& r) { return !r.hasHostName; }},
      {"empty host name", {12, 0, 255}, -1, [](const BootpReply& r) { return !r.hasHostName; }},
      {"DNS servers no query reaches", {6, 12, 224, 0, 0, 5, 255, 255, 255, 255, 0, 0, 0, 0, 255}, -1,
       [](const BootpReply& r) { return r.dnsCount == 0 && r.dns[0] == 0 && r.dns[1] == 0; }},
      {"a loopback DNS server before a usable one", {6, 12, 127, 0, 0, 1, 240, 0, 0, 1, 198, 18, 0, 3, 255}, -1,
       [](const BootpReply& r) { return r.dnsCount == 1 && r.dns[0] == wire("198.18.0.3") && r.dns[1] == 0; }},
      {"three DNS servers, the first multicast", {6, 12, 239, 1, 1, 1, 198, 18, 0, 3, 198, 18, 0, 4, 255}, -1,
       [](const BootpReply& r) {
         return r.dnsCount == 2 && r.dns[0] == wire("198.18.0.3") && r.dns[1] == wire("198.18.0.4");
       }},
      {"NTP server on loopback", {42, 4, 127, 0, 0, 1, 255}, -1, [](const BootpReply& r) { return !r.hasNtp; }},
      {"NTP servers after the broadcast address", {42, 8, 255, 255, 255, 255, 198, 18, 0, 4, 255}, -1,
       [](const BootpReply& r) { return r.hasNtp && r.ntp == wire("198.18.0.4"); }},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.check(parsed(c.options, c.cut))) << c.what;

  std::vector<uint8_t> longName = {12, 200};
  longName.insert(longName.end(), 200, 'n');
  longName.push_back(15);
  // Here 255 is the length of the domain option and not the end option, as it follows the code 15.
  longName.push_back(255);
  longName.insert(longName.end(), 255, 'd');
  const BootpReply r = parsed(longName);
  // The name is cut to the same 63 characters as when one is sent.
  EXPECT_EQ(strlen(r.hostName), 63u);
  // A domain of 255, the most a length byte can announce, is kept whole with its closing zero.
  EXPECT_EQ(strlen(r.domainName), 255u);
}

TEST(BootpReplyOptions, LeaseTimesAreLimitedAndOrdered) {
  auto lease = [](uint32_t v) {
    return std::vector<uint8_t>{51, 4, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  auto timer = [](uint8_t code, uint32_t v) {
    return std::vector<uint8_t>{code, 4, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  };
  // Puts the options in the given order and adds the end option, so the rows can place timers
  // before or after the lease.
  auto join = [](std::vector<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    all.push_back(255);
    return all;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> options;
    // Lease 0 stands for an infinite one, with both timers 0. Longer finite leases are held to 1
    // << 25 seconds. For a lease of 100, timers of 90 and 50 give 90 and 90, as rebinding may not
    // precede renewal. Timers of 500 and 700 give 50 and 100: renewal falls back to half,
    // rebinding stops at the lease. The default rebinding is 700 / 8 = 87, where dividing first
    // would give 84.
    uint32_t lease, renew, rebind;
  } cases[] = {
      {"infinite lease", join({lease(0xFFFFFFFF)}), 0, 0, 0},
      {"huge lease", join({lease(0x7FFFFFFF)}), 1u << 25, 1u << 24, (1u << 25) / 8 * 7},
      {"timers before the lease", join({timer(58, 20), timer(59, 40), lease(60)}), 60, 20, 40},
      {"timers after the lease", join({lease(60), timer(58, 10), timer(59, 30)}), 60, 10, 30},
      {"huge renewal", join({timer(58, 0x7FFFFFFF), lease(0x7FFFFFFF)}), 1u << 25, 1u << 24, (1u << 25) / 8 * 7},
      {"renewal after rebinding", join({lease(100), timer(58, 90), timer(59, 50)}), 100, 90, 90},
      {"timers beyond the lease", join({lease(100), timer(58, 500), timer(59, 700)}), 100, 50, 100},
      {"zero renewal", join({lease(100), timer(58, 0)}), 100, 50, 87},
      {"one second lease", join({lease(1)}), 1, 1, 1},
      {"timers of an infinite lease", join({lease(0xFFFFFFFF), timer(58, 10)}), 0, 0, 0},
  };
  for (const Case& c : cases) {
    BootpReply r = parsed(c.options);
    // The parser runs first, then both timers are corrected in place through the pointers. The
    // expected values hold after the two steps together.
    orderLeaseTimes(r.leaseTime, &r.renewTime, &r.rebindTime);
    EXPECT_EQ(r.leaseTime, c.lease) << c.what;
    EXPECT_EQ(r.renewTime, c.renew) << c.what;
    EXPECT_EQ(r.rebindTime, c.rebind) << c.what;
  }
}

TEST(BootpReplyOptions, OnlyAUsableUnicastLeaseOnItsSubnetIsTaken) {
  struct Case {
    const char* address;
    const char* mask;    // null: no mask option
    const char* router;  // null: no router option
    bool usable;
  } cases[] = {
      {"198.18.0.50", "255.255.255.0", "198.18.0.1", true},
      {"198.18.0.50", nullptr, nullptr, true},
      {"10.1.2.3", nullptr, "10.200.0.1", true},  // class A without a mask: the router is on its /8
      {"198.18.0.50", "255.255.255.254", nullptr, true},
      {"0.0.0.0", "255.255.255.0", "198.18.0.1", false},
      {"0.0.0.9", nullptr, nullptr, false},
      {"127.0.0.5", nullptr, nullptr, false},
      {"224.0.0.5", nullptr, "224.0.0.5", false},
      {"239.1.1.1", "255.255.255.0", nullptr, false},
      {"240.0.0.1", "255.255.255.0", nullptr, false},
      {"255.255.255.255", nullptr, nullptr, false},
      {"198.18.0.255", "255.255.255.0", nullptr, false},  // the subnet's broadcast address
      {"198.18.0.0", "255.255.255.0", nullptr, false},    // its network address
      {"198.18.0.50", "255.0.255.0", nullptr, false},     // not a mask
      {"198.18.0.50", "0.0.0.0", nullptr, false},
      {"198.18.0.50", "255.255.255.0", "224.0.0.5", false},
      {"198.18.0.50", "255.255.255.0", "0.0.0.0", false},
      {"198.18.0.50", "255.255.255.0", "198.18.1.1", false},  // off the subnet
      {"198.18.0.50", "255.255.255.0", "198.18.0.50", false},  // itself
      {"198.18.0.50", "255.255.255.0", "198.18.0.255", false},
      // One address: the router is on the link, whatever its subnet, as long as it is another unicast host.
      {"198.18.0.50", "255.255.255.255", "198.18.1.1", true},
      {"198.18.0.50", "255.255.255.255", "198.18.0.1", true},
      {"198.18.0.50", "255.255.255.255", nullptr, true},
      {"198.18.0.50", "255.255.255.255", "198.18.0.50", false},
      {"198.18.0.50", "255.255.255.255", "224.0.0.5", false},
      {"198.18.0.50", "255.255.255.255", "127.0.0.1", false},
      {"198.18.0.50", "255.255.255.255", "0.0.0.0", false},
      {"198.18.0.50", "255.255.255.255", "255.255.255.255", false},
  };
  for (const Case& c : cases) {
    BootpReply reply;
    reply.yiaddr = wire(c.address);
    reply.hasMask = c.mask != nullptr;
    if (c.mask) reply.mask = wire(c.mask);
    reply.hasRouter = c.router != nullptr;
    if (c.router) reply.router = wire(c.router);
    EXPECT_EQ(c.usable, bootpLeaseUsable(reply))
        << c.address << " mask " << (c.mask ? c.mask : "-") << " router " << (c.router ? c.router : "-");
  }
}

TEST(BootpReplyOptions, MessageTypeScan) {
  const std::vector<uint8_t> sent = sentMessage();
  struct Case {
    std::vector<uint8_t> options;
    // Padding before the type is stepped over, a type behind the end option does not count, and
    // neither does a type option that ends before its value byte.
    int type;
  } cases[] = {{{0, 0, 0, 53, 1, 6, 255}, DHCP_NAK}, {{255, 53, 1, 5}, DHCP_NONE}, {{1, 4, 0, 0, 0, 0}, DHCP_NONE},
               {{53, 1}, DHCP_NONE}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> r = replyTo(sent.data(), c.options);
    EXPECT_EQ(dhcpMessageType(r.data(), static_cast<int>(r.size())), c.type);
  }
}

}  // namespace
