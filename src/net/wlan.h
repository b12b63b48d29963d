// The WLAN manager's tasks. Only the WPS push-button task is declared yet: the board's button starts it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/task.h"

class HtmlStreamer;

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

// One network of the last scan, as the supplicant reported it.
struct WlanScanEntry {
  std::string bssid;
  std::string freq;
  int channel = 0;  // 1..14 from the frequency, else 0
  std::string capabilities;
  int level = 0;  // dBm
  std::string flags;  // empty: the network came without flags
  std::string ssid;
  std::vector<uint8_t> ie;
};
// The scan list; read and written only while the scan-list mutex is held.
std::vector<WlanScanEntry>& wlanScanList();
// Takes (non-zero) or releases (0) the scan-list mutex.
void lockScanList(int lock);

// The link of "wlan0" as the WLAN page shows it.
struct WlanLinkState {
  std::string state;  // state text
  std::string ssid;   // network name
  std::string rate;   // bit rate text
  int link = 0;       // 1: the adapter reports no link quality
  int quality = 0;    // link quality 0..100
  std::string manufacturer;
};
WlanLinkState readWlanLinkState();

// Generator of "/info/wlan": the WLAN link and the supplicant's state as HTML.
void wifiInfoPage(HtmlStreamer* streamer);
