// The DNS message codec of the mDNS responder: names compressed within a datagram, records cut into datagrams,
// hostile names (pointer loops, forward pointers, overlong names and labels) and labels cut at a UTF-8 boundary.
#include "net/mdnswire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Hexadecimal digits, blanks ignored.
std::vector<uint8_t> fromHex(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// "a.b.c" as labels.
DnsName nameOf(const std::string& dotted) {
  DnsName name;
  size_t start = 0;
  for (size_t dot; (dot = dotted.find('.', start)) != std::string::npos; start = dot + 1)
    name.push_back(dotted.substr(start, dot - start));
  name.push_back(dotted.substr(start));
  return name;
}

bool dnsNameEqual(const DnsName& a, const DnsName& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!dnsLabelEqual(a[i], b[i])) return false;
  }
  return true;
}

std::string dotted(const DnsName& name) {
  std::string out;
  for (const std::string& label : name) out += (out.empty() ? "" : ".") + label;
  return out;
}

TEST(MdnsWire, NamesAreCompressedWithinAMessage) {
  struct Case {
    std::vector<const char*> names;  // written as questions of type A, class IN, in this order
    const char* body;                // the bytes after the header, in hexadecimal
  } cases[] = {
      // The common ending "local" at offset 14 is pointed to.
      {{"a.local", "b.local"}, "01 61 05 6c6f63616c 00 0001 0001  01 62 c00e 0001 0001"},
      // A whole name again, in other letter case: one pointer to its start.
      {{"Dev.local", "dEV.LOCAL"}, "03 446576 05 6c6f63616c 00 0001 0001  c00c 0001 0001"},
      // An instance name first: the service type name and the other service's ending point into it.
      {{"x._http._tcp.local", "_http._tcp.local", "_https._tcp.local"},
       "01 78 05 5f68747470 04 5f746370 05 6c6f63616c 00 0001 0001  c00e 0001 0001  06 5f6874747073 c014 0001 0001"},
      // Nothing in common: written whole.
      {{"a.b", "c.d"}, "01 61 01 62 00 0001 0001  01 63 01 64 00 0001 0001"},
  };
  for (const Case& c : cases) {
    DnsWriter writer(0, 0);
    for (const char* name : c.names) ASSERT_TRUE(writer.question(nameOf(name), dnsTypeA, dnsClassIn));
    const std::vector<uint8_t> datagram = writer.datagram(0);
    ASSERT_GE(datagram.size(), 12u);
    EXPECT_EQ(fromHex(c.body), std::vector<uint8_t>(datagram.begin() + 12, datagram.end())) << c.names[0];
    // Read back, every name comes out as written.
    DnsReader reader(datagram.data(), static_cast<int>(datagram.size()));
    DnsHeader header;
    ASSERT_TRUE(reader.header(&header));
    ASSERT_EQ(c.names.size(), header.counts[0]);
    for (const char* name : c.names) {
      DnsName read;
      uint16_t type = 0, rclass = 0;
      ASSERT_TRUE(readQuestion(&reader, &read, &type, &rclass));
      EXPECT_TRUE(dnsNameEqual(nameOf(name), read)) << name << " read as " << dotted(read);
    }
  }
}

