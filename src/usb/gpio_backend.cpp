#include "usb/gpio_backend.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {

class KernelGpioBackend : public GpioBackend {
 public:
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
  ssize_t read(int fd, void* buffer, size_t size) override {
    ssize_t got;
    do {
      got = ::read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
  }
};

std::atomic<GpioBackend*> installed{nullptr};

}  // namespace

GpioBackend& kernelGpioBackend() {
  static KernelGpioBackend backend;
  return backend;
}

GpioBackend& gpioBackend() {
  GpioBackend* backend = installed.load(std::memory_order_acquire);
  return backend ? *backend : kernelGpioBackend();
}

void setGpioBackend(GpioBackend* backend) { installed.store(backend, std::memory_order_release); }
