// Fuzz target of the supplicant's texts: a "BSS" reply as it arrives on the control socket, parsed into a scan
// entry with bounded fields; and the same bytes as outside values of a network block, which must stay one value of
// one command each.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/wpawire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  WlanScanEntry entry;
  parseScanEntry(text, size, &entry);
  for (const std::string* field : {&entry.bssid, &entry.freq, &entry.capabilities, &entry.flags, &entry.ssid})
    if (field->size() > 256) __builtin_trap();
  if (entry.channel < 0 || entry.channel > 14) __builtin_trap();
  if (!entry.ie.empty() && (entry.ie.size() < 2 || entry.ie[entry.ie.size() - 1] != 0)) __builtin_trap();

  const std::string value(text, size);
  WlanNetworkSettings s;
  s.ssid = value.substr(0, 32);
  s.encryption = "Auto";
  s.authType = "PEAP";
  s.authName = value;
  s.anonymousName = value;
  std::vector<WpaStep> steps;
  if (!wpaNetworkSteps(s, &steps)) return 0;
  for (const WpaStep& step : steps) {
    for (unsigned char c : step.text)
      if (c < 0x20 || c > 0x7e) __builtin_trap();
    if (step.text.size() > 256) __builtin_trap();
  }
  return 0;
}