TEST(MdnsWire, RecordDataNamesAreCompressedAndReadBack) {
  DnsWriter writer(0x1234, dnsFlagResponse | dnsFlagAuthoritative);
  DnsData ptr;
  ptr.kind = DnsData::NAME;
  ptr.name = nameOf("Dev._http._tcp.local");
  ASSERT_TRUE(writer.record(dnsAnswer, nameOf("_http._tcp.local"), dnsTypePtr, dnsClassIn, 7200, ptr));
  DnsData srv;
  srv.kind = DnsData::SRV;
  srv.port = 80;
  srv.name = nameOf("host.local");
  ASSERT_TRUE(writer.record(dnsAdditional, ptr.name, dnsTypeSrv, dnsClassIn | dnsCacheFlush, 60, srv));
  const std::vector<uint8_t> d = writer.datagram(0);
  // Header, then the PTR owner whole (17 bytes), its data "Dev" and a pointer to the owner (6 bytes), the SRV
  // owner a pointer to the PTR data, the SRV target "host" and a pointer to "local".
  const std::vector<uint8_t> head = {0x12, 0x34, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(head, std::vector<uint8_t>(d.begin(), d.begin() + 12));
  EXPECT_EQ(12u + 18 + 10 + 6 + 2 + 10 + 6 + 7, d.size());

  DnsReader reader(d.data(), static_cast<int>(d.size()));
  DnsHeader header;
  ASSERT_TRUE(reader.header(&header));
  DnsRecord record;
  ASSERT_TRUE(readRecord(&reader, &record));
  EXPECT_EQ("_http._tcp.local", dotted(record.name));
  DnsName data;
  ASSERT_TRUE(reader.nameAt(record.dataOffset, &data));
  EXPECT_EQ("Dev._http._tcp.local", dotted(data));
  ASSERT_TRUE(readRecord(&reader, &record));
  EXPECT_EQ("Dev._http._tcp.local", dotted(record.name));
  EXPECT_EQ(dnsClassIn | dnsCacheFlush, record.rclass);
  EXPECT_EQ(60u, record.ttl);
  ASSERT_TRUE(reader.nameAt(record.dataOffset + 6, &data));
  EXPECT_EQ("host.local", dotted(data));
  EXPECT_EQ(reader.length(), reader.offset());
}

// Records of an owner name with one label of 63 digits and "local": 85 bytes for the first in a datagram, 80 for
// each further one (its "local" a pointer), so a datagram closes after 15 of them at 1217 bytes, and the seventh
// datagram holds 9 more before the message reaches 8092 bytes.
TEST(MdnsWire, RecordsAreCutIntoDatagrams) {
  struct Case {
    int records;
    int written;
    int segments;
  } cases[] = {
      {1, 1, 1}, {15, 15, 1}, {16, 16, 2}, {30, 30, 2}, {31, 31, 3}, {99, 99, 7}, {100, 99, 7}, {140, 99, 7},
  };
  for (const Case& c : cases) {
    DnsWriter writer(7, dnsFlagResponse);
    std::vector<std::string> owners;
    int written = 0;
    for (int i = 0; i < c.records; ++i) {
      char label[64];
      snprintf(label, sizeof label, "%063d", i);
      DnsData data;
      data.bytes = {198, 18, 0, 2};
      if (writer.record(dnsAnswer, {label, "local"}, dnsTypeA, dnsClassIn, 60, data)) {
        ++written;
        owners.push_back(std::string(label) + ".local");
      }
    }
    EXPECT_EQ(c.written, written) << c.records;
    ASSERT_EQ(c.segments, writer.segments()) << c.records;
    EXPECT_EQ(c.written, writer.count(dnsAnswer));

    // Each datagram stands alone: its own counts, its pointers within it, the truncation bit on all but the last.
    std::vector<std::string> seen;
    size_t total = 0;
    for (int s = 0; s < writer.segments(); ++s) {
      const std::vector<uint8_t> d = writer.datagram(s);
      total += d.size();
      EXPECT_LE(d.size(), 1200u + 85u);
      DnsReader reader(d.data(), static_cast<int>(d.size()));
      DnsHeader header;
      ASSERT_TRUE(reader.header(&header));
      EXPECT_EQ(7, header.id);
      EXPECT_EQ(s + 1 < writer.segments(), (header.flags & dnsFlagTruncated) != 0) << c.records << " " << s;
      for (int r = 0; r < header.counts[dnsAnswer]; ++r) {
        DnsRecord record;
        ASSERT_TRUE(readRecord(&reader, &record));
        seen.push_back(dotted(record.name));
      }
      EXPECT_EQ(reader.length(), reader.offset());
    }
    EXPECT_LE(total, 8092u);
    EXPECT_EQ(owners, seen) << c.records;
  }
}

TEST(MdnsWire, HostileNamesAreRefused) {
  const std::string header("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  struct Case {
    const char* what;
    std::string message;  // the name starts at offset 12 unless start says otherwise
    int start;
    std::string name;  // the name read, empty when refused
  } cases[] = {
      {"a pointer to itself", header + std::string("\xc0\x0c", 2), 12, ""},
      {"a forward pointer", header + std::string("\xc0\x0e\x01" "a\x00", 5), 12, ""},
      {"a label and a pointer back to it", header + std::string("\x01" "a\xc0\x0c", 4), 12, ""},
      {"a pointer back into the same run", header + std::string("\x01" "a\x01" "b\xc0\x0e", 6), 12, ""},
      {"two names pointing at each other", header + std::string("\x01" "a\xc0\x10\x01" "b\xc0\x0c", 8), 16, ""},
      {"a backward pointer", header + std::string("\x01" "a\x00\x01" "b\xc0\x0c", 7), 15, "b.a"},
      {"a chain of backward pointers",
       header + std::string("\x01" "a\x00\x01" "b\xc0\x0c\x01" "c\xc0\x0f", 11), 19, "c.b.a"},
      {"an extended label type", header + std::string("\x41" "a\x00", 3), 12, ""},
      {"a label past the end", header + std::string("\x05" "ab", 3), 12, ""},
      {"no end", header + std::string("\x01" "a", 2), 12, ""},
      {"half a pointer", header + std::string("\x01" "a\xc0", 3), 12, ""},
      {"a name of 255 bytes with its root", header + std::string(1, '\x3f') + std::string(63, 'a') + "\x3f" + std::string(63, 'b') +
                                  "\x3f" + std::string(63, 'c') + "\x3d" + std::string(61, 'd') + std::string(1, '\0'),
       12, ""},
      {"a name over 255 bytes", header + std::string(1, '\x3f') + std::string(63, 'a') + "\x3f" + std::string(63, 'b') +
                                    "\x3f" + std::string(63, 'c') + "\x3e" + std::string(62, 'd') + std::string(1, '\0'),
       12, ""},
  };
  // The name of 255 bytes with its root: four labels of 63, 63, 63 and 61 bytes.
  cases[11].name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                   std::string(61, 'd');
  for (const Case& c : cases) {
    DnsReader reader(reinterpret_cast<const uint8_t*>(c.message.data()), static_cast<int>(c.message.size()));
    DnsName name;
    const bool read = reader.nameAt(c.start, &name);
    EXPECT_EQ(!c.name.empty(), read) << c.what;
    if (read) {
      EXPECT_EQ(c.name, dotted(name)) << c.what;
    }
    EXPECT_EQ(!read, reader.failed()) << c.what;
  }
}

TEST(MdnsWire, LongLabelsAreCutAtACharacterBoundary) {
  const std::string e2 = "\xc3\xa9";          // é
  const std::string e3 = "\xe2\x82\xac";      // €
  const std::string e4 = "\xf0\x9f\x96\xa8";  // printer emoji
  struct Case {
    std::string label;
    size_t length;
  } cases[] = {
      {std::string(63, 'a'), 63},
      {std::string(64, 'a'), 63},
      {std::string(200, 'a'), 63},
      {std::string(62, 'a') + e2, 62},
      {std::string(61, 'a') + e2, 63},
      {std::string(61, 'a') + e3, 61},
      {std::string(60, 'a') + e3 + "b", 63},
      {std::string(62, 'a') + e4, 62},
      {std::string(59, 'a') + e4 + "b", 63},
      {std::string(60, 'a') + e4, 60},
      {"short", 5},
  };
  for (const Case& c : cases) {
    const std::string cut = dnsLabel(c.label);
    EXPECT_EQ(c.length, cut.size()) << c.label;
    EXPECT_EQ(c.label.substr(0, c.length), cut);
  }
  // The writer writes no label longer than 63 bytes, even when handed one.
  DnsWriter writer(0, 0);
  ASSERT_TRUE(writer.question({std::string(61, 'a') + e3 + "tail", "local"}, dnsTypeA, dnsClassIn));
  const std::vector<uint8_t> d = writer.datagram(0);
  EXPECT_EQ(61, d[12]);
  DnsReader reader(d.data(), static_cast<int>(d.size()));
  DnsName name;
  ASSERT_TRUE(reader.nameAt(12, &name));
  EXPECT_EQ(std::string(61, 'a'), name[0]);
}

}  // namespace
