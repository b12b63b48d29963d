// The device identity written by the firmware into "/proc/product_params", and the build's version values.
#pragma once

#include <cstdint>
#include <string>

// Field names follow the keys of the identity file. All zero until read.
struct DeviceIdentity {
  uint32_t hw_project;  // model code
  uint32_t hw_major;
  uint32_t hw_minor;
  char product_name[128];
  char default_name[128];  // the device name: file names, banners, logs
  uint8_t ethaddr0[6];
  uint32_t network_type;
  uint32_t phy0_addr;
  uint32_t printer_ports;  // overwritten by the length of device_types
  uint32_t usb_ports;      // 'U' characters in device_types
  uint32_t usb_ports_phy;
  char device_types[128];  // one letter per port
  uint32_t year;
  uint32_t month;
  uint32_t serial_no;
  uint32_t creation_time;
};

// Fills the record from the identity file; a missing file leaves it zero.
void readDeviceIdentity(DeviceIdentity* record);

// The process's identity, read from "/proc/product_params" under the root prefix on first use.
const DeviceIdentity& deviceIdentity();
// Reads the identity file again (tests change the root prefix or the file).
void reloadDeviceIdentity();

// "%03d%04d%02d%05d": model code, year, month, serial number.
std::string serialNumberText(const DeviceIdentity& identity);

// Build settings.
extern const int firmwareNumber;
extern const uint32_t softwareVersion;  // major bits 31-24, minor 23-16, build 15-0
inline int softwareMajor() { return static_cast<int>(softwareVersion >> 24); }
inline int softwareMinor() { return static_cast<int>((softwareVersion >> 16) & 0xff); }
inline int softwareBuild() { return static_cast<int>(softwareVersion & 0xffff); }
