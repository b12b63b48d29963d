// The WLAN manager's tasks. Only the WPS push-button task is declared yet: the board's button starts it.
#pragma once

#include <cstdint>

#include "base/task.h"

// The task "WpaWps": mode 1 starts a WPS push-button exchange (the PIN is not used in that mode).
class WpaWps : public Task {
 public:
  WpaWps(int mode, uint32_t pin);
  void run() override;

  int mode() const { return mode_; }
  uint32_t pin() const { return pin_; }

 private:
  int mode_;
  uint32_t pin_;
};

// Until the WLAN manager exists: the WPS exchanges asked for so far, and the mode and PIN of the last one.
struct WpsRequests {
  int count = 0;
  int mode = 0;
  uint32_t pin = 0;
};
WpsRequests wpsRequests();

// Stores the WLAN adapter's address in parameter wifi_serial when that has no value yet.
void updateWlanSerial();
