// libFuzzer target of the USB descriptor parse. Input: one byte of settings (bit 0: HID devices allowed), then
// the content of a usbfs device file. The same bytes also go through the string descriptor conversion.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "usb/usbdesc.h"

namespace {

class FuzzHooks : public DescriptorHooks {
 public:
  explicit FuzzHooks(bool hid) : hid_(hid) {}
  void fetchString(int index) override {
    if (index <= 0 || index > 255) __builtin_trap();
  }
  bool hidAllowed() override { return hid_; }

 private:
  bool hid_;
};

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool hid = data[0] & 1;
  MemoryDescriptorSource source(data + 1, size - 1);
  FuzzHooks hooks(hid);
  UsbDescriptors out;
  const DescriptorParse result = parseUsbDescriptors(source, hooks, &out);
  check(out.configurations.size() <= static_cast<size_t>(USB_MAX_CONFIGURATIONS));
  check(out.configurationsRead <= static_cast<int>(out.configurations.size()));
  for (const ConfigSlot& slot : out.configurations)
    check(slot.interfaceCount >= 0 && slot.interfaceCount <= USB_SLOT_INTERFACES);
  if (result == DescriptorParse::ok) check(!out.configurations.empty() && out.device[1] == USB_DT_DEVICE_TYPE);
  describe(result);

  // A string descriptor as a device may answer it, into outputs of every small size.
  const int received = static_cast<int>(size - 1 > 255 ? 255 : size - 1);
  for (int outSize = 0; outSize <= 4; ++outSize) {
    char text[4];
    char* out4 = outSize ? new char[static_cast<size_t>(outSize)] : text;
    const int n = stringDescriptorText(data + 1, received, out4, outSize);
    check(n >= 0 && (outSize == 0 ? n == 0 : n < outSize));
    if (outSize) delete[] out4;
  }
  return 0;
}
