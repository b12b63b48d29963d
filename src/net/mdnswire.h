// The DNS message format of the mDNS/DNS-SD responder: reading names (with compression pointers) and records out
// of a received message, and writing messages whose names are compressed within each datagram and whose records
// are cut into datagrams of bounded size. Nothing here touches sockets or settings, so hostile messages can be fed
// to the reader directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

constexpr int dnsHeaderSize = 12;
constexpr int dnsLabelMax = 63;
constexpr int dnsNameMax = 255;
constexpr uint16_t dnsFlagResponse = 0x8000;
constexpr uint16_t dnsFlagAuthoritative = 0x0400;
constexpr uint16_t dnsFlagTruncated = 0x0200;
constexpr uint16_t dnsClassIn = 1;
constexpr uint16_t dnsCacheFlush = 0x8000;
enum DnsType : uint16_t { dnsTypeA = 1, dnsTypePtr = 12, dnsTypeTxt = 16, dnsTypeSrv = 33, dnsTypeAny = 255 };

// A name as its labels, without the root.
using DnsName = std::vector<std::string>;

// The longest start of the text of at most maxBytes bytes that does not end inside a UTF-8 sequence.
std::string utf8Prefix(const std::string& text, size_t maxBytes);
// Cuts a label to the longest start of at most 63 bytes that does not end inside a UTF-8 sequence.
std::string dnsLabel(const std::string& text);
// Case-insensitive (ASCII) comparison of two labels.
bool dnsLabelEqual(const std::string& a, const std::string& b);

struct DnsHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t counts[4] = {0, 0, 0, 0};  // questions, answers, authority, additional
};

// A cursor over one received message. Every read is checked against the message's end; a failed read leaves the
// reader failed, and every later read fails too.
class DnsReader {
 public:
  DnsReader(const uint8_t* message, int length);

  bool header(DnsHeader* out);
  // The name at the cursor. Compression pointers are followed only backwards, to before where the labels read so
  // far began, so a message cannot make the reader loop; a name beyond 255 bytes fails.
  bool name(DnsName* out);
  bool u16(uint16_t* out);
  bool u32(uint32_t* out);
  bool skip(int count);
  // A name that starts at offset (record data that holds a name, e.g. PTR and SRV data).
  bool nameAt(int offset, DnsName* out);

  int offset() const { return at_; }
  bool failed() const { return failed_; }
  const uint8_t* message() const { return message_; }
  int length() const { return length_; }

 private:
  bool readName(int* at, DnsName* out) const;
  bool fail() {
    failed_ = true;
    return false;
  }

  const uint8_t* message_;
  int length_;
  int at_ = 0;
  bool failed_ = false;
};

// One resource record as read: its data is left in the message at dataOffset.
struct DnsRecord {
  DnsName name;
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  int dataOffset = 0;
  uint16_t dataLength = 0;
};
bool readQuestion(DnsReader* reader, DnsName* name, uint16_t* type, uint16_t* rclass);
bool readRecord(DnsReader* reader, DnsRecord* out);

// The data of a record to write: raw bytes, a name, or SRV's numbers and target.
struct DnsData {
  enum Kind { RAW, NAME, SRV } kind = RAW;
  std::vector<uint8_t> bytes;
  DnsName name;
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
};

enum DnsSection { dnsQuestion = 0, dnsAnswer = 1, dnsAuthority = 2, dnsAdditional = 3 };

// A message being written as one or more datagrams. A datagram is closed once it holds more than segmentLimit
// bytes; at most maxSegments are made and the message stops growing beyond messageLimit bytes. Records must be
// added in section order. Within a datagram, a name (or its ending) written before is written as a pointer to it.
class DnsWriter {
 public:
  static constexpr int segmentLimit = 1200;
  static constexpr int maxSegments = 8;
  static constexpr int messageLimit = 8092;

  DnsWriter(uint16_t id, uint16_t flags);

  // False when the record did not fit any more (it is then not written).
  bool question(const DnsName& name, uint16_t type, uint16_t rclass);
  bool record(DnsSection section, const DnsName& name, uint16_t type, uint16_t rclass, uint32_t ttl,
              const DnsData& data);

  int segments() const { return static_cast<int>(segments_.size()); }
  // The datagram of a segment: header with its own counts (the truncation bit on all but the last), then its body.
  std::vector<uint8_t> datagram(int index) const;
  // Records written into each section, over all segments.
  int count(DnsSection section) const;

 private:
  struct Segment {
    std::vector<uint8_t> bytes;  // header room included, so offsets are from the message start
    uint16_t counts[4] = {0, 0, 0, 0};
    std::map<std::string, uint16_t> names;  // lower-case name ending -> its offset
  };
  bool append(DnsSection section, const DnsName& name, const uint8_t* fixed, size_t fixedLength,
              const DnsData* data);
  void writeName(Segment* segment, const DnsName& name) const;
  Segment* segmentFor();
  int totalBytes() const;

  uint16_t id_;
  uint16_t flags_;
  std::vector<Segment> segments_;
  bool full_ = false;
};
