// The scan list, filled by the WLAN manager's event task once it exists; until then nobody scans and the link
// reads as that of a missing adapter.
#include <mutex>

#include "base/translate.h"
#include "net/wlan.h"

namespace {
std::mutex scanListMutex;
}  // namespace

std::vector<WlanScanEntry>& wlanScanList() {
  static std::vector<WlanScanEntry> list;
  return list;
}

void lockScanList(int lock) {
  if (lock) scanListMutex.lock();
  else scanListMutex.unlock();
}

WlanLinkState readWlanLinkState() {
  WlanLinkState state;
  state.state = getmuText("No WLAN adapter");
  return state;
}
