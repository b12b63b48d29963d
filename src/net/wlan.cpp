#include "net/wlan.h"

#include <cstdio>
#include <mutex>

#include "params/param.h"
#include "params/ptable.h"

namespace {

std::mutex requestsLock;
WpsRequests requests;

}  // namespace

WpaWps::WpaWps(int mode, uint32_t pin) : Task("WpaWps"), mode_(mode), pin_(pin) {
  std::lock_guard<std::mutex> guard(requestsLock);
  ++requests.count;
  requests.mode = mode;
  requests.pin = pin;
}

// Without the supplicant's control socket there is no exchange to start.
void WpaWps::run() {}

WpsRequests wpsRequests() {
  std::lock_guard<std::mutex> guard(requestsLock);
  return requests;
}

// Without the WLAN manager there is no adapter to ask: the query fails as it does on a device whose adapter is
// missing.
void updateWlanSerial() {
  Param* serial = paramTable().find("wifi_serial");
  if (!serial || serial->hasValue()) return;
  puts("error serial");
}
