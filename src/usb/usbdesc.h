// The descriptors of a USB device as its usbfs device file gives them: the 18-byte device descriptor followed by
// each configuration's descriptors as the host read them from the device. The parse keeps what the USB server
// needs: the device descriptor and, per configuration, its 9-byte descriptor and the numbers of its interfaces.
//
// The file comes from whatever device was plugged in, so every length is checked before it is used: a descriptor
// whose bLength is 0, 1, below its type's minimum, or longer than what the file still holds ends the parse with
// an error, and no configuration is stored beyond the slots that bNumConfigurations gave.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <vector>

constexpr int USB_DEVICE_DESCRIPTOR_SIZE = 18;
constexpr int USB_MAX_CONFIGURATIONS = 32;
constexpr int USB_SLOT_INTERFACES = 64;

enum UsbDescriptorType : uint8_t {
  USB_DT_DEVICE_TYPE = 1,
  USB_DT_CONFIG_TYPE = 2,
  USB_DT_STRING_TYPE = 3,
  USB_DT_INTERFACE_TYPE = 4,
  USB_DT_ENDPOINT_TYPE = 5,
};

// One configuration: its descriptor as the device sent it, then the numbers of its interfaces (alternate setting
// 0 only) in the order they came.
struct ConfigSlot {
  std::array<uint8_t, 9> descriptor{};
  std::array<uint8_t, USB_SLOT_INTERFACES> interfaces{};
  int interfaceCount = 0;

  int configurationValue() const { return descriptor[5]; }
  int interfaceTotal() const { return descriptor[4]; }
};

struct UsbDescriptors {
  std::array<uint8_t, USB_DEVICE_DESCRIPTOR_SIZE> device{};
  std::vector<ConfigSlot> configurations;  // bNumConfigurations slots
  int configurationsRead = 0;
  int interfacesRead = 0;
  bool video = false;  // an interface of class 14
};

enum class DescriptorParse {
  ok,
  shortDevice,            // fewer than 18 bytes of device descriptor
  notDevice,              // the first descriptor is no device descriptor, or is shorter than one
  configurationCount,     // bNumConfigurations outside 1..32
  badLength,              // bLength 0, 1 or below the type's minimum
  truncated,              // a descriptor longer than the rest of the file
  tooManyConfigurations,  // more configuration descriptors than bNumConfigurations
  hidRefused,             // a HID interface on a port where HID devices are switched off
  readError,
};

const char* describe(DescriptorParse result);

// Where the bytes come from: the device file, read on from its current position.
class DescriptorSource {
 public:
  virtual ~DescriptorSource() = default;
  // Bytes read (fewer only at the end of the file), or -1.
  virtual ssize_t read(uint8_t* buffer, size_t size) = 0;
};

// What the parse asks of the device beyond its file.
class DescriptorHooks {
 public:
  virtual ~DescriptorHooks() = default;
  // A string that a configuration or an interface names; the answer only fills the string cache.
  virtual void fetchString(int index) = 0;
  // False when HID devices are switched off on the device's port.
  virtual bool hidAllowed() = 0;
};

// Parses the whole file into out (cleared first).
DescriptorParse parseUsbDescriptors(DescriptorSource& source, DescriptorHooks& hooks, UsbDescriptors* out);

// A descriptor source over bytes in memory.
class MemoryDescriptorSource : public DescriptorSource {
 public:
  MemoryDescriptorSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ssize_t read(uint8_t* buffer, size_t size) override;

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The characters of a string descriptor (UTF-16LE after the 2-byte header, no further than the received bytes
// and the descriptor's own bLength) as single bytes, '?' for a character above 0xFF, at most size - 1 of them,
// terminated. The number of characters; 0 when size is 0.
int stringDescriptorText(const uint8_t* descriptor, int received, char* out, int size);
