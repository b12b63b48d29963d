/*
 * Parses DNS messages with a cursor that stays failed after the first bad read, and builds
 * messages that may spread over several datagrams. A reader takes the header first, then the
 * questions and records in the order they lie, since each read starts where the last one stopped.
 * On the writing side questions and records both pass through append, which writes an entry whole
 * or takes it back, and datagram() puts the real header on afterwards. Compression offsets count
 * from the start of a datagram, so header room is reserved from the outset.
 */
#include "net/mdnswire.h"

#include <cstring>

namespace {

// High byte first, as DNS wants it: 0x8400 goes out as 84 00. Bits above the sixteenth are
// dropped.
void put16(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value >> 8));
  out->push_back(static_cast<uint8_t>(value));
}

void put32(std::vector<uint8_t>* out, uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xffff);
}

// Independent of the locale, and bytes of UTF-8 sequences pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The compression key of the name from label index first on: each label with its length, in lower case.
std::string endingKey(const DnsName& name, size_t first) {
  std::string key;
  for (size_t i = first; i < name.size(); ++i) {
    const std::string label = dnsLabel(name[i]);
    // An empty label would be written as a zero length and end the name early; writeName skips it
    // too, so key and bytes agree.
    if (label.empty()) continue;
    // The length keeps label borders apart: "ab","c" and "a","bc" would otherwise share the key
    // "abc".
    key.push_back(static_cast<char>(label.size()));
    for (char c : label) key.push_back(lower(c));
  }
  return key;
}

}  // namespace

