// Fuzz target of the update image check: any bytes as an uploaded image file, checked whole (header, length, CRC,
// signature trailer and its verification against the ROM image's test key). The check must answer 0, 7 or 255,
// with a reason for every refusal; an accepted image ends with a whole signature trailer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "maint/fwupdate.h"

namespace {

std::string directoryOf(const char* file) {
  const std::string path = file;
  return path.substr(0, path.rfind('/'));
}

}  // namespace

// The check's neighbours in the program, reduced to what the check needs.
std::string rootPath(std::string_view) { return directoryOf(__FILE__) + "/../../romfs/keys/update-test.pem"; }

uint32_t crc32Update(uint32_t running, const void* data, size_t length) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    running ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) running = (running & 1) ? (running >> 1) ^ 0xEDB88320u : running >> 1;
  }
  return running;
}

int checkUpdateImageType(const UpdateImageHeader& header, std::string* resultText) {
  *resultText = header.type() == UpdateImageHeader::TYPE_INITRAMFS ? "Version" : "incompatible";
  return header.type() == UpdateImageHeader::TYPE_INITRAMFS ? 0 : UPDATE_ERROR_TYPE;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  UpdateImageHeader header;
  std::array<uint8_t, 32> digest{};
  std::string why;
  const int result = checkUpdateImage(fd, UPDATE_KEY_PATH, &header, &digest, &why);
  close(fd);
  if (result != 0 && result != UPDATE_ERROR_IMAGE && result != UPDATE_ERROR_TYPE) __builtin_trap();
  if (why.empty()) __builtin_trap();
  if (result != 0) return 0;
  // An accepted image is header, payload and a whole trailer, and the file ends with it.
  const uint64_t end = UPDATE_HEADER_SIZE + uint64_t{header.payloadLength()};
  if (size < end + 8) __builtin_trap();
  const uint8_t* trailer = data + end;
  const uint32_t magic = uint32_t{trailer[0]} << 24 | uint32_t{trailer[1]} << 16 | trailer[2] << 8 | trailer[3];
  const uint32_t length = uint32_t{trailer[4]} << 24 | uint32_t{trailer[5]} << 16 | trailer[6] << 8 | trailer[7];
  if (magic != UPDATE_SIGNATURE_MAGIC || size != end + 8 + length) __builtin_trap();
  return 0;
}
