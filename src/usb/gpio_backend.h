// The seam below the board driver client: the descriptor operations on "/dev/gpio" and the button devices.
// The device program talks to the kernel's board driver; the simulation program installs its simulated board
// once at start, before the first request.
#pragma once

#include "base/seam.h"

class GpioBackend : public FileSeam {};

// The kernel's board driver.
GpioBackend& kernelGpioBackend();

// The backend in use: the kernel's unless another was installed.
GpioBackend& gpioBackend();
void setGpioBackend(GpioBackend* backend);
