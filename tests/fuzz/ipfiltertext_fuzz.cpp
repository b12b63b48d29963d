// Fuzz target of the packet filter's address texts: a usable text gives a mask of whole leading octets and an
// address inside it, an unusable one gives nothing, and the display text stays inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/packetfilter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t address = 1, mask = 1;
  char display[ipFilterDisplaySize + 1];
  memset(display, 0x5a, sizeof display);
  const int usable = parseIpFilterText(text.c_str(), &address, &mask, display);
  if (display[ipFilterDisplaySize] != 0x5a) __builtin_trap();
  if (!usable) {
    if (address != 0 || mask != 0) __builtin_trap();
    return 0;
  }
  if (mask != 0 && mask != 0xff000000u && mask != 0xffff0000u && mask != 0xffffff00u && mask != 0xffffffffu)
    __builtin_trap();
  if ((address & ~mask) != 0) __builtin_trap();
  if (memchr(display, 0, ipFilterDisplaySize) == nullptr || strncmp(display, " IpAddr:", 8) != 0) __builtin_trap();
  return 0;
}
