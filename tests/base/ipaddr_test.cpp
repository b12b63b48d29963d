/*
 * Checks the address value types, mostly through tables that pair an input text with the expected
 * result. IpAddress is covered as a socket address in memory, then for comparison, classification,
 * text output and resolving; MacAddress follows with construction, multicast mapping, parsing and
 * interface lookup. Results are mainly compared as text, so most tests also exercise the
 * formatting methods. The text() buffers of IpAddress are shared and reused, which two of the
 * tests pin down.
 */
#include "base/ipaddr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects what a print method writes to a FILE. The buffer and its size are only dependable once
// the stream is flushed or closed, so fclose comes before the copy, and the buffer then belongs to
// the caller, who frees it. The untyped pointer lets both address types share this helper.
std::string streamText(void (*write)(const void*, FILE*), const void* value) {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&data, &size);
  write(value, stream);
  fclose(stream);
  std::string text(data, size);
  free(data);
  return text;
}

std::string printed(const IpAddress& a) {
  return streamText([](const void* v, FILE* f) { static_cast<const IpAddress*>(v)->print(f); }, &a);
}
std::string printed(const MacAddress& m) {
  return streamText([](const void* v, FILE* f) { static_cast<const MacAddress*>(v)->print(f); }, &m);
}

// A colon in the text selects IPv6 even when the rest does not parse, so "no:colon:address"
// becomes "::" and "abc" becomes 0.0.0.0. A failed parse leaves the zero address of the chosen
// family, and isSet() is false for a zero address however it came about.
TEST(IpAddress, TextConstructorTable) {
  struct Case {
    const char* text;
    bool v6;
    const char* shown;
    bool set;
  } cases[] = {
      {"fe80::1", true, "fe80::1", true},
      {"10.1.2.3", false, "10.1.2.3", true},
      {"abc", false, "0.0.0.0", false},
      {"", false, "0.0.0.0", false},
      {"1.2.3", false, "0.0.0.0", false},
      {"256.1.1.1", false, "0.0.0.0", false},
      {"::", true, "::", false},
      {"::ffff:198.18.0.5", true, "::ffff:198.18.0.5", true},
      {"no:colon:address", true, "::", false},
      {"2001:db8::42", true, "2001:db8::42", true},
  };
  for (const Case& c : cases) {
    IpAddress a(c.text);
    EXPECT_EQ(c.v6, a.isV6()) << c.text;
    EXPECT_EQ(c.v6 ? AF_INET6 : AF_INET, a.family()) << c.text;
    EXPECT_STREQ(c.shown, a.text()) << c.text;
    EXPECT_EQ(c.set, a.isSet()) << c.text;
  }
  // The cast selects the text constructor; a null text gives an unset IPv4 address, as an empty
  // one does.
  IpAddress null(static_cast<const char*>(nullptr));
  EXPECT_FALSE(null.isV6());
  EXPECT_FALSE(null.isSet());
}

TEST(IpAddress, LayoutIsASocketAddress) {
  IpAddress a(198, 18, 0, 1);
  // Ports are passed and stored in network byte order, so callers convert with htons themselves.
  a.setPort(htons(8080));
  const auto* in = reinterpret_cast<const sockaddr_in*>(a.sockAddr());
  EXPECT_EQ(AF_INET, in->sin_family);
  EXPECT_EQ(htons(8080), in->sin_port);
  EXPECT_EQ(inet_addr("198.18.0.1"), in->sin_addr.s_addr);
  EXPECT_EQ(sizeof(sockaddr_in), a.sockAddrLength());

  IpAddress six("fe80::1");
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(six.sockAddr());
  EXPECT_EQ(AF_INET6, in6->sin6_family);
  EXPECT_EQ(0xfe, in6->sin6_addr.s6_addr[0]);
  EXPECT_EQ(1, in6->sin6_addr.s6_addr[15]);
  EXPECT_EQ(sizeof(sockaddr_in6), six.sockAddrLength());

  IpAddress any(true);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(any.sockAddr());
  // Bytes 0 and 1 hold the family. The remaining 26 of the 28 cover port, flow information,
  // address and scope, and have to be zero because the whole structure can be handed to socket
  // calls.
  for (int i = 2; i < 28; ++i) EXPECT_EQ(0, raw[i]) << i;
}

