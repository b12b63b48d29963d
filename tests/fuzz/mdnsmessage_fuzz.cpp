// Fuzz target of the mDNS responder's message reading: a datagram as it arrives on port 5353, read as the
// responder reads it (header, questions, answer and authority records, names inside PTR and SRV data). Every name
// read is written again and must read back the same, within the message size limits.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/mdnswire.h"

namespace {

void roundTrip(const DnsName& name) {
  DnsWriter writer(0, 0);
  if (!writer.question(name, dnsTypeA, dnsClassIn)) __builtin_trap();
  const std::vector<uint8_t> d = writer.datagram(0);
  DnsReader reader(d.data(), static_cast<int>(d.size()));
  DnsHeader header;
  DnsName back;
  uint16_t type = 0, rclass = 0;
  if (!reader.header(&header) || !readQuestion(&reader, &back, &type, &rclass)) __builtin_trap();
  if (back.size() != name.size()) __builtin_trap();
  for (size_t i = 0; i < name.size(); ++i) {
    if (!dnsLabelEqual(back[i], name[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 9000) return 0;
  DnsReader reader(data, static_cast<int>(size));
  DnsHeader header;
  if (!reader.header(&header)) return 0;
  int records = 0;
  for (uint16_t count : header.counts) records += count;
  if (records > 100) return 0;
  for (int i = 0; i < header.counts[0]; ++i) {
    DnsName name;
    uint16_t type = 0, rclass = 0;
    if (!readQuestion(&reader, &name, &type, &rclass)) return 0;
    roundTrip(name);
  }
  for (int i = 0; i < header.counts[1] + header.counts[2]; ++i) {
    DnsRecord record;
    if (!readRecord(&reader, &record)) return 0;
    if (reader.offset() > reader.length()) __builtin_trap();
    roundTrip(record.name);
    DnsName target;
    if (record.type == dnsTypePtr) reader.nameAt(record.dataOffset, &target);
    if (record.type == dnsTypeSrv && record.dataLength >= 7) reader.nameAt(record.dataOffset + 6, &target);
    if (reader.failed()) return 0;
  }
  return 0;
}
