// The seam below the board driver client: the descriptor operations on "/dev/gpio" and the button devices.
// The device program talks to the kernel's board driver; the simulation program installs its simulated board
// once at start, before the first request.
#pragma once

#include <cstdint>

#include "base/seam.h"

class GpioBackend : public FileSeam {
 public:
  // The kernel's monotonic clock in ticks of 10 ms (never wraps, readable in a signal handler): the tick clock's source once the board's counter cannot be
  // read (a closed driver counts as such). A simulated board moves it with its own counter, so that time skipped
  // on the board passes for the program whichever of the two it reads.
  virtual int64_t elapsedTicks();
  // How the beeper holds a pin or a pause between beeps: sleeps. A simulated board also keeps the lengths asked
  // for, which no busy machine stretches as it stretches the time between two requests.
  virtual void pause(int ms);
};

// The kernel's board driver.
GpioBackend& kernelGpioBackend();

// The backend in use: the kernel's unless another was installed.
GpioBackend& gpioBackend();
void setGpioBackend(GpioBackend* backend);
