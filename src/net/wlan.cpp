#include "net/wlan.h"

#include <mutex>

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
