/*
 * Walks a device's raw USB descriptors in one forward pass and sorts them into a UsbDescriptors
 * result. The device descriptor must come first, because its configuration count sizes the slot
 * list; after it a loop reads a 2-byte header, dispatches on the type and consumes exactly the
 * rest of that descriptor, so the next header lines up. Interfaces are filed under the
 * configuration read last. The first result other than ok ends the walk. A memory-backed source
 * and the conversion of string descriptors to plain text stand beside the parser.
 */
#include "usb/usbdesc.h"

#include <cstring>

namespace {

// Minimum bLength of the descriptor types the parse looks into; any other type needs its 2-byte header.
constexpr int CONFIG_SIZE = 9;
constexpr int INTERFACE_SIZE = 9;
constexpr int ENDPOINT_SIZE = 7;
constexpr uint8_t VIDEO_CLASS = 14;
constexpr uint8_t HID_CLASS = 3;

// Reads until size bytes arrived or the file ended: the bytes read, or -1.
ssize_t readFull(DescriptorSource& source, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = source.read(buffer + done, size - done);
    if (got < 0) return -1;
    // End of file is not an error here: the short count lets each caller decide whether it means
    // truncation or a regular end.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// The body of a descriptor (its bytes after the header), which the file must hold whole.
DescriptorParse readBody(DescriptorSource& source, uint8_t* body, size_t size) {
  const ssize_t got = readFull(source, body, size);
  if (got < 0) return DescriptorParse::readError;
  return static_cast<size_t>(got) == size ? DescriptorParse::ok : DescriptorParse::truncated;
}

// Serves a single parse: it keeps its place in the source and in the slot list, and its references
// must outlive run().
class Parser {
 public:
  Parser(DescriptorSource& source, DescriptorHooks& hooks, UsbDescriptors* out)
      : source_(source), hooks_(hooks), out_(*out) {}

  DescriptorParse run() {
    DescriptorParse result = deviceDescriptor();
    while (result == DescriptorParse::ok) {
      uint8_t header[2] = {0, 0};
      const ssize_t got = readFull(source_, header, sizeof header);
      if (got < 0) return DescriptorParse::readError;
      // The file ends between descriptors: everything before it was whole.
      if (got < 2) return DescriptorParse::ok;
      result = descriptor(header[0], header[1]);
    }
    return result;
  }

 private:
  DescriptorParse deviceDescriptor() {
    uint8_t* device = out_.device.data();
    const ssize_t got = readFull(source_, device, USB_DEVICE_DESCRIPTOR_SIZE);
    if (got < 0) return DescriptorParse::readError;
    if (got < USB_DEVICE_DESCRIPTOR_SIZE) return DescriptorParse::shortDevice;
    if (device[1] != USB_DT_DEVICE_TYPE || device[0] < USB_DEVICE_DESCRIPTOR_SIZE) return DescriptorParse::notDevice;
    const int count = device[17];
    if (count < 1 || count > USB_MAX_CONFIGURATIONS) return DescriptorParse::configurationCount;
    // All slots exist from here on, so a configuration beyond the announced count is refused
    // rather than appended. Fewer than announced still parses as ok.
    out_.configurations.assign(static_cast<size_t>(count), ConfigSlot());
    return DescriptorParse::ok;
  }

  DescriptorParse descriptor(int length, int type) {
    // Without this check a length of 0 or 1 would make the subtraction below negative and turn
    // into a huge size_t.
    if (length < 2) return DescriptorParse::badLength;
    memset(body_, 0, sizeof body_);
    const size_t rest = static_cast<size_t>(length - 2);
    switch (type) {
      case USB_DT_INTERFACE_TYPE:
        return interface(length, rest);
      case USB_DT_ENDPOINT_TYPE:
        if (length < ENDPOINT_SIZE) return DescriptorParse::badLength;
        return readBody(source_, body_, rest);
      case USB_DT_CONFIG_TYPE:
        return configuration(length, rest);
      default:
        return readBody(source_, body_, rest);
    }
  }

  DescriptorParse interface(int length, size_t rest) {
    if (length < INTERFACE_SIZE) return DescriptorParse::badLength;
    const DescriptorParse read = readBody(source_, body_, rest);
    if (read != DescriptorParse::ok) return read;
    ++out_.interfacesRead;
    // The body starts at offset 2 of the descriptor.
    const uint8_t number = body_[0];
    const uint8_t alternate = body_[1];
    const uint8_t interfaceClass = body_[3];
    const uint8_t name = body_[6];
    if (name > 0) hooks_.fetchString(name);
    if (interfaceClass == VIDEO_CLASS) out_.video = true;
    // The refusal comes after the interface was counted and its name fetched, so both effects
    // remain when the parse stops here.
    if (interfaceClass == HID_CLASS && !hooks_.hidAllowed()) return DescriptorParse::hidRefused;
    // Alternate settings repeat the interface number, so only setting 0 is listed. An interface
    // ahead of the first stored configuration has no slot and is merely counted.
    if (nextSlot_ > 0 && alternate == 0) {
      ConfigSlot& slot = out_.configurations[static_cast<size_t>(nextSlot_ - 1)];
      // Interfaces beyond the slot's capacity are left out of the list without an error;
      // interfacesRead still includes them.
      if (slot.interfaceCount < USB_SLOT_INTERFACES)
        slot.interfaces[static_cast<size_t>(slot.interfaceCount++)] = number;
    }
    return DescriptorParse::ok;
  }

  DescriptorParse configuration(int length, size_t rest) {
    if (length < CONFIG_SIZE) return DescriptorParse::badLength;
    if (nextSlot_ >= static_cast<int>(out_.configurations.size())) return DescriptorParse::tooManyConfigurations;
    ConfigSlot& slot = out_.configurations[static_cast<size_t>(nextSlot_)];
    slot.descriptor[0] = static_cast<uint8_t>(length);
    slot.descriptor[1] = USB_DT_CONFIG_TYPE;
    // A longer configuration descriptor is passed over; its slot waits for the next one.
    if (length != CONFIG_SIZE) return readBody(source_, body_, rest);
    // Counted before the body is read, so a truncated configuration is included here although
    // nextSlot_ does not advance.
    ++out_.configurationsRead;
    const DescriptorParse read = readBody(source_, slot.descriptor.data() + 2, rest);
    if (read != DescriptorParse::ok) return read;
    // This index counts from the start of the whole descriptor, unlike body_, which begins at
    // offset 2.
    const uint8_t name = slot.descriptor[6];
    if (name > 0) hooks_.fetchString(name);
    slot.interfaceCount = 0;
    ++nextSlot_;
    return DescriptorParse::ok;
  }

  DescriptorSource& source_;
  DescriptorHooks& hooks_;
  UsbDescriptors& out_;
  // Index of the slot to fill next, and so also the number of slots completed; the current
  // configuration is at nextSlot_ - 1.
  int nextSlot_ = 0;
  // A one-byte length allows at most 255 - 2 = 253 body bytes, so any descriptor fits.
  uint8_t body_[255];
};

}  // namespace

const char* describe(DescriptorParse result) {
  switch (result) {
    case DescriptorParse::ok:
      return "ok";
    case DescriptorParse::shortDevice:
      return "short device descriptor";
    case DescriptorParse::notDevice:
      return "no device descriptor";
    case DescriptorParse::configurationCount:
      return "configuration count out of range";
    case DescriptorParse::badLength:
      return "descriptor length below its type's minimum";
    case DescriptorParse::truncated:
      return "descriptor longer than the file";
    case DescriptorParse::tooManyConfigurations:
      return "more configurations than announced";
    case DescriptorParse::hidRefused:
      return "HID interface refused";
    case DescriptorParse::readError:
      return "read error";
  }
  return "?";
}

// Earlier contents of out are discarded, and out must not be null. After a failure it keeps what
// was parsed up to that point.
DescriptorParse parseUsbDescriptors(DescriptorSource& source, DescriptorHooks& hooks, UsbDescriptors* out) {
  *out = UsbDescriptors();
  return Parser(source, hooks, out).run();
}

ssize_t MemoryDescriptorSource::read(uint8_t* buffer, size_t size) {
  // at_ never passes size_, so this cannot wrap; at the end n is 0, which readFull takes as end of
  // file.
  const size_t left = size_ - at_;
  const size_t n = size < left ? size : left;
  if (n > 0) memcpy(buffer, data_ + at_, n);
  at_ += n;
  return static_cast<ssize_t>(n);
}

int stringDescriptorText(const uint8_t* descriptor, int received, char* out, int size) {
  if (!out || size <= 0) return 0;
  int limit = received;
  // The smaller of the received count and the descriptor's own length wins. With 8 bytes received
  // and a length byte of 6, the units at offsets 2 and 4 are converted and the result is 2.
  if (received >= 1 && descriptor[0] < limit) limit = descriptor[0];
  int count = 0;
  // An odd last byte is ignored, and one byte of out stays reserved for the terminator.
  for (int at = 2; at + 1 < limit && count < size - 1; at += 2) {
    const unsigned character = descriptor[at] | (descriptor[at + 1] << 8);
    // Units are little-endian 16-bit; those up to 0xFF become one byte, and a surrogate pair
    // yields two question marks.
    out[count++] = character > 0xFF ? '?' : static_cast<char>(character);
  }
  out[count] = '\0';
  return count;
}