TEST(IpAddress, WordAndOctetConstructorsAgree) {
  // The one-word constructor takes the address in network byte order, just as inet_addr returns
  // it, and ip4() gives it back in that order.
  EXPECT_EQ(IpAddress(198, 18, 3, 4), IpAddress(inet_addr("198.18.3.4")));
  EXPECT_STREQ("255.255.255.255", IpAddress(0xFFFFFFFFu).text());
  EXPECT_EQ(inet_addr("169.254.1.2"), IpAddress(169, 254, 1, 2).ip4());
  EXPECT_STREQ("0.0.0.0", IpAny.text());
  EXPECT_FALSE(IpAny.isV6());
  EXPECT_STREQ("224.0.0.1", IpAllHosts.text());
  EXPECT_STREQ("224.0.1.22", IpSlpGroup.text());
  EXPECT_STREQ("224.0.0.251", IpMdnsGroup.text());
  EXPECT_TRUE(IpAddress(true).isV6());
  EXPECT_STREQ("::", IpAddress(true).text());
}

TEST(IpAddress, EqualityIgnoresThePortButNotTheFamily) {
  IpAddress a(198, 18, 0, 1), b(198, 18, 0, 1);
  a.setPort(htons(1));
  b.setPort(htons(2));
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_NE(IpAddress(198, 18, 0, 1), IpAddress(198, 18, 0, 2));
  // The same 32 bits in an IPv6 value's flow field must not make them equal.
  IpAddress zero4(false), zero6(true);
  // Both values are zero throughout apart from the family, so this comparison fails if equality
  // looks at the address words alone.
  EXPECT_NE(zero4, zero6);
  EXPECT_EQ(IpAddress("fe80::1"), IpAddress("fe80:0::1"));
  EXPECT_NE(IpAddress("fe80::1"), IpAddress("fe80::2"));
}

TEST(IpAddress, CopyCarriesPortAndFamily) {
  IpAddress six("2001:db8::7");
  six.setPort(htons(443));
  IpAddress copy(six);
  EXPECT_EQ(six, copy);
  EXPECT_EQ(htons(443), copy.port());
  IpAddress target(198, 18, 0, 9);
  // Assignment has to replace the family along with the address: the target goes from IPv4 to IPv6
  // here and back again below.
  target.assign(six);
  EXPECT_TRUE(target.isV6());
  EXPECT_STREQ("2001:db8::7", target.text());
  target = IpAddress(169, 254, 0, 1);
  EXPECT_FALSE(target.isV6());
  EXPECT_STREQ("169.254.0.1", target.text());
}

TEST(IpAddress, PredicateTable) {
  struct Case {
    const char* text;
    bool linkLocal, validMask, host;
  } cases[] = {
      {"169.254.7.9", true, false, true},      {"169.255.0.1", false, false, true},
      {"168.254.0.1", false, false, true},     {"255.255.255.0", false, true, false},
      {"255.255.255.1", false, false, true},   {"192.168.1.255", false, false, false},
      {"10.0.0.0", false, true, false},        {"192.168.1.10", false, true, true},
      {"198.18.0.254", false, true, true},     {"fe80::1", false, false, true},
      {"::", false, false, true},              {"255.255.255.255", false, true, false},
      {"255.255.255.127", false, false, true},
  };
  for (const Case& c : cases) {
    IpAddress a(c.text);
    EXPECT_EQ(c.linkLocal, a.isLinkLocal()) << c.text;
    EXPECT_EQ(c.validMask, a.isValidMask()) << c.text;
    EXPECT_EQ(c.host, a.isHostAddress()) << c.text;
  }
}

TEST(IpAddress, Ip4WordOfEachFamily) {
  EXPECT_EQ(inet_addr("198.18.1.2"), IpAddress("198.18.1.2").ip4());
  EXPECT_EQ(inet_addr("198.18.1.2"), IpAddress("::ffff:198.18.1.2").ip4());
  EXPECT_EQ(0u, IpAddress("2001:db8::c612:102").ip4());
}

