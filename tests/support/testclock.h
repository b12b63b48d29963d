// A wall clock that reads what a test's function gives: installed in the program's one wall-clock seam, so every
// module that reads the time of day sees it.
#pragma once

#include <ctime>

// Installs a clock reading reading(); null gives the seam back to the kernel's clock.
void setTestWallClock(time_t (*reading)());
