#include "net/wpscred.h"

#include <cstring>
#include <mutex>

namespace {

std::mutex credLock;
WpsCredentialRecord lastCred;

}  // namespace

extern "C" int wps_cred_handoff_store(const WpsCredentialRecord* cred) {
  std::lock_guard<std::mutex> hold(credLock);
  std::memcpy(&lastCred, cred, sizeof lastCred);
  // The raw attributes belong to the supplicant and may be gone once its handler returns.
  lastCred.cred_attr = nullptr;
  lastCred.cred_attr_len = 0;
  return 0;
}

extern "C" int wps_cred_handoff_get(WpsCredentialRecord* out) {
  std::lock_guard<std::mutex> hold(credLock);
  std::memcpy(out, &lastCred, sizeof lastCred);
  return 0;
}
