// The seam below the board driver client: the descriptor operations on "/dev/gpio" and the button devices.
// The device program talks to the kernel's board driver; the simulation program installs its simulated board
// once at start, before the first request.
#pragma once

#include <sys/types.h>

class GpioBackend {
 public:
  virtual ~GpioBackend() = default;
  // A descriptor, or -1 with errno set.
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  // The driver's result; -1 with errno set when the request failed.
  virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
};

// The kernel's board driver.
GpioBackend& kernelGpioBackend();

// The backend in use: the kernel's unless another was installed.
GpioBackend& gpioBackend();
void setGpioBackend(GpioBackend* backend);
