#include <cctype>
#include <cstdio>
#include <cstring>

#include "net/packetfilter.h"

namespace {

// Up to four decimal fields separated by dots, as "%d.%d.%d.%d" scans them; a field outside 0..255 makes the
// result -1. Otherwise the number of fields scanned.
int scanOctets(const char* text, int octets[4]) {
  const char* at = text;
  int scanned = 0;
  while (scanned < 4) {
    if (scanned > 0) {
      if (*at != '.') break;
      ++at;
    }
    while (isspace(static_cast<unsigned char>(*at))) ++at;
    const char* digits = at;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!isdigit(static_cast<unsigned char>(*digits))) break;
    if (*at == '-') return -1;
    long value = 0;
    for (at = digits; isdigit(static_cast<unsigned char>(*at)); ++at) {
      value = value * 10 + (*at - '0');
      if (value > 255) return -1;
    }
    octets[scanned++] = static_cast<int>(value);
  }
  return scanned;
}

void formatDotted(char* out, uint32_t word) {
  int length = 0;
  for (int shift = 24; shift >= 0; shift -= 8)
    length += sprintf(out + length, "%d%c", static_cast<int>((word >> shift) & 0xff), shift ? '.' : ' ');
}

}  // namespace

int parseIpFilterText(const char* text, uint32_t* address, uint32_t* mask, char* display) {
  *address = 0;
  *mask = 0;
  if (!text) return 0;
  int octets[4] = {0, 0, 0, 0};
  const int scanned = scanOctets(text, octets);
  const bool wildcard = strchr(text, '*') != nullptr;
  if (scanned < 0) return 0;
  if (scanned < 4 && !wildcard) return 0;
  // The scanned octets are fixed, the others match anything; a lone "*" matches every address.
  uint32_t a = 0, m = 0;
  for (int i = 0; i < 4; ++i) {
    a <<= 8;
    m <<= 8;
    if (i < scanned) {
      a += static_cast<uint32_t>(octets[i]);
      m += 255;
    }
  }
  *address = a;
  *mask = m;
  if (display) {
    char addressText[20], maskText[20];
    formatDotted(addressText, a);
    formatDotted(maskText, m);
    snprintf(display, ipFilterDisplaySize, " IpAddr:%s IpMask:%s", addressText, maskText);
  }
  return 1;
}
