// The task "WPA Supplicant": the supplicant's main sequence on a task of its own, as the WLAN client on "wlan0"
// (driver nl80211) or as the IEEE 802.1X supplicant of the wired port "eth0" (driver wired). The WLAN manager
// reaches it only through its control sockets.
#pragma once

#include <cstdint>
#include <string>

#include "base/task.h"

// The supplicant's control sockets, as device paths (under the root prefix).
constexpr const char* supplicantGlobalControl = "/var/wpactrl";
constexpr const char* supplicantControlDir = "/var/wifi";  // per interface: "/var/wifi/wlan0", "/var/wifi/eth0"
constexpr const char* supplicantDefaultDebugFile = "/dev/klogdrv";

class WpaSupplicantTask : public Task {
 public:
  WpaSupplicantTask(uint8_t driverFlag, const char* ifname);
  void run() override;

  uint8_t driverFlag() const { return driverFlag_; }
  const char* ifname() const { return ifname_; }

 private:
  static int stopRequested(void* task);

  uint8_t driverFlag_;  // 1 nl80211 on a WLAN interface, 0 wired
  char ifname_[31];
};

// Creates and starts the one "WPA Supplicant" task: 1 when started, 0 when it already exists (or could not start).
int startWpaSupplicant(uint8_t driverFlag, const char* ifname);

// The file the supplicant writes its debug output to, as a host path: by default "/dev/klogdrv" under the root
// prefix. Set before startWpaSupplicant.
void setSupplicantDebugFile(const std::string& hostPath);
