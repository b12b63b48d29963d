/*
 * Supplies the clock and the sleep of the kernel side and hands out the backend in use: the slot
 * holds an installed one, and each lookup offers it the kernel's as the fallback.
 */
#include "usb/gpio_backend.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace {

SeamSlot<GpioBackend> slot;

}  // namespace

int64_t GpioBackend::elapsedTicks() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds count 100 ticks each and the nanoseconds are cut down to full ticks: 12 s and
  // 345000000 ns give 1234.
  return static_cast<int64_t>(now.tv_sec) * 100 + now.tv_nsec / 10000000;
}

void GpioBackend::pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

GpioBackend& kernelGpioBackend() {
  static KernelFileOps<GpioBackend> backend;
  return backend;
}

GpioBackend& gpioBackend() { return slot.select(kernelGpioBackend()); }

void setGpioBackend(GpioBackend* backend) { slot.install(backend); }
