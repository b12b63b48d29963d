// Fuzz target of the card's FAT check: any bytes as a card image. The check must stay inside the image, answer 0
// or 1, and leave a refused image exactly as it was.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "maint/sdcard.h"

// The check's neighbour in the program, reduced to a fixed time.
time_t wallClockNow() { return 1700000000; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The check's reports would drown the fuzzer's own.
  if (!freopen("/dev/null", "w", stdout)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("card", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  char label[12] = "PVZ_SD";
  const int result = checkFatVolume(path.c_str(), label);
  if (result != 0 && result != 1) abort();
  std::vector<uint8_t> after(size + 1);
  const ssize_t n = pread(fd, after.data(), after.size(), 0);
  if (n != static_cast<ssize_t>(size)) abort();  // the image never grows
  if (result == 0 && size && memcmp(after.data(), data, size) != 0) abort();
  close(fd);
  return 0;
}
