// Writes the device files of every simulated USB device as seeds for the descriptor fuzz target: one settings byte
// (HID allowed), the device descriptor, then each configuration as the device sends it.
#include <cstdio>
#include <string>

#include "platform/simusb_devices.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: usbdesc_seeds DIRECTORY\n");
    return 2;
  }
  for (const SimUsbKind& kind : simUsbKinds()) {
    const auto device = kind.make();
    std::string file(1, '\1');
    file.append(device->deviceDescriptor().begin(), device->deviceDescriptor().end());
    for (int index = 0;; ++index) {
      SimSetup setup;
      setup.requestType = 0x80;
      setup.request = 6;
      setup.value = static_cast<uint16_t>(0x200 | index);
      setup.length = 4096;
      uint8_t buffer[4096];
      const int got = device->control(setup, buffer);
      if (got <= 0 || index > 255) break;
      file.append(buffer, buffer + got);
    }
    std::string name = std::string(argv[1]) + "/seed-" + kind.name;
    for (char& c : name) {
      if (c == ':') c = '_';
    }
    FILE* out = fopen(name.c_str(), "wb");
    if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) {
      perror(name.c_str());
      return 1;
    }
  }
  return 0;
}
