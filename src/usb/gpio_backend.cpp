#include "usb/gpio_backend.h"

namespace {

SeamSlot<GpioBackend> slot;

}  // namespace

GpioBackend& kernelGpioBackend() {
  static KernelFileOps<GpioBackend> backend;
  return backend;
}

GpioBackend& gpioBackend() { return slot.select(kernelGpioBackend()); }

void setGpioBackend(GpioBackend* backend) { slot.install(backend); }