TEST(IpAddress, ClassfulMaskTable) {
  struct Case {
    const char* address;
    const char* mask;
  } cases[] = {
      {"10.0.0.1", "255.0.0.0"},      {"127.0.0.1", "255.0.0.0"},       {"128.0.0.1", "255.255.0.0"},
      {"172.16.0.1", "255.255.0.0"},  {"191.255.0.1", "255.255.0.0"},   {"192.168.1.1", "255.255.255.0"},
      {"223.1.1.1", "255.255.255.0"}, {"224.0.0.1", "0.0.0.0"},         {"255.255.255.255", "0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.mask, IpAddress(c.address).mask().text()) << c.address;

  // An IPv6 address has no classful mask: the call reports on stderr and returns an unset IPv4
  // address. The message is compared exactly, newline included.
  testing::internal::CaptureStderr();
  IpAddress m = IpAddress("fe80::1").mask();
  EXPECT_EQ("! ERROR, mask() no valid call for IPv6 !\n", testing::internal::GetCapturedStderr());
  EXPECT_FALSE(m.isV6());
  EXPECT_FALSE(m.isSet());
}

TEST(IpAddress, TextFormsOfAnUnknownFamily) {
  IpAddress a(198, 18, 0, 1);
  // Overwrites the family in place to reach the branch that no constructor used here leads to.
  // toText still returns the length written, 7 for "-error-".
  a.sockAddr()->sa_family = AF_UNIX;
  char buffer[IpAddress::TEXT_SIZE];
  EXPECT_EQ(7, a.toText(buffer));
  EXPECT_STREQ("-error-", buffer);
  EXPECT_STREQ("-error-", a.text());
  EXPECT_EQ("198.18.0.1", printed(IpAddress(198, 18, 0, 1)));
  EXPECT_EQ("fe80::1", printed(IpAddress("fe80::1")));
}

TEST(IpAddress, TextBuffersRotateThroughSixteen) {
  IpAddress a(198, 18, 0, 1), b(198, 18, 0, 2);
  const char* first = a.text();
  const char* second = b.text();
  EXPECT_NE(first, second);
  EXPECT_STREQ("198.18.0.1", first);
  EXPECT_STREQ("198.18.0.2", second);
  std::set<const char*> seen{first, second};
  // Two buffers are already in the set, so 14 more calls bring it to 16 and the next one returns
  // to the first. A pointer from text() therefore holds its content only until the sixteenth call
  // after it.
  for (int i = 0; i < 14; ++i) seen.insert(a.text());
  EXPECT_EQ(16u, seen.size());
  EXPECT_EQ(first, a.text());
}

TEST(IpAddress, SixteenConcurrentTextCallsGetSixteenBuffers) {
  std::set<const char*> pointers;
  std::mutex lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      const char* mine[4];
      // Four threads with four calls each make 16, and any buffer handed out twice would leave the
      // set smaller. The calls are made before taking the lock so that they can overlap; the lock
      // guards only the set.
      for (auto& one : mine) one = IpAny.text();
      std::lock_guard<std::mutex> held(lock);
      for (auto* one : mine) pointers.insert(one);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(16u, pointers.size());
}

TEST(IpAddress, ResolveLiteralsWithoutTheResolver) {
  IpAddress a(198, 18, 9, 9);
  EXPECT_EQ(1, a.resolve("192.168.1.10"));
  EXPECT_STREQ("192.168.1.10", a.text());
  EXPECT_EQ(1, a.resolve("fe80::5"));
  EXPECT_TRUE(a.isV6());
  EXPECT_STREQ("fe80::5", a.text());
}

// The same object goes through every refused text, so a partial write by any of them would show in
// the comparison. Nine groups and ":::" are malformed IPv6, and a null pointer is refused like an
// empty text.
TEST(IpAddress, ResolveRefusalsLeaveTheValue) {
  IpAddress a(198, 18, 9, 9);
  for (const char* text : {static_cast<const char*>(nullptr), "", "no:such:thing", "1:2:3:4:5:6:7:8:9", ":::"}) {
    EXPECT_EQ(0, a.resolve(text)) << (text ? text : "(null)");
    EXPECT_STREQ("198.18.9.9", a.text());
  }
}

TEST(MacAddress, ConstructorsTable) {
  const uint8_t raw[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc};
  MacAddress m(raw);
  char buffer[18];
  // The buffer needs 18 bytes: 17 characters and the terminator, which the returned length leaves
  // out. toText writes lower-case digits, while text() writes upper-case ones.
  EXPECT_EQ(17, m.toText(buffer));
  EXPECT_STREQ("00:11:22:aa:bb:cc", buffer);
  EXPECT_STREQ("00:11:22:AA:BB:CC", m.text());
  EXPECT_EQ("00:11:22:aa:bb:cc", printed(m));

  // Three bytes fill only the lower half; the upper half comes from kMacVendorPrefix.
  MacAddress vendor(0x01, 0x02, 0x03);
  EXPECT_EQ(0, memcmp(vendor.bytes(), kMacVendorPrefix, 3));
  EXPECT_EQ(0x01, vendor.bytes()[3]);
  EXPECT_EQ(0x03, vendor.bytes()[5]);

  MacAddress copy(m);
  EXPECT_FALSE(copy != m);
  copy = vendor;
  EXPECT_FALSE(copy != vendor);
  EXPECT_TRUE(copy != m);
}

TEST(MacAddress, MulticastMappingTable) {
  struct Case {
    const char* group;
    const char* mac;
  } cases[] = {
      {"239.255.130.7", "01:00:5e:7f:82:07"},
      {"224.0.0.1", "01:00:5e:00:00:01"},
      {"224.0.0.251", "01:00:5e:00:00:fb"},
      {"224.128.1.22", "01:00:5e:00:01:16"},
  };
  for (const Case& c : cases) {
    char buffer[18];
    MacAddress(IpAddress(c.group)).toText(buffer);
    EXPECT_STREQ(c.mac, buffer) << c.group;
  }
}

// parse returns 1 only when the stored address changes. A 0 can thus mean either a refused text or
// an equal address, as in the first row, and a refused text leaves the old value whole.
// Hexadecimal 100 keeps its low byte 00, which makes that row equal as well.
TEST(MacAddress, ParseTable) {
  const uint8_t start[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  struct Case {
    const char* text;
    int result;
    const char* after;
  } cases[] = {
      {"00:11:22:33:44:55", 0, "00:11:22:33:44:55"},
      {"00:11:22:33:44:56", 1, "00:11:22:33:44:56"},
      {"0:1:2:3:4:5", 1, "00:01:02:03:04:05"},
      {"AB:cd:EF:01:23:45", 1, "ab:cd:ef:01:23:45"},
      {"100:11:22:33:44:55", 0, "00:11:22:33:44:55"},  // each field keeps its low byte
      {"00:11:22:33", 0, "00:11:22:33:44:55"},
      {"00:11", 0, "00:11:22:33:44:55"},
      {"", 0, "00:11:22:33:44:55"},
      {"zz:11:22:33:44:55", 0, "00:11:22:33:44:55"},
  };
  for (const Case& c : cases) {
    MacAddress m(start);
    EXPECT_EQ(c.result, m.parse(c.text)) << c.text;
    char buffer[18];
    m.toText(buffer);
    EXPECT_STREQ(c.after, buffer) << c.text;
  }

  MacAddress m(start);
  // Exactly three fields are accepted as the lower half behind the vendor prefix, whereas two or
  // four are refused in the table above. Repeating the text returns 0 because nothing changes.
  EXPECT_EQ(1, m.parse("aa:bb:cc"));
  EXPECT_EQ(0, memcmp(m.bytes(), kMacVendorPrefix, 3));
  EXPECT_EQ(0xaa, m.bytes()[3]);
  EXPECT_EQ(0xcc, m.bytes()[5]);
  EXPECT_EQ(0, m.parse("aa:bb:cc"));
}

// The loopback interface has an all-zero hardware address, and an interface that does not exist
// gives the same, so zero alone does not tell the two apart.
TEST(MacAddress, HardwareAddressOfAnInterface) {
  MacAddress loopback("lo");
  char buffer[18];
  loopback.toText(buffer);
  EXPECT_STREQ("00:00:00:00:00:00", buffer);
  MacAddress missing("pvz-no-such0");
  missing.toText(buffer);
  EXPECT_STREQ("00:00:00:00:00:00", buffer);
}

}  // namespace
