/*
 * Parses the key=value lines of the identity file into a zeroed record and keeps one copy for the
 * whole process, filled on first use. readDeviceIdentity splits each line at its first '=' and
 * hands it to parseLine, which chooses the field by the key and ignores keys that it does not
 * know. deviceIdentity and reloadDeviceIdentity share the static record: a mutex serialises the
 * filling, and an atomic flag lets later callers pass without the lock. The reference handed out
 * is to that record itself, so a reload changes what earlier callers see.
 */
#include "params/identity.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>

#include "base/rootpath.h"

#ifndef PVZ_FIRMWARE_NUMBER
#define PVZ_FIRMWARE_NUMBER 30
#endif
#ifndef PVZ_SOFTWARE_VERSION
#define PVZ_SOFTWARE_VERSION 0x01020000u
#endif

const int firmwareNumber = PVZ_FIRMWARE_NUMBER;
const uint32_t softwareVersion = PVZ_SOFTWARE_VERSION;

namespace {

void copyText(char (&target)[128], const char* value) {
  strncpy(target, value, sizeof target - 1);
  target[sizeof target - 1] = '\0';
}

uint32_t number(const char* value) { return static_cast<uint32_t>(strtoul(value, nullptr, 10)); }

bool startsWith(const char* line, const char* key) { return strncmp(line, key, strlen(key)) == 0; }

// Pair i starts at offset 3 * i, so the last pair needs a text of 17 characters. A text that ends
// early or a pair that is not hexadecimal ends the parse, and the bytes stored so far stay.
void parseMac(uint8_t (&mac)[6], const char* value) {
  // Separators between the pairs are not checked: ':' and '-' both work.
  for (int i = 0; i < 6; ++i) {
    const char* pair = value + 3 * i;
    unsigned byte = 0;
    if (strnlen(value, 3 * i + 2) < static_cast<size_t>(3 * i + 2) || sscanf(pair, "%02x", &byte) != 1) return;
    mac[i] = static_cast<uint8_t>(byte);
  }
}

// Both counts are taken from the stored copy: "UUP" gives printer_ports 3 and usb_ports 2. A
// printer_ports line further down in the file would set that field again.
void storeDeviceTypes(DeviceIdentity* record, const char* value) {
  copyText(record->device_types, value);
  record->printer_ports = static_cast<uint32_t>(strlen(record->device_types));
  record->usb_ports = 0;
  for (const char* c = record->device_types; *c; ++c)
    if (*c == 'U') ++record->usb_ports;
}

struct NumberKey {
  const char* key;
  uint32_t DeviceIdentity::*field;
};

// In the order in which keys are recognised; the first match wins.
constexpr NumberKey numberKeys[] = {
    {"network_type", &DeviceIdentity::network_type}, {"phy0_addr", &DeviceIdentity::phy0_addr},
    {"printer_ports", &DeviceIdentity::printer_ports}, {"usb_ports_phy", &DeviceIdentity::usb_ports_phy},
    {"hw_major", &DeviceIdentity::hw_major},           {"hw_minor", &DeviceIdentity::hw_minor},
    {"hw_project", &DeviceIdentity::hw_project},       {"year", &DeviceIdentity::year},
    {"month", &DeviceIdentity::month},                 {"serial_no", &DeviceIdentity::serial_no},
    {"creation_time", &DeviceIdentity::creation_time},
};

void parseLine(DeviceIdentity* record, const char* line, const char* value) {
  if (strncmp(line, "product_name", 12) == 0) return copyText(record->product_name, value);
  if (startsWith(line, "default_name")) return copyText(record->default_name, value);
  if (strstr(line, "ethaddr0")) return parseMac(record->ethaddr0, value);
  for (const NumberKey& k : numberKeys)
    if (startsWith(line, k.key)) {
      record->*k.field = number(value);
      return;
    }
  if (strstr(line, "device_types")) storeDeviceTypes(record, value);
}

DeviceIdentity processIdentity;
std::mutex identityMutex;
std::atomic<bool> identityLoaded{false};

}  // namespace

void readDeviceIdentity(DeviceIdentity* record) {
  memset(record, 0, sizeof *record);
  FILE* file = fopen(rootPath("/proc/product_params").c_str(), "r");
  if (!file) return;
  char line[1024];
  while (fgets(line, sizeof line, file)) {
    line[strcspn(line, "\r\n")] = '\0';
    char* equals = strchr(line, '=');
    if (!equals) continue;
    parseLine(record, line, equals + 1);
  }
  fclose(file);
}

const DeviceIdentity& deviceIdentity() {
  // Pairs with the release stores below: a thread that reads true also sees the completely filled
  // record.
  if (identityLoaded.load(std::memory_order_acquire)) return processIdentity;
  std::lock_guard<std::mutex> guard(identityMutex);
  // Asked again under the lock, because another thread may have filled the record while this one
  // waited.
  if (!identityLoaded.load(std::memory_order_relaxed)) {
    readDeviceIdentity(&processIdentity);
    identityLoaded.store(true, std::memory_order_release);
  }
  return processIdentity;
}

void reloadDeviceIdentity() {
  std::lock_guard<std::mutex> guard(identityMutex);
  readDeviceIdentity(&processIdentity);
  identityLoaded.store(true, std::memory_order_release);
}

// The widths are minimums: model 7, year 2021, month 3 and serial number 42 give "00720210300042".
std::string serialNumberText(const DeviceIdentity& identity) {
  char text[48];
  snprintf(text, sizeof text, "%03d%04d%02d%05d", static_cast<int>(identity.hw_project),
           static_cast<int>(identity.year), static_cast<int>(identity.month), static_cast<int>(identity.serial_no));
  return text;
}
