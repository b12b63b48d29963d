// Until the remote syslog client exists: the idle state, nothing sent.
#include "base/translate.h"
#include "notify/syslogng.h"

const char* sysLogNgStateText(time_t* since) {
  if (since) *since = 0;
  return getmuText("Idle");
}

uint32_t sysLogNgLinesSent() { return 0; }