std::string utf8Prefix(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // Back over continuation bytes to the start of the sequence that does not fit whole.
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string dnsLabel(const std::string& text) { return utf8Prefix(text, dnsLabelMax); }

bool dnsLabelEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Reading

DnsReader::DnsReader(const uint8_t* message, int length) : message_(message), length_(length > 0 ? length : 0) {}

bool DnsReader::u16(uint16_t* out) {
  // A failed read moves nothing and leaves the output untouched; since the failure sticks, a chain
  // of reads can be tested once at its end.
  if (failed_ || at_ + 2 > length_) return fail();
  *out = static_cast<uint16_t>(message_[at_] << 8 | message_[at_ + 1]);
  at_ += 2;
  return true;
}

bool DnsReader::u32(uint32_t* out) {
  uint16_t high = 0;
  uint16_t low = 0;
  if (!u16(&high) || !u16(&low)) return false;
  *out = static_cast<uint32_t>(high) << 16 | low;
  return true;
}

bool DnsReader::skip(int count) {
  // Ending exactly at the message's end is allowed; the next read of a byte then fails.
  if (failed_ || count < 0 || at_ + count > length_) return fail();
  at_ += count;
  return true;
}

bool DnsReader::header(DnsHeader* out) {
  if (!u16(&out->id) || !u16(&out->flags)) return false;
  // The counts are taken as sent, so loops over them must also stop at a failed read.
  for (uint16_t& count : out->counts) {
    if (!u16(&count)) return false;
  }
  return true;
}

// Moves *at past the name as it lies here, not past what a pointer leads to. With "local" at 12
// and 04 "_tcp" C0 0C at 19, reading from 19 gives "_tcp","local" and sets *at to 26. On failure
// *at stays, but out may hold some labels.
bool DnsReader::readName(int* at, DnsName* out) const {
  out->clear();
  int position = *at;
  // Where the labels read since the last jump began: a pointer must lead to before it.
  int runStart = position;
  bool jumped = false;
  int nameBytes = 1;  // the root's zero byte
  for (;;) {
    if (position < 0 || position >= length_) return false;
    const uint8_t length = message_[position];
    if (length == 0) {
      if (!jumped) *at = position + 1;
      return true;
    }
    if ((length & 0xC0) == 0xC0) {
      if (position + 1 >= length_) return false;
      const int target = (length & 0x3F) << 8 | message_[position + 1];
      // Each jump must land before the start of the current run, so runStart falls every time and
      // a pointer to itself or forward is refused.
      if (target >= runStart) return false;
      if (!jumped) *at = position + 2;
      jumped = true;
      runStart = target;
      position = target;
      continue;
    }
    if (length & 0xC0) return false;  // the extended label types are not used by mDNS
    if (position + 1 + length > length_) return false;
    nameBytes += 1 + length;
    if (nameBytes > dnsNameMax) return false;
    out->emplace_back(reinterpret_cast<const char*>(message_ + position + 1), length);
    position += 1 + length;
  }
}

bool DnsReader::name(DnsName* out) {
  if (failed_ || !readName(&at_, out)) return fail();
  return true;
}

bool DnsReader::nameAt(int offset, DnsName* out) {
  // Works on a copy, so the cursor stays put; a bad name still fails the reader for later records
  // as well.
  int at = offset;
  if (failed_ || !readName(&at, out)) return fail();
  return true;
}

bool readQuestion(DnsReader* reader, DnsName* name, uint16_t* type, uint16_t* rclass) {
  return reader->name(name) && reader->u16(type) && reader->u16(rclass);
}

bool readRecord(DnsReader* reader, DnsRecord* out) {
  if (!reader->name(&out->name) || !reader->u16(&out->type) || !reader->u16(&out->rclass) ||
      !reader->u32(&out->ttl) || !reader->u16(&out->dataLength))
    return false;
  // The data stays in the message because names inside it may point back to earlier parts; nameAt
  // needs this offset.
  out->dataOffset = reader->offset();
  return reader->skip(out->dataLength);
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

DnsWriter::DnsWriter(uint16_t id, uint16_t flags) : id_(id), flags_(flags) {
  segments_.emplace_back();
  // Zero bytes hold the header's place, so that sizes in bytes are also offsets in the finished
  // datagram.
  segments_.back().bytes.resize(dnsHeaderSize);
}

int DnsWriter::totalBytes() const {
  int total = 0;
  for (const Segment& segment : segments_) total += static_cast<int>(segment.bytes.size());
  return total;
}

DnsWriter::Segment* DnsWriter::segmentFor() {
  // Tested before an entry is added, so a datagram may exceed the limit by its last entry: at 1200
  // bytes it takes one more, at 1201 a new one is opened.
  if (static_cast<int>(segments_.back().bytes.size()) <= segmentLimit) return &segments_.back();
  if (static_cast<int>(segments_.size()) >= maxSegments) return nullptr;
  segments_.emplace_back();
  segments_.back().bytes.resize(dnsHeaderSize);
  return &segments_.back();
}

void DnsWriter::writeName(Segment* segment, const DnsName& name) const {
  for (size_t i = 0; i < name.size(); ++i) {
    // Tries the longest ending first. After "_ipp._tcp.local" at 12, "_http._tcp.local" writes
    // only "_http" and then C0 11, a pointer to "_tcp" at 17.
    const std::string key = endingKey(name, i);
    if (key.empty()) break;
    auto known = segment->names.find(key);
    if (known != segment->names.end()) {
      put16(&segment->bytes, 0xC000u | known->second);
      return;
    }
    const std::string label = dnsLabel(name[i]);
    if (label.empty()) continue;
    const size_t offset = segment->bytes.size();
    // A pointer has 14 bits for the offset, so a name starting later is not recorded.
    if (offset < 0x4000) segment->names.emplace(key, static_cast<uint16_t>(offset));
    segment->bytes.push_back(static_cast<uint8_t>(label.size()));
    segment->bytes.insert(segment->bytes.end(), label.begin(), label.end());
  }
  segment->bytes.push_back(0);
}

bool DnsWriter::append(DnsSection section, const DnsName& name, const uint8_t* fixed, size_t fixedLength,
                       const DnsData* data) {
  if (full_) return false;
  Segment* segment = segmentFor();
  if (!segment) {
    full_ = true;
    return false;
  }
  const size_t before = segment->bytes.size();
  // Taken so that an undone entry leaves no offsets to bytes that were cut off; later names would
  // point to them.
  const std::map<std::string, uint16_t> namesBefore = segment->names;
  writeName(segment, name);
  segment->bytes.insert(segment->bytes.end(), fixed, fixed + fixedLength);
  if (data) {
    const size_t lengthAt = segment->bytes.size();
    // Room for the length, which is known only once the name has been compressed.
    put16(&segment->bytes, 0);
    if (data->kind == DnsData::RAW) {
      segment->bytes.insert(segment->bytes.end(), data->bytes.begin(), data->bytes.end());
    } else {
      if (data->kind == DnsData::SRV) {
        put16(&segment->bytes, data->priority);
        put16(&segment->bytes, data->weight);
        put16(&segment->bytes, data->port);
      }
      writeName(segment, data->name);
    }
    // Leaves out the length field itself: SRV data with a fully compressed target is 6 + 2 = 8
    // bytes. Data too long for sixteen bits also exceeds messageLimit and is taken back below.
    const size_t dataLength = segment->bytes.size() - lengthAt - 2;
    segment->bytes[lengthAt] = static_cast<uint8_t>(dataLength >> 8);
    segment->bytes[lengthAt + 1] = static_cast<uint8_t>(dataLength);
  }
  if (totalBytes() > messageLimit) {
    segment->bytes.resize(before);
    segment->names = namesBefore;
    // A datagram opened for this record alone would go out empty.
    if (segment->bytes.size() == dnsHeaderSize && segments_.size() > 1) segments_.pop_back();
    // Final for the message: a smaller entry later is refused too, so nothing is written after a
    // gap.
    full_ = true;
    return false;
  }
  ++segment->counts[section];
  return true;
}

bool DnsWriter::question(const DnsName& name, uint16_t type, uint16_t rclass) {
  std::vector<uint8_t> fixed;
  put16(&fixed, type);
  put16(&fixed, rclass);
  // Without data, append writes no length field, as a question has none.
  return append(dnsQuestion, name, fixed.data(), fixed.size(), nullptr);
}

bool DnsWriter::record(DnsSection section, const DnsName& name, uint16_t type, uint16_t rclass, uint32_t ttl,
                       const DnsData& data) {
  std::vector<uint8_t> fixed;
  put16(&fixed, type);
  put16(&fixed, rclass);
  put32(&fixed, ttl);
  return append(section, name, fixed.data(), fixed.size(), &data);
}

int DnsWriter::count(DnsSection section) const {
  int total = 0;
  for (const Segment& segment : segments_) total += segment.counts[section];
  return total;
}

std::vector<uint8_t> DnsWriter::datagram(int index) const {
  if (index < 0 || index >= segments()) return {};
  const Segment& segment = segments_[static_cast<size_t>(index)];
  std::vector<uint8_t> out;
  put16(&out, id_);
  // Decided at the time of the call, so fetch datagrams only after the last record; one fetched
  // earlier could lack the truncation bit.
  const bool last = index == segments() - 1;
  put16(&out, last ? flags_ : flags_ | dnsFlagTruncated);
  for (uint16_t count : segment.counts) put16(&out, count);
  out.insert(out.end(), segment.bytes.begin() + dnsHeaderSize, segment.bytes.end());
  return out;
}
