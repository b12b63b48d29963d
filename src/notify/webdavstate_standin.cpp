// Until the WebDAV client exists: every state is the initial one, with no time and no transfer.
#include "base/translate.h"
#include "notify/webdav.h"

std::atomic<time_t> webDavSuccessTime{0};

const char* webDavStateText(time_t* since) {
  if (since) *since = 0;
  return getmuText("Init");
}

const char* webDavErrorStateText(time_t* since) {
  if (since) *since = 0;
  return getmuText("Init");
}

bool webDavRetryPending() { return false; }

bool startWebDavMoni(int /*logIndex*/) { return false; }
