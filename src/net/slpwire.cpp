/*
 * Reads SLP version 1 service requests and writes the reply into the same buffer. A datagram
 * passes through parseSlpRequest, which walks its length fields, then parseSlpPredicate, which
 * cuts the attribute list at commas, and applyItem, which fills the SlpRequest. For the answer,
 * slpReplyUrl makes the text and buildSlpReply puts it behind the header. No state is kept between
 * calls, but a request must be parsed before its reply is built, because the reply overwrites it.
 */
#include "net/slpwire.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// High byte first: 0x01 0x2c reads as 300. Callers check beforehand that both bytes lie within the
// datagram.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Bits above the lower 16 are lost, so buildSlpReply limits its lengths first.
void write16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The first word of text; text keeps what follows it.
std::string_view takeWord(std::string_view* text) {
  size_t end = 0;
  while (end < text->size() && !isBlank((*text)[end])) ++end;
  std::string_view word = text->substr(0, end);
  text->remove_prefix(end);
  return word;
}

// Four decimal numbers separated by dots, each taken modulo 256; the network-order word, 0 when it does not parse.
uint32_t parseDottedQuad(std::string_view text) {
  uint8_t octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return 0;
      text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
    uint32_t value = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      value = value * 10 + static_cast<uint32_t>(text.front() - '0');
      // Masking after each digit also keeps a long run of digits from overflowing: 300 goes 3, 30,
      // 44.
      value &= 0xff;  // only the remainder modulo 256 counts
      text.remove_prefix(1);
    }
    octets[i] = static_cast<uint8_t>(value);
  }
  uint32_t word;
  // Copying the bytes in order gives a network-order word whatever the host's byte order.
  memcpy(&word, octets, 4);
  return word;
}

bool keyIs(std::string_view key, const char* name) {
  return key.size() == strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
}

void applyItem(std::string_view item, SlpRequest* out) {
  item = skipBlanks(item);
  std::string_view key = takeWord(&item);
  if (key.empty() || key.size() > static_cast<size_t>(slpKeyMax)) return;
  // The key ends at a blank: "key==value" is one word and matches nothing.
  item = skipBlanks(item);
  if (item.substr(0, 2) != "==") return;
  item.remove_prefix(2);
  item = skipBlanks(item);
  std::string_view value = takeWord(&item);
  if (value.empty()) return;

  if (keyIs(key, "X-QZV-NAME")) {
    // An overlong name is ignored, not cut, so a shortened name can never match.
    if (value.size() > static_cast<size_t>(slpNameMax)) return;
    out->named = true;
    out->name.assign(value.data(), value.size());
    return;
  }
  uint32_t* field = nullptr;
  if (keyIs(key, "X-QZV-IP")) field = &out->address;
  if (keyIs(key, "X-QZV-IPMASK")) field = &out->netmask;
  if (keyIs(key, "X-QZV-IPGATE")) field = &out->gateway;
  if (!field) return;
  const uint32_t parsed = parseDottedQuad(value);
  // A value that does not parse leaves the field alone; of repeated keys, the last one that parses
  // wins.
  if (parsed) *field = parsed;
}

}  // namespace

bool parseSlpPredicate(const char* predicate, size_t length, SlpRequest* out) {
  std::string_view text(predicate, length);
  const size_t type = text.find(slpServiceType);
  if (type == std::string_view::npos) return false;
  text.remove_prefix(type + strlen(slpServiceType));
  for (int slash = 0; slash < 2; ++slash) {
    const size_t at = text.find('/');
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + 1);
  }
  text = text.substr(0, text.find('/'));
  // An empty list is still a valid request, with nothing filled in.
  while (!text.empty()) {
    const size_t comma = text.find(',');
    applyItem(text.substr(0, comma), out);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return true;
}

bool parseSlpRequest(const uint8_t* data, int length, SlpRequest* out) {
  *out = SlpRequest();
  // The header and the first length field must be there before anything is read.
  if (!data || length < slpHeaderSize + 2) return false;
  if (data[0] != 1 || data[1] != 1) return false;
  const size_t size = static_cast<size_t>(length);
  size_t at = slpHeaderSize;
  // With 5 bytes of responders, at becomes 12 + 2 + 5 = 19, and the predicate's text starts at 21.
  at += 2 + read16(data + at);  // the previous responders are not looked at
  if (at + 2 > size) return false;
  const size_t predicateLength = read16(data + at);
  at += 2;
  if (predicateLength > static_cast<size_t>(slpPredicateMax) || at + predicateLength > size) return false;
  return parseSlpPredicate(reinterpret_cast<const char*>(data + at), predicateLength, out);
}

std::string slpReplyUrl(const SlpUrlFields& f) {
  char text[1024];
  snprintf(text, sizeof text,
           "%s//%s;x-qzv-name=%s;x-qzv-mode=prot;x-qzv-ver=%d.%d.%d;x-qzv-nettype=%s;x-qzv-swid=%d;"
           "x-qzv-product=%s;x-qzv-up=%d,%d;x-qzv-ids=%04d%c%c%c%c%08xl%d;x-qzv-project=%04x:%d.%d",
           slpServiceType, f.localAddress.c_str(), f.name.c_str(), f.version[0], f.version[1], f.version[2],
           f.wlan ? "WLAN" : "ETHER", 6, f.product.c_str(), f.plainPort, f.tlsPort, 0, 'Q', 'X', 'P', 'R', 0u, 0,
           f.project, static_cast<int>(f.major), static_cast<int>(f.minor));
  std::string url(text);
  // Appended to the string, outside the array, so the bound of 1023 characters above cannot cut it
  // off.
  if (f.limitedAccess) url += ";x-limited-access";
  return url;
}

int buildSlpReply(uint8_t* buffer, int capacity, const std::string& url) {
  const int total = slpReplyUrlOffset + static_cast<int>(url.size());
  // The total has to fit the 16-bit length field as well as the buffer; a URL of 100 characters
  // makes 120 bytes.
  if (url.size() > 0xffff - slpReplyUrlOffset || total > capacity) return 0;
  buffer[0] = 1;
  buffer[1] = 2;
  write16(buffer + 2, static_cast<uint32_t>(total));
  // Bytes 5 to 11 are not written, so the buffer must still hold the request's header here.
  buffer[4] = 0;
  write16(buffer + 12, 0);
  write16(buffer + 14, 1);
  write16(buffer + 16, slpUrlLifetime);
  write16(buffer + 18, static_cast<uint32_t>(url.size()));
  memcpy(buffer + slpReplyUrlOffset, url.data(), url.size());
  return total;
}
